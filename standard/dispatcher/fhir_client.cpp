/*
 * Carries JSON between the dispatcher and two HTTP peers: a FHIR server, read and written, and a
 * PACS endpoint, written only. Writes run from sendDocument through up to kAttempts calls of
 * sendOnce, which says for each failure whether another attempt may follow. Reads pass through
 * readOnce a single time and leave the meaning of the status to the reader. Both paths meet in
 * sendForStatus, which feeds the peer metrics and turns a broken-off body into an ordinary answer.
 */
#include "standard/dispatcher/fhir_client.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/http/client.hpp"
#include "common/http/url.hpp"
#include "common/json/document.hpp"
#include "common/text/secrets.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::dispatcher {

namespace {

// Counts the first try too, so a document is sent at most three times, that is, retried at most
// twice.
constexpr int kAttempts = 3;

// An address as log lines show it: its user information masked.
std::string loggedURL(std::string_view url) { return text::maskURLUserInfo(url); }

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative. The cast drops fractions: 1.9 ms is logged as 1.
long long millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The request is refused before anything is sent when its address is not a URL.
Result<void> checkAddress(const std::string& url) {
    // Only the parse error matters here; the parsed parts are dropped and the request later
    // carries the original text.
    if (auto parsed = http::parseURL(url); !parsed) return fail(parsed.error());
    return {};
}

// One GET without retries; `what` names the failure texts of the caller.
struct ReadFailureTexts {
    std::string_view buildFailed;  // log line when the address is unusable
    std::string_view sendFailed;   // log line when the request fails
};

// An answer whose body broke off still counts by its status, with the body as
// far as it arrived; only an answer that never came is a failed request.
std::expected<http::ClientResponse, http::ClientError> sendForStatus(const http::HTTPClient& http,
                                                                     const http::ClientRequest& request,
                                                                     const Context& ctx, const PeerMetrics* peer) {
    auto response = http.perform(request, ctx);
    // Counting comes before the conversion below because that moves the partial answer out of the
    // error. A 200 whose body broke off counts as answered with 200, not as no answer.
    if (peer) {
        if (response) {
            peer->answered(response->status);
        } else if (response.error().partial) {
            peer->answered(response.error().partial->status);
        } else {
            peer->noAnswer();
        }
    }
    // From here on callers cannot tell a cut body from a whole one. A write answered 201 with a
    // broken body is therefore delivered and not sent again, while a reader that needs the JSON
    // meets the cut as a decode error.
    if (!response && response.error().partial) {
        http::ClientResponse partial = std::move(*response.error().partial);
        return partial;
    }
    return response;
}

// Hands back an answer whatever its status; it fails only when the address was refused, does not
// parse, or no answer came. A null `logger` makes the read silent and leaves `texts` unread, which
// is why getServiceRequestWithBody can pass empty ones. `ctx` is passed on as it is, without the
// per-attempt deadline that sendOnce adds.
Result<http::ClientResponse> readOnce(const http::HTTPClient& http, const Context& ctx,
                                      const Result<std::string>& address, const log::Logger* logger,
                                      const ReadFailureTexts& texts, const PeerMetrics* peer) {
    if (!address) {
        // There is no "url" field in this line because building the address is what failed.
        if (logger) logger->error(texts.buildFailed, "error", address.error());
        return fail(wrap("failed to create GET request", address.error()));
    }
    const std::string& url = *address;
    // fhirResourceURL checks the id alone, so an unusable base address first shows here.
    if (auto usable = checkAddress(url); !usable) {
        if (logger) logger->error(texts.buildFailed, "error", usable.error(), "url", loggedURL(url));
        return fail(wrap("failed to create GET request", usable.error()));
    }
    auto response = sendForStatus(http, http::ClientRequest{"GET", url, {}, {}}, ctx, peer);
    if (!response) {
        if (logger) logger->error(texts.sendFailed, "error", response.error().error, "url", loggedURL(url));
        return fail(wrap("GET request failed", response.error().error));
    }
    return *std::move(response);
}

Error unexpectedStatus(long status) { return Error("unexpected status code: " + std::to_string(status)); }

// Whether `resource` lists an identifier whose value is exactly `value`.
bool carriesIdentifier(const nlohmann::json& resource, std::string_view value) {
    // find is used because reading a missing key of a const json through [] is undefined
    // behaviour.
    const auto identifiers = resource.find("identifier");
    if (identifiers == resource.end() || !identifiers->is_array()) return false;
    return std::any_of(identifiers->begin(), identifiers->end(), [&](const nlohmann::json& identifier) {
        if (!identifier.is_object()) return false;
        const auto found = identifier.find("value");
        // get_ref throws when the type differs, so is_string has to be tested first. A numeric
        // value 123 does not match the text "123", nor does "ab12" match "AB12".
        return found != identifier.end() && found->is_string() && found->get_ref<const std::string&>() == value;
    });
}

}  // namespace

