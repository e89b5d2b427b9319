#include "custom/connectors/verification.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.hpp"
#include "common/http/url.hpp"

namespace tavrin::custom {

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
    : ReportHandler(HandlerIdentity{std::string(kTypeRaveloReport), 0, {}}, std::move(middleware), logger),
      settings_(std::move(settings)),
      pause_(std::move(pause)),
      client_(std::make_unique<http::HTTPClient>(clientOptions())) {}

Result<void> ReportVerification::syncReport(const Context& ctx, const ExamReport& report, const ExamOrder&) {
    const std::int64_t batch = retryBatchSize(settings_.retryAttempts);
    const std::int64_t total = 2 * batch;
    std::optional<Error> last;
    for (std::int64_t attempt = 1; attempt <= total; ++attempt) {
        if (attempt == batch + 1) {
            logger_.info("ℹ️ ⚠️ first batch failed, waiting 5 seconds before retry", "accession_number",
                         report.accessionNumber, "attempts_done", batch);
            // Not cut short by the stop signal: the work in hand may finish
            // within the drain deadline, and only that deadline ends it.
            pause_(ctx, kRaveloBatchPause);
        }
        auto outcome = verifyOnce(ctx, report);
        if (outcome) {
            if (attempt > 1) {
                logger_.info("ℹ️ ✔️ sync succeeded after retry", "accession_number", report.accessionNumber, "attempt",
                             attempt);
            }
            return {};
        }
        if (isSkip(outcome.error())) return outcome;
        logger_.warn("⚠️ sync attempt failed", "accession_number", report.accessionNumber, "attempt", attempt,
                     "total_attempts", total, "error", outcome.error());
        last = outcome.error();
        // The stop's drain deadline cut the work: no attempt after it can
        // succeed, and the row goes back to waiting.
        if (ctx.cancelled()) return fail(*last);
    }
    logger_.error("❌ sync failed after all retries", "accession_number", report.accessionNumber, "total_attempts",
                  total, "error", *last);
    return fail(*last);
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
    if (!response || (response->status != 200 && response->status != 201)) {
        client_ = std::make_unique<http::HTTPClient>(clientOptions());
    }
    if (!response) {
        // An answer whose body broke off came with a status; nothing came otherwise.
        if (response.error().status != 0) return fail(wrap("failed to read response body", response.error().error));
        return fail(wrap("failed to send HTTP request", response.error().error));
    }
    if (response->status == 200 || response->status == 201) {
        logger_.info("ℹ️ ✔️ successfully verified report with Ravelo", "accession_number", report.accessionNumber,
                     "doctor_id", *doctorID, "status_code", response->status);
        return {};
    }
    return fail(fmt::format("ravelo API returned status {}: {}", response->status, response->body));
}

Result<std::string> ReportVerification::fetchDoctorIDFromDatabase(const Context& ctx,
                                                                  const std::string& accessionNumber) const {
    const auto lookupFailed = [](Error err) { return fail(wrap("fetching doctor_id from database", std::move(err))); };
    auto db = middleware_.pool();
    if (!db) return lookupFailed(db.error());
    auto rows = (*db)->exec(
        ctx,
        fmt::format("SELECT dr.performer FROM {}.\"diagnosticReport\" dr WHERE dr.id = $1 LIMIT 1", middleware_.schema),
        {accessionNumber});
    if (!rows) return lookupFailed(rows.error());
    if (rows->rows() == 0) return lookupFailed(Error(std::string(kNoRowsMessage)));
    if (rows->isNull(0, 0)) return lookupFailed(Error("performer is NULL"));
    std::string doctorID(rows->text(0, 0));
    if (doctorID.empty()) return fail(fmt::format("doctor_id not found for accession_number: {}", accessionNumber));
    logger_.debug("⚙️ found doctor_id from database", "doctor_id", doctorID, "accession_number", accessionNumber);
    return doctorID;
}

}  // namespace tavrin::custom
