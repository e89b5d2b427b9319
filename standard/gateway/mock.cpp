/*
 * Stands in for PostgREST when the URL's scheme is "mock", giving made-up replies without a
 * network call. handleMockRequest picks the reply by the resource name in the path; order and
 * report lookups build one row and encode it as a one-element list, and other resources get an
 * empty list with 200. Query values are copied into the row uninterpreted, so `eq.A1` comes back
 * as `eq.A1`.
 */
#include "standard/gateway/mock.hpp"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json/document.hpp"
#include "common/text/unicode.hpp"
#include "common/time/zoned_time.hpp"

namespace tavrin::gateway {

namespace {

using json = nlohmann::json;

UpstreamReply emptyAnswer() { return {"[]", 200}; }

// The first value of `name` in the query, decoded; empty when absent.
std::string queryValue(const http::URL& url, std::string_view name) {
    return http::firstQueryValue(url.query(), name).value_or("");
}

// An exception thrown while encoding becomes an error whose text starts with failureContext.
Result<UpstreamReply> oneRowAnswer(json row, std::string_view failureContext) {
    try {
        return UpstreamReply{encodeJSON(json::array({std::move(row)})), 200};
    } catch (const std::exception& e) {
        Error inner(e.what());
        return fail(Error::withInner(std::string(failureContext) + ": " + inner.message(), inner));
    }
}

}  // namespace

bool isMockURL(const http::URL& url) { return text::equalsIgnoreCaseASCII(url.scheme, "mock"); }

Result<UpstreamReply> handleMockRequest(const http::URL& parsedURL, std::string_view method, std::string_view body) {
    // The resource name is what the path holds between its slashes.
    std::string resource = text::toLowerASCII(http::percentDecode(parsedURL.path, false));
    while (resource.starts_with('/')) resource.erase(0, 1);
    while (resource.ends_with('/')) resource.pop_back();

    // A substring match: "/rest/ExamOrder/" has become "rest/examorder" and counts as an order.
    // Orders are tested first, so a path holding both names goes there.
    if (resource.find("examorder") != std::string::npos) return mockExamOrderRequest(parsedURL, method, body);
    if (resource.find("examreport") != std::string::npos) return mockExamReportRequest(parsedURL);
    return emptyAnswer();
}

Result<UpstreamReply> mockExamOrderRequest(const http::URL& parsedURL, std::string_view method, std::string_view) {
    // A POST succeeds whatever its body, which is not looked at; other methods get the row below.
    if (method == "POST") return UpstreamReply{R"({"status":"created"})", 201};

    std::string patientID = queryValue(parsedURL, "patient_id");
    if (patientID.empty()) patientID = "TEST001";
    std::string accessionNumber = queryValue(parsedURL, "accession_number");
    if (accessionNumber.empty()) accessionNumber = "ACC001";

    // The double braces of "order_data" make it an object; with single ones nlohmann::json would
    // build the array ["patient", id].
    json row = {
        {"patient_id", patientID},
        {"accession_number", accessionNumber},
        {"order_control", "NW"},
        {"if_flag", 1},
        {"result", 1},
        {"urllink", kMockDocumentURL},
        {"updated_at", formatRFC3339(ZonedTime::nowLocal())},
        {"order_data", {{"patient", patientID}}},
        {"clinic_comments", "Mock data"},
        {"reason_for_study", "Mock reason"},
    };
    return oneRowAnswer(std::move(row), "failed to marshal mock order response");
}

Result<UpstreamReply> mockExamReportRequest(const http::URL& parsedURL) {
    const std::string accessionNumber = queryValue(parsedURL, "accession_number");
    // Without an accession number no report is found, whereas the order mock fills in defaults and
    // still returns a row.
    if (accessionNumber.empty()) return emptyAnswer();

    json row = {
        {"accession_number", accessionNumber},
        {"issuer", "P"},
        {"report_status", "C"},
        {"report", "Sample diagnostic report"},
        {"urllink", kMockDocumentURL},
        {"updated_at", formatRFC3339(ZonedTime::nowLocal())},
    };
    return oneRowAnswer(std::move(row), "failed to marshal mock report response");
}

}  // namespace tavrin::gateway