// The limit bounds the copied bytes, not the result: 600 bytes cut at 512 give 526 with the
// marker, while exactly 512 bytes come back unmarked.
std::string truncateForLog(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return std::string(s);
    std::string out(s.substr(0, limit));
    out += "...(truncated)";
    return out;
}

// The parts are joined without a slash after the base, so `fhirURL` must already end in one. Only
// the id is escaped: type "Patient" and id "a/b" end the address in "Patient/a%2Fb", so the slash
// cannot open a further path level.
Result<std::string> fhirResourceURL(std::string_view fhirURL, std::string_view type, std::string_view id) {
    auto segment = http::encodePathSegment(id);
    if (!segment) return fail(wrap(fmt::format("{} address", type), segment.error()));
    std::string url(fhirURL);
    url.append(type).append("/").append(*segment);
    return url;
}

APIWriter::APIWriter(const http::HTTPClient& http, log::Logger logger, WriteTiming timing, const PeerMetrics* peer)
    : http_(&http), logger_(std::move(logger)), timing_(std::move(timing)), peer_(peer) {}

Result<void> APIWriter::sendToResource(const Context& ctx, std::string_view method, const Result<std::string>& url,
                                       const nlohmann::json& data) const {
    // Taking the Result unopened lets callers pass on what resourceURL gave them. A refused
    // address is logged and worded like one that sendOnce cannot parse, and is not retried, since
    // the same id would be refused again.
    if (!url) {
        logger_.error(logline::kAPIRequestNotBuilt, "error", url.error(), "method", method);
        return fail(wrap("failed to create request", url.error()));
    }
    return sendDocument(ctx, method, *url, data);
}

Result<void> APIWriter::sendDocument(const Context& ctx, std::string_view method, const std::string& url,
                                     const nlohmann::json& data) const {
    // Encoded once, so that each attempt sends the same bytes and the logged size holds for all of
    // them.
    const std::string payload = encodeJSON(data);
    const std::string shown = loggedURL(url);
    logger_.debug(logline::kAPIRequestStarting, "method", method, "url", shown, "payload_size", payload.size());

    // The waits between attempts do not watch `ctx`: a cancelled context
    // shows in the next attempt.
    const Pause pause = realPauseUnlessSet(timing_.pause);
    // Keeps only the latest failure. The code after the loop is reached only when each attempt
    // failed in a retryable way, so it is set by then.
    Error lastError;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto sent = sendOnce(ctx, method, url, shown, payload, attempt);
        if (sent) return {};
        // A failure marked as final, such as a 404 answer, ends the send here. sendOnce has
        // already logged it, so the line about exhausted attempts is left out and the error goes
        // up unwrapped.
        if (!sent.error().retry) return fail(std::move(sent.error().error));
        lastError = std::move(sent.error().error);
        (void)pause(Context(), std::chrono::seconds(attempt));
    }

    logger_.error(logline::kAPIRequestAttemptsExhausted, "error", lastError, "method", method, "url", shown,
                  "payload_size", payload.size());
    // Only the last attempt decides the wording: two timeouts followed by a 503 are reported
    // without "timeout".
    if (is(lastError, kTimeoutTag)) return fail(wrap("API request failed after retries: timeout", lastError));
    return fail(wrap("API request failed after retries", lastError));
}

