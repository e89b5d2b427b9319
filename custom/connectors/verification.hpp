#pragma once

// The "ravelo_report" connector: asks the report verification service to
// verify each claimed report, naming the doctor who signed its diagnostic
// report. A failed verification is tried again: N attempts, a pause, N more.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/client.hpp"
#include "custom/connectors/retry_batches.hpp"
#include "custom/sync/customer_handler.hpp"

namespace tavrin::custom {

// The body of one verification request.
struct RaveloVerifyRequest {
    std::string accessionNumber;  // "accession_number"
    std::string doctorID;         // "doctor_id"
};

// {"accession_number":…,"doctor_id":…}; invalid UTF-8 is replaced.
std::string toJSON(const RaveloVerifyRequest& request);

// Limits of one attempt's request, so that a service that hangs cannot hold
// the sync loop for ever. The loop's cancellation ends a request earlier.
inline constexpr std::chrono::seconds kRaveloConnectTimeout{10};
inline constexpr std::chrono::seconds kRaveloRequestTimeout{30};

struct ReportVerificationSettings {
    std::string xAPIKey;             // RAVELO_REPORT_X_API_KEY: secret, never logged
    std::string verifyURL;           // RAVELO_REPORT_VERIFY_URL
    std::int64_t retryAttempts = 2;  // N, see retryBatchSize
};

class ReportVerification final : public ReportHandler {
public:
    // `pause` waits between the batches of attempts (for real when not given).
    ReportVerification(ReportVerificationSettings settings, MiddlewareDatabase middleware, const log::Logger& logger,
                       Pause pause = {});

protected:
    Result<Handled> syncReport(const Context& ctx, const ExamReport& report, const ExamOrder& order) override;

private:
    Result<void> verifyOnce(const Context& ctx, const ExamReport& report);
    Result<std::string> fetchDoctorIDFromDatabase(const Context& ctx, const std::string& accessionNumber) const;

    const ReportVerificationSettings settings_;
    const Pause pause_;
    // The connector's own client, kept while requests succeed (see verifyOnce).
    std::unique_ptr<http::HTTPClient> client_;
};

}  // namespace tavrin::custom
