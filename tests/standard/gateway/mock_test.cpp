/*
 * Checks the canned upstream answers served for URLs with the scheme "mock". A table drives
 * handleMockRequest with a target and a method and compares status and body, the body stripped of
 * its changing timestamp. orderRow and reportRow write the expected rows, so each case names just
 * the values taken from the query. The last test passes the answers on to the envelope formatters,
 * as the body and status of a real upstream would be.
 */
#include "standard/gateway/mock.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "common/json/document.hpp"
#include "standard/gateway/envelopes.hpp"

namespace tavrin::gateway {
namespace {

using json = nlohmann::json;

// A text that does not parse is reported as a failure and replaced by an empty URL, so that the
// test can go on to its other cases.
http::URL url(std::string_view text) {
    auto parsed = http::parseURL(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(http::URL{});
}

// The reply body with every row's "updated_at" checked and removed, since it
// holds the current time.
std::string withoutTimestamps(const UpstreamReply& reply) {
    auto doc = parseJSONDocument(reply.body);
    // The prefix makes sure that a body which is not JSON cannot equal an expected one, and it
    // shows the raw text in the failure.
    if (!doc) return "<not JSON> " + reply.body;
    if (doc->is_array()) {
        for (json& row : *doc) {
            if (!row.is_object() || !row.contains("updated_at")) continue;
            const std::string stamp = row["updated_at"].get<std::string>();
            // The stamp must carry a zone, either Z or a numeric offset. The form is checked but
            // not the time itself.
            EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
                << stamp;
            row.erase("updated_at");
        }
    }
    // Encoding again gives one spelling with sorted members. An answer that is no array, such as
    // {"status":"created"}, passes through here with nothing removed.
    return encodeJSON(*doc);
}

// The patient appears twice, in "order_data" and as "patient_id", and the arguments follow the
// order of the placeholders, accession first. Doubled braces are fmt's escape for a literal brace.
std::string orderRow(std::string_view patient, std::string_view accession) {
    return fmt::format(R"([{{"accession_number":"{}","clinic_comments":"Mock data","if_flag":1,"order_control":"NW",)"
                       R"("order_data":{{"patient":"{}"}},"patient_id":"{}","reason_for_study":"Mock reason",)"
                       R"("result":1,"urllink":"https://example.com/report.pdf"}}])",
                       accession, patient, patient);
}

std::string reportRow(std::string_view accession) {
    return fmt::format(R"([{{"accession_number":"{}","issuer":"P","report":"Sample diagnostic report",)"
                       R"("report_status":"C","urllink":"https://example.com/report.pdf"}}])",
                       accession);
}

// The scheme decides, compared as a whole and without regard to case: a host called "mock" does
// not count, nor does the scheme "mocks".
TEST(IsMockURL, SchemeInAnyCase) {
    EXPECT_TRUE(isMockURL(url("mock://stub/")));
    EXPECT_TRUE(isMockURL(url("MOCK://stub/examorder")));
    EXPECT_TRUE(isMockURL(url("Mock://")));
    EXPECT_FALSE(isMockURL(url("http://mock/")));
    EXPECT_FALSE(isMockURL(url("mocks://stub/")));
}

// Query values come back as sent, operator included: "eq.A1" is not reduced to "A1". They are
// decoded first, so "a%20b+c" becomes "a b c", and the first of two equal names wins. An empty
// value counts as absent: an order row falls back to TEST001 or ACC001, while a report needs an
// accession number and otherwise gives [].
TEST(HandleMockRequest, AnswersByResourceAndQuery) {
    struct Case {
        std::string target;
        std::string method;
        long status;
        std::string body;  // "updated_at" removed
    };
    const Case cases[] = {
        {"mock://stub/examorder?apikey=k", "POST", 201, R"({"status":"created"})"},
        {"MOCK://stub/examorder?apikey=k&limit=1&order_control=eq.CM&accession_number=eq.A1&order=id.desc", "GET", 200,
         orderRow("TEST001", "eq.A1")},
        {"mock://stub/examorder?apikey=k&patient_id=eq.X", "GET", 200, orderRow("eq.X", "ACC001")},
        {"mock://stub/examorder?patient_id=&accession_number=", "GET", 200, orderRow("TEST001", "ACC001")},
        {"mock://stub/examorder?patient_id=a%20b+c&patient_id=second", "GET", 200, orderRow("a b c", "ACC001")},
        {"mock://stub/examorder?apikey=k", "post", 200, orderRow("TEST001", "ACC001")},  // method is exact
        {"mock://stub//ExamOrder/?apikey=k", "GET", 200, orderRow("TEST001", "ACC001")},
        {"mock://stub/exam%6Frder?apikey=k", "GET", 200, orderRow("TEST001", "ACC001")},
        {"mock://stub/examreport?apikey=k&accession_number=eq.A1&order=id.desc&limit=1", "GET", 200,
         reportRow("eq.A1")},
        {"mock://stub/examreport?apikey=k&accession_number=A%26B", "GET", 200, reportRow("A&B")},
        {"mock://stub/examreport?apikey=k&modality=eq.CT", "GET", 200, "[]"},
        {"mock://stub/examreport?apikey=k&accession_number=", "GET", 200, "[]"},
        {"mock://stub/other?accession_number=A1", "GET", 200, "[]"},
        // resource name in the host, path empty: nothing matches
        {"mock://examorder?apikey=k&accession_number=eq.A1", "GET", 200, "[]"},
        {"mock://examorder?apikey=k", "POST", 200, "[]"},
        {"mock://examreport?apikey=k&accession_number=eq.A1", "GET", 200, "[]"},
    };
    for (const Case& c : cases) {
        const auto reply = handleMockRequest(url(c.target), c.method, "{\"ignored\":true}");
        // This has to be an ASSERT, because the reply is dereferenced in the lines that follow.
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(withoutTimestamps(*reply), c.body) << c.method << " " << c.target;
    }
}

// Called directly, the handler does not look at the path. The same URL and method sent through
// handleMockRequest give 200 with [], because there the resource is looked up in the path, which
// is empty here.
TEST(MockExamOrderRequest, InsertAnswerIsExactAndIgnoresThePath) {
    const auto reply = mockExamOrderRequest(url("mock://examorder?apikey=k"), "POST", "{}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, R"({"status":"created"})");
}

// What the HIS receives once the canned answers pass through the envelopes.
TEST(MockAnswers, ThroughTheEnvelopes) {
    // Each formatter takes a body and a status, so one generic parameter serves them all. A
    // missing reply gives a null document, and the comparisons after it fail too.
    const auto answer = [](std::string_view target, auto build) {
        const auto reply = handleMockRequest(url(target), "GET", "");
        EXPECT_TRUE(reply) << target;
        return reply ? build(reply->body, reply->status) : json();
    };
    const json orderLookup = answer(
        "mock://stub/examorder?apikey=k&limit=1&order_control=eq.CM&"
        "accession_number=eq.A1&order=id.desc",
        formatOrderAccResponse);
    EXPECT_EQ(encodeJSON(orderLookup), R"({"kode":200,"urllink":"https://example.com/report.pdf"})");

    // The modality does not filter the mock orders, so the list holds the one default row.
    const json orderList = answer("mock://stub/examorder?apikey=k&modality=eq.CT", formatOrderGetResponse);
    EXPECT_EQ(orderList["kode"], 200);
    EXPECT_EQ(orderList["jumlah_pesan"], 1);
    EXPECT_EQ(orderList["pesan"][0]["patient_id"], "TEST001");

    const json reportLookup =
        answer("mock://stub/examreport?apikey=k&accession_number=eq.A1&order=id.desc&limit=1", formatReportAccResponse);
    EXPECT_EQ(reportLookup["kode"], 200);
    EXPECT_EQ(reportLookup["report"], "Sample diagnostic report");
    EXPECT_EQ(reportLookup["accession_number"], "eq.A1");

    // Without an accession number the mock has no report, and [] becomes the envelope for no data.
    const json reportList = answer("mock://stub/examreport?apikey=k&modality=eq.CT", formatReportResponse);
    EXPECT_EQ(encodeJSON(reportList), R"({"jumlah_pesan":0,"kode":200,"pesan":"No data available"})");

    // With the resource name in the host the mock answers 200 with [], which the order lookup
    // turns into kode 404.
    const json hostOnlyLookup = answer(
        "mock://examorder?apikey=k&limit=1&order_control=eq.CM&"
        "accession_number=eq.A1&order=id.desc",
        formatOrderAccResponse);
    EXPECT_EQ(encodeJSON(hostOnlyLookup), R"({"kode":404,"urllink":null})");
}

}  // namespace
}  // namespace tavrin::gateway