std::expected<void, APIWriter::AttemptFailure> APIWriter::sendOnce(const Context& ctx, std::string_view method,
                                                                   const std::string& url, const std::string& shown,
                                                                   const std::string& payload, int attempt) const {
    // Taken inside the attempt, so the logged duration leaves out earlier attempts and the waits
    // between them.
    const auto started = std::chrono::steady_clock::now();
    // Each attempt gets a fresh deadline derived from the caller's context, so a slow first
    // attempt does not use up the time of the second.
    const Context attemptCtx = ctx.withTimeout(timing_.attemptDeadline);
    if (auto usable = checkAddress(url); !usable) {
        logger_.error(logline::kAPIRequestNotBuilt, "error", usable.error(), "method", method, "url", shown);
        // Not retryable, because the address stays the same between attempts; this branch can
        // therefore only be taken on the first one.
        return std::unexpected(AttemptFailure{wrap("failed to create request", usable.error()), false});
    }
    const http::ClientRequest request{std::string(method), url, {{"Content-Type", "application/json"}}, payload};
    // Placed after the address check, so that only requests about to be sent are counted. A
    // document delivered on the third attempt adds two.
    if (attempt > 1 && peer_) peer_->retried();
    auto response = sendForStatus(*http_, request, attemptCtx, peer_);
    if (!response) {
        Error err = std::move(response.error().error);
        // A deadline that ran out may surface as an error without the timeout tag. It is added
        // here because sendDocument chooses its final text by that tag.
        if (attemptCtx.expired() && !is(err, kTimeoutTag)) err.tag(kTimeoutTag);
        logger_.warn(logline::kAPIRequestRetrying, "attempt", attempt, "error", err, "method", method, "url", shown);
        return std::unexpected(AttemptFailure{std::move(err), true});
    }

    const std::string status = response->statusText();
    const long long durationMs = millisSince(started);
    if (response->status >= 200 && response->status <= 299) {
        logger_.info(logline::kAPIRequestSucceeded, "method", method, "url", shown, "status", status, "attempt",
                     attempt, "duration_ms", durationMs);
        if (!response->body.empty()) {
            logger_.debug(logline::kAPIResponseBody, "method", method, "url", shown, "body",
                          truncateForLog(response->body, kLogSnippetLimit));
        }
        return {};
    }
    // Written for each refused attempt, so three 503 answers leave three of these lines before the
    // one about exhausted attempts.
    logger_.error(logline::kAPIRequestFailed, "method", method, "url", shown, "status", status, "attempt", attempt,
                  "duration_ms", durationMs, "payload_size", payload.size(), "payload_snippet",
                  truncateForLog(payload, kLogSnippetLimit), "response_snippet",
                  truncateForLog(response->body, kLogSnippetLimit));
    Error statusError(std::string(method) + " request failed with status: " + status);
    // A 503 may be tried again; a 302 or 404 that reaches this point is final.
    const bool serverError = response->status >= 500 && response->status <= 599;
    return std::unexpected(AttemptFailure{std::move(statusError), serverError});
}

FHIRClient::FHIRClient(const http::HTTPClient& http, std::string fhirURL, log::Logger logger, WriteTiming timing,
                       const PeerMetrics* peer)
    : writer_(http, std::move(logger), std::move(timing), peer), baseURL_(std::move(fhirURL)) {}

Result<bool> FHIRClient::serviceRequestExists(const Context& ctx, const std::string& accessionNumber) const {
    const log::Logger& logger = writer_.logger();
    const auto address = resourceURL("ServiceRequest", accessionNumber);
    auto response = readOnce(writer_.http(), ctx, address, &logger,
                             {logline::kServiceRequestGetNotBuilt, logline::kServiceRequestGetNotSent}, writer_.peer());
    if (!response) return fail(response.error());
    // Opening `address` needs no check: readOnce has already failed if it was refused.
    const std::string url = loggedURL(*address);

    if (response->status == 200) {
        logger.info(logline::kServiceRequestFound, "url", url, "status", response->statusText());
        if (!response->body.empty()) {
            logger.debug(logline::kServiceRequestBody, "url", url, "body",
                         truncateForLog(response->body, kLogSnippetLimit));
        }
        return true;
    }
    // Only 404 means absent. Were a 500 read the same way, a caller would take an existing
    // ServiceRequest for a missing one.
    if (response->status == 404) {
        logger.info(logline::kServiceRequestNotFound, "url", url);
        return false;
    }
    logger.error(logline::kServiceRequestGetUnexpectedStatus, "url", url, "status", response->statusText(),
                 "response_snippet", truncateForLog(response->body, kLogSnippetLimit));
    return fail(unexpectedStatus(response->status));
}

Result<std::optional<nlohmann::json>> FHIRClient::getServiceRequestWithBody(const Context& ctx,
                                                                            const std::string& accessionNumber) const {
    auto response =
        readOnce(writer_.http(), ctx, resourceURL("ServiceRequest", accessionNumber), nullptr, {}, writer_.peer());
    if (!response) return fail(response.error());
    if (response->status == 404) return std::optional<nlohmann::json>();
    if (response->status != 200) return fail(unexpectedStatus(response->status));

    // Integral numbers come back as integers, so that 1.0 is written back as
    // 1 and large integers keep every digit.
    auto document = parseJSONDocument(response->body);
    if (!document) return fail(wrap("failed to decode response body", document.error()));
    // Tested before the object check, which would otherwise turn a null body into a decode error.
    if (document->is_null()) return std::optional<nlohmann::json>();
    if (!document->is_object()) {
        return fail(wrap("failed to decode response body",
                         Error(std::string("cannot read a JSON ") + document->type_name() + " as a resource")));
    }
    return std::optional<nlohmann::json>(*std::move(document));
}

