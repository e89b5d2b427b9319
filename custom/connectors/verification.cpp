/*
 * Posts one JSON request per attempt to the verification service and takes only status 200 or 201
 * as success. syncReport runs verifyOnce inside the shared retry batches; verifyOnce checks the
 * settings, looks up the doctor, builds the body and sends it, and an error from any step leads to
 * another attempt while some remain. The HTTP client is state carried from one call to the next
 * and is replaced after a failed request, so calls on one object must not overlap.
 */
#include "custom/connectors/verification.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.hpp"
#include "common/http/url.hpp"
#include "custom/log_lines.hpp"
#include "custom/sync/batch_reads.hpp"

namespace tavrin::custom {

// An ordered object keeps the keys in insertion order, and the replace handler puts U+FFFD in
// place of invalid UTF-8 where the default would throw.
std::string toJSON(const RaveloVerifyRequest& request) {
    nlohmann::ordered_json body;
    body["accession_number"] = request.accessionNumber;
    body["doctor_id"] = request.doctorID;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

http::ClientOptions clientOptions() {
    return http::ClientOptions{.timeout = kRaveloRequestTimeout, .connectTimeout = kRaveloConnectTimeout};
}

}  // namespace

ReportVerification::ReportVerification(ReportVerificationSettings settings, MiddlewareDatabase middleware,
                                       const log::Logger& logger, Pause pause)
    : ReportHandler(kTypeRaveloReport, std::move(middleware), logger),
      settings_(std::move(settings)),
      pause_(realPauseUnlessSet(std::move(pause))),
      client_(std::make_unique<http::HTTPClient>(clientOptions())) {}

// With retryAttempts 2 there are up to four attempts, with the pause before the third. Each one
// runs verifyOnce from the start, so the doctor is looked up afresh. Skipped is never returned,
// and the order is not used.
Result<Handled> ReportVerification::syncReport(const Context& ctx, const ExamReport& report, const ExamOrder&) {
    return retryInBatches(ctx, settings_.retryAttempts, pause_,
                          logger_.with("accession_number", report.accessionNumber), [&]() -> Result<Handled> {
                              if (auto verified = verifyOnce(ctx, report); !verified) return fail(verified.error());
                              return Handled::Done;
                          });
}

Result<void> ReportVerification::verifyOnce(const Context& ctx, const ExamReport& report) {
    const std::string& key = settings_.xAPIKey;
    if (key.empty()) return fail("x_api_key not found in config for Ravelo sync");
    const std::string& url = settings_.verifyURL;
    if (url.empty()) return fail("verify_url not found in config for Ravelo sync");

    auto doctorID = fetchDoctorIDFromDatabase(ctx, report.accessionNumber);
    if (!doctorID) return fail(wrap("failed to fetch doctor_id", doctorID.error()));

    std::string body;
    try {
        body = toJSON(RaveloVerifyRequest{report.accessionNumber, *doctorID});
    } catch (const nlohmann::json::exception& e) {
        return fail(wrap("failed to marshal request body", Error(e.what())));
    }

    // Parsed only to reject a malformed address before anything is sent; the request carries the
    // original text.
    if (auto parsed = http::parseURL(url); !parsed) {
        return fail(wrap("failed to create HTTP request", parsed.error()));
    }
    http::ClientRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", key}};
    request.body = std::move(body);

    // One client serves verification after verification, keeping its
    // connection alive. After a failed attempt it is replaced by a fresh one:
    // the next attempt opens new connections rather than reusing one that
    // was part of the failure (a half-closed socket, a peer restarted or
    // answering errors), so every retry starts clean.
    auto response = client_->perform(request, ctx);
    // Any other status counts as a failure, 204 included, and costs the kept connection.
    if (!response || (response->status != 200 && response->status != 201)) {
        client_ = std::make_unique<http::HTTPClient>(clientOptions());
    }
    if (!response) {
        // An answer whose body broke off came with a status; nothing came otherwise.
        if (response.error().status != 0) return fail(wrap("failed to read response body", response.error().error));
        return fail(wrap("failed to send HTTP request", response.error().error));
    }
    if (response->status == 200 || response->status == 201) {
        logger_.info(logline::kReportVerified, "accession_number", report.accessionNumber, "doctor_id", *doctorID,
                     "status_code", response->status);
        return {};
    }
    // The answer's body becomes part of the error, which retryInBatches logs for every failed
    // attempt.
    return fail(fmt::format("ravelo API returned status {}: {}", response->status, response->body));
}

Result<std::string> ReportVerification::fetchDoctorIDFromDatabase(const Context& ctx,
                                                                  const std::string& accessionNumber) const {
    // An answer already read for the batch saves the query; without one the report is looked up on
    // its own.
    if (middleware_.reads) {
        if (auto read = middleware_.reads->doctor(accessionNumber)) {
            logger_.debug(logline::kDoctorIDFound, "doctor_id", *read, "accession_number", accessionNumber);
            return std::move(*read);
        }
    }
    const auto lookupFailed = [](Error err) { return fail(wrap("fetching doctor_id from database", std::move(err))); };
    auto db = middleware_.pool();
    if (!db) return lookupFailed(db.error());
    // The accession number is matched against the report's id. The quotes keep the capital R,
    // since PostgreSQL folds unquoted names to lower case.
    auto rows = (*db)->exec(
        ctx,
        fmt::format("SELECT dr.performer FROM {}.\"diagnosticReport\" dr WHERE dr.id = $1 LIMIT 1", middleware_.schema),
        {accessionNumber});
    if (!rows) return lookupFailed(rows.error());
    if (rows->rows() == 0) return lookupFailed(noRowsError());
    // NULL and empty text are told apart: NULL gets the lookup prefix, an empty performer its own
    // message.
    if (rows->isNull(0, 0)) return lookupFailed(Error("performer is NULL"));
    std::string doctorID(rows->text(0, 0));
    if (doctorID.empty()) return fail(fmt::format("doctor_id not found for accession_number: {}", accessionNumber));
    logger_.debug(logline::kDoctorIDFound, "doctor_id", doctorID, "accession_number", accessionNumber);
    return doctorID;
}

}  // namespace tavrin::custom
