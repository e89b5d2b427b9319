#pragma once

// The dispatcher's road to the FHIR server and the PACS: a retrying JSON
// writer and three single-attempt readers, all over the process-wide HTTP
// client.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace tavrin::dispatcher {

// Longest text logged from a request or response body.
inline constexpr std::size_t kLogSnippetLimit = 512;

// `s` when it is at most `limit` bytes long, otherwise its first `limit`
// bytes and "...(truncated)". The cut is by bytes.
std::string truncateForLog(std::string_view s, std::size_t limit);

// `fhirURL` + `type` + "/" + `id`, the id escaped as one path segment. An id
// that cannot stand for itself in a path (empty, "." or "..") is refused, so
// that no row can make a request reach another resource than its own.
Result<std::string> fhirResourceURL(std::string_view fhirURL, std::string_view type, std::string_view id);

// Timing of the writer: a deadline per attempt and the wait after a retried
// failure (attempt × 1 second). Tests shorten both.
struct WriteTiming {
    std::chrono::milliseconds attemptDeadline{5000};
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: really sleep
};

// Sends `data` as JSON with `method` ("PUT" or "POST") to `url`: up to three
// attempts, retrying transport failures and 5xx answers after waits of 1, 2
// and 3 seconds; any other non-2xx answer fails at once.
Result<void> postToAPI(const Context& ctx, std::string_view method, const std::string& url,
                       const nlohmann::json& data, const log::Logger& logger, const WriteTiming& timing = {});
// postToAPI to a resource address from fhirResourceURL: one refused while it
// was built is reported as an unusable address, and nothing is sent.
Result<void> postToResource(const Context& ctx, std::string_view method, const Result<std::string>& url,
                            const nlohmann::json& data, const log::Logger& logger, const WriteTiming& timing = {});

// Whether the ServiceRequest of `accessionNumber` exists: true on 200, false
// on 404, an error on anything else.
Result<bool> getServiceRequest(const Context& ctx, const std::string& accessionNumber, const std::string& fhirURL,
                               const log::Logger& logger);

// The ServiceRequest as a JSON object, or nullopt when it does not exist (404,
// or a body of null). Logs nothing.
Result<std::optional<nlohmann::json>> getServiceRequestWithBody(const Context& ctx,
                                                                const std::string& accessionNumber,
                                                                const std::string& fhirURL);

// The resource id of the first Patient whose identifier is `patientID`, or
// empty text when none is found.
Result<std::string> getPatientByIdentifier(const Context& ctx, const std::string& patientID,
                                           const std::string& fhirURL, const log::Logger& logger);

}  // namespace tavrin::dispatcher