Result<std::string> FHIRClient::getPatientByIdentifier(const Context& ctx, const std::string& patientID) const {
    const log::Logger& logger = writer_.logger();
    // Escaping keeps a number such as "A&B" one query value instead of starting a second
    // parameter. No identifier system is named in the search, so the answer is narrowed by
    // exactPatientMatch below.
    const std::string url = baseURL_ + "Patient?identifier=" + http::percentEncode(patientID);
    auto response = readOnce(writer_.http(), ctx, url, &logger,
                             {logline::kPatientSearchNotBuilt, logline::kPatientSearchNotSent}, writer_.peer());
    if (!response) return fail(response.error());

    if (response->status != 200) {
        logger.error(logline::kPatientSearchUnexpectedStatus, "url", loggedURL(url), "status", response->statusText(),
                     "response_snippet", truncateForLog(response->body, kLogSnippetLimit));
        return fail(unexpectedStatus(response->status));
    }
    auto bundle = parseJSONDocument(response->body);
    // A list or number that parses well is folded into the error state, so that it is logged and
    // reported in the same branch as broken JSON.
    if (bundle && !bundle->is_object()) {
        bundle = std::unexpected(Error(std::string("cannot read a JSON ") + bundle->type_name() + " as a Bundle"));
    }
    if (!bundle) {
        logger.error(logline::kPatientSearchUndecodable, "error", bundle.error(), "response_snippet",
                     truncateForLog(response->body, kLogSnippetLimit));
        return fail(wrap("failed to decode response body", bundle.error()));
    }
    logger.debug(logline::kPatientSearchResponse, "patient_id", patientID, "body",
                 truncateForLog(response->body, kLogSnippetLimit));

    // A server may match the identifier ignoring letter case or the system,
    // and answer another patient: only a Patient that itself carries the
    // number byte for byte is this patient.
    const PatientMatch match = exactPatientMatch(*bundle, patientID);
    // Logged whether or not an exact match was also found.
    if (!match.ignored.empty()) {
        logger.info(logline::kPatientSearchEntriesIgnored, "patient_id", patientID, "ignored_fhir_ids", match.ignored);
    }
    if (match.id) {
        logger.info(logline::kPatientFound, "patient_id", patientID, "fhir_id", *match.id);
        return *match.id;
    }
    logger.info(logline::kPatientNotFound, "patient_id", patientID);
    // An unknown patient is a success with empty text, not an error, so callers have to test for
    // empty before using the id.
    return std::string();
}

// Searching "AB12" among Patient p1 with "ab12", Patient p2 with "AB12" and a resource o1 of
// another type gives id p2 and ignored p1, o1.
PatientMatch exactPatientMatch(const nlohmann::json& bundle, std::string_view patientID) {
    PatientMatch match;
    const auto entries = bundle.find("entry");
    // An answer without an entry list is taken as no hits rather than as a failure.
    if (entries == bundle.end() || !entries->is_array()) return match;
    for (const auto& entry : *entries) {
        // For an entry that is not an object, end() stands for "no resource", so the next test
        // covers both cases.
        const auto resource = entry.is_object() ? entry.find("resource") : entry.end();
        if (resource == entry.end() || !resource->is_object()) continue;
        const auto id = resource->find("id");
        // Without a text id there is nothing to return or report, so the entry appears in neither
        // field.
        if (id == resource->end() || !id->is_string()) continue;
        const auto type = resource->find("resourceType");
        const bool patient = type != resource->end() && type->is_string() && *type == "Patient";
        if (patient && carriesIdentifier(*resource, patientID)) {
            // The first exact match wins; a later one leaves the id as it is.
            if (!match.id) match.id = id->get<std::string>();
        } else {
            match.ignored.push_back(id->get<std::string>());
        }
    }
    return match;
}

PACSClient::PACSClient(const http::HTTPClient& http, std::string patientsURL, log::Logger logger, WriteTiming timing,
                       const PeerMetrics* peer)
    : writer_(http, std::move(logger), std::move(timing), peer), patientsURL_(std::move(patientsURL)) {}

Result<void> PACSClient::postPatientRecord(const Context& ctx, const nlohmann::json& record) const {
    writer_.logger().debug(logline::kPACSPostStarting, "url", loggedURL(patientsURL_), "payload", record);
    // The address is a plain string, so sendToResource is not needed, and an unusable one is found
    // by sendOnce. The same retry rules apply as for FHIR writes, so one record may be posted up
    // to three times.
    return writer_.sendDocument(ctx, "POST", patientsURL_, record);
}

}  // namespace tavrin::dispatcher
