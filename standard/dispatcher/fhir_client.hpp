#pragma once

// The dispatcher's road to the FHIR server and the PACS: a retrying JSON
// writer, and the FHIR client with its three single-attempt readers. Both go
// over an HTTP client they are given (the dispatcher's, made once at start).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"
#include "common/log/logger.hpp"
#include "common/time/pause.hpp"
#include "standard/dispatcher/dispatcher_metrics.hpp"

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

// Timing of the writer: a deadline per attempt, and how it waits after a
// retried failure (attempt × 1 second). Tests shorten the deadline and hand
// in a pause that does not wait.
struct WriteTiming {
    std::chrono::milliseconds attemptDeadline{5000};
    Pause pause;  // empty: waits for real
};

// Sends JSON documents over `http`, which must outlive the writer.
class APIWriter {
public:
    // `peer`, when given, counts the requests sent and outlives the writer.
    APIWriter(const http::HTTPClient& http, log::Logger logger, WriteTiming timing = {},
              const PeerMetrics* peer = nullptr);

    // Sends `data` as JSON with `method` ("PUT" or "POST") to `url`: up to
    // three attempts, retrying transport failures and 5xx answers after waits
    // of 1, 2 and 3 seconds; any other non-2xx answer fails at once.
    Result<void> sendDocument(const Context& ctx, std::string_view method, const std::string& url,
                              const nlohmann::json& data) const;
    // sendDocument to a resource address from fhirResourceURL: one refused
    // while it was built is reported as an unusable address, and nothing is
    // sent.
    Result<void> sendToResource(const Context& ctx, std::string_view method, const Result<std::string>& url,
                                const nlohmann::json& data) const;

    const http::HTTPClient& http() const { return *http_; }
    const log::Logger& logger() const { return logger_; }
    const PeerMetrics* peer() const { return peer_; }

private:
    // Why one attempt of a send did not deliver, and whether another may.
    struct AttemptFailure {
        Error error;
        bool retry = false;
    };
    // One attempt of sendDocument: the request under the attempt deadline,
    // and its log lines. `shown` is the address as the log shows it.
    std::expected<void, AttemptFailure> sendOnce(const Context& ctx, std::string_view method, const std::string& url,
                                                 const std::string& shown, const std::string& payload,
                                                 int attempt) const;

    const http::HTTPClient* http_;
    log::Logger logger_;
    WriteTiming timing_;
    const PeerMetrics* peer_;
};

// The FHIR server at `fhirURL` (ending in "/"): its readers, and its writer.
class FHIRClient {
public:
    FHIRClient(const http::HTTPClient& http, std::string fhirURL, log::Logger logger, WriteTiming timing = {},
               const PeerMetrics* peer = nullptr);

    const std::string& baseURL() const { return baseURL_; }
    const log::Logger& logger() const { return writer_.logger(); }

    // The address of resource `type`/`id` (see fhirResourceURL).
    Result<std::string> resourceURL(std::string_view type, std::string_view id) const {
        return fhirResourceURL(baseURL_, type, id);
    }
    // PUT of `document` to a resource address (see APIWriter::sendToResource).
    Result<void> put(const Context& ctx, const Result<std::string>& url, const nlohmann::json& document) const {
        return writer_.sendToResource(ctx, "PUT", url, document);
    }

    // Whether the ServiceRequest of `accessionNumber` exists: true on 200,
    // false on 404, an error on anything else.
    Result<bool> serviceRequestExists(const Context& ctx, const std::string& accessionNumber) const;

    // The ServiceRequest as a JSON object, or nullopt when it does not exist
    // (404, or a body of null). Logs nothing.
    Result<std::optional<nlohmann::json>> getServiceRequestWithBody(const Context& ctx,
                                                                    const std::string& accessionNumber) const;

    // The resource id of the first Patient in the search answer that carries
    // an identifier whose value is `patientID` byte for byte, or empty text
    // when none does (see exactPatientMatch).
    Result<std::string> getPatientByIdentifier(const Context& ctx, const std::string& patientID) const;

private:
    APIWriter writer_;
    std::string baseURL_;
};

// What a Patient search answer holds for one medical record number.
struct PatientMatch {
    // The id of the first entry that is a Patient carrying an identifier whose
    // value equals the number byte for byte (letter case counts; any system).
    std::optional<std::string> id;
    // The ids of the other entries: Patients the server matched although
    // they do not carry the number exactly (a search that ignores letter case
    // or the identifier system), and resources of other types.
    std::vector<std::string> ignored;
};
PatientMatch exactPatientMatch(const nlohmann::json& bundle, std::string_view patientID);

// The PACS's patient endpoint, `patientsURL`, used exactly as given.
class PACSClient {
public:
    PACSClient(const http::HTTPClient& http, std::string patientsURL, log::Logger logger, WriteTiming timing = {},
               const PeerMetrics* peer = nullptr);

    const log::Logger& logger() const { return writer_.logger(); }

    // POST of a patient record (DICOM JSON) to the endpoint.
    Result<void> postPatientRecord(const Context& ctx, const nlohmann::json& record) const;

private:
    APIWriter writer_;
    std::string patientsURL_;
};

}  // namespace tavrin::dispatcher
