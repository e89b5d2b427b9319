#pragma once

// The one customer handler of the sync service. Its type decides which
// connector runs for a report or an order; the class itself does what is the
// same for every customer: find the report's exam order, run the connector,
// turn the outcome into the row's result code (1 synced, 2 failed, untouched
// on a skip) and log.
//
// The connectors are further members of this class, each defined in its own
// file under custom/connectors/.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "common/time/zoned_time.hpp"
#include "custom/connectors/his_records.hpp"
#include "custom/connectors/mysql/database.hpp"
#include "custom/models.hpp"
#include "custom/sync/customer_sync.hpp"

namespace tavrin::custom {

// Result codes written to the work tables.
inline constexpr std::int64_t kResultSynced = db::kResultDelivered;
inline constexpr std::int64_t kResultFailed = db::kResultFailed;

class GenericCustomerSync final : public CustomerSyncHandler {
public:
    // Waits between the two batches of attempts. The pause ends early only
    // when the work context is cancelled (the stop's drain deadline), never
    // at the stop signal itself.
    using PauseFunction = std::function<void(const Context&, std::chrono::nanoseconds)>;

    // `logger` already carries the "customer" and "type" attributes.
    GenericCustomerSync(PoolSource pgPool, CustomerSyncConfig config, log::Logger logger, std::string dbSchema);

    void Close() override;
    CustomerConfig GetConfig() const override;
    std::string GetName() const override;
    bool IsEnabled() const override;
    bool HandlesExamReports() const override;
    bool HandlesExamOrders() const override;
    Result<void> ProcessExamOrder(const Context& ctx, ClaimedOrder& order) override;
    Result<void> ProcessExamReport(const Context& ctx, ClaimedReport& report) override;

    // The current local time; the HIS writers add the time correction to it.
    using ClockFunction = std::function<ZonedTime()>;

    // Replaces the real sleep of the retry pauses (tests).
    void setPause(PauseFunction pause) { pause_ = std::move(pause); }
    // Replaces the clock of the HIS writers (tests).
    void setClock(ClockFunction clock) { clock_ = std::move(clock); }

private:
    friend struct GenericCustomerSyncProbe;  // tests reach the private steps through it
    friend Result<std::unique_ptr<GenericCustomerSync>> NewGenericCustomerSync(const Context&, const log::Logger&,
                                                                               const CustomerSyncConfig&, PoolSource,
                                                                               const std::string&);

    // The middleware pool of this moment, or "database connection not available".
    Result<std::shared_ptr<db::PgPool>> pool() const;
    const std::string* setting(const std::string& key) const;
    bool isTorvalenType() const;

    Result<ExamOrder> fetchExamOrder(const Context& ctx, const std::string& accessionNumber);
    // Write the result code through the claimed row and log it.
    Result<void> updateExamReportResult(ClaimedReport& report, std::int64_t result);
    Result<void> updateExamOrderResult(ClaimedOrder& order, std::int64_t result);
    // Record a connector's outcome in the row: 1 on success, 2 on an error
    // (returned unchanged), nothing on a skip (returned as success).
    Result<void> settleReport(ClaimedReport& report, Result<void> outcome);
    Result<void> settleOrder(ClaimedOrder& order, Result<void> outcome);

    // Placeholders: they only log what they would send.
    Result<void> initAPI(const Context& ctx);
    Result<void> initFile(const Context& ctx);
    Result<void> processAPI(const Context& ctx, const ExamReport& report, const ExamOrder& order);
    Result<void> processFile(const Context& ctx, const ExamReport& report, const ExamOrder& order);

    // Report verification (custom/connectors/verification.cpp).
    Result<void> processRaveloReport(const Context& ctx, const ExamReport& report);
    Result<void> processRaveloReportInternal(const Context& ctx, const ExamReport& report);
    Result<std::string> fetchDoctorIDFromDatabase(const Context& ctx, const std::string& accessionNumber);

    // Practitioner lookups (custom/connectors/practitioners.cpp): by the
    // "fhir_mode" setting from the middleware database or the FHIR server.
    Result<std::string> fetchNIP(const Context& ctx, const std::string& accessionNumber);
    Result<std::string> fetchKdDokter(const Context& ctx, const std::string& accessionNumber);
    Result<std::string> fetchUserKonfirmasi(const Context& ctx, const std::string& accessionNumber);
    Result<std::string> fetchNIPFromDatabase(const Context& ctx, const std::string& accessionNumber);
    Result<std::string> fetchKdDokterFromDatabase(const Context& ctx, const std::string& accessionNumber);
    Result<std::string> fetchUserKonfirmasiFromDatabase(const Context& ctx, const std::string& accessionNumber);
    Result<std::string> fetchNIPFromFHIR(const Context& ctx, const std::string& accessionNumber);
    Result<std::string> fetchKdDokterFromFHIR(const Context& ctx, const std::string& accessionNumber);
    Result<std::string> fetchUserKonfirmasiFromFHIR(const Context& ctx, const std::string& accessionNumber);

    // HIS connection (custom/connectors/his_connection.cpp).
    Result<void> initTorvalen(const Context& ctx);
    void closeTorvalen();

    // HIS order writer (custom/connectors/his_order_writer.cpp).
    using StatusWriter = std::function<void(const std::string&)>;
    Result<void> processTorvalenOrder(const Context& ctx, ExamOrder order);
    Result<void> processTorvalenOrderInternal(const Context& ctx, const ExamOrder& order,
                                              const StatusWriter& updateField1);
    Result<void> updateExamOrderField1(const Context& ctx, std::int64_t id, const std::string& message);
    Result<ExamOrder> fetchstudyOrder(const Context& ctx, const std::optional<std::string>& accessionNumber);
    Result<PermintaanRadiologi> fetchPermintaanRadiologi(const Context& ctx, const std::string& noRawat);
    Result<JnsPerawatanRadiologi> fetchJnsPerawatanRadiologi(const Context& ctx, const std::string& kdJenisPrw);
    // The time of an attempt: now plus the time correction.
    ZonedTime correctedNow() const;

    // HIS report writer (custom/connectors/his_report_writer.cpp).
    Result<void> processTorvalenReport(const Context& ctx, const ExamReport& report);

    PoolSource pgPool_;
    CustomerSyncConfig config_;
    log::Logger logger_;
    std::string dbSchema_;
    std::unique_ptr<mysql::Database> torvalenDB_;  // the HIS database of the HIS writer types
    std::unique_ptr<http::HttpClient> verifyClient_;  // the verification connector's, while requests succeed
    PauseFunction pause_;
    ClockFunction clock_;
};

// A handler for `config`, set up for its type; null (and no error) when the
// configuration is not enabled. Set-up failures read "initializing <kind> for
// <name>: …"; an unknown type "unsupported sync type: <type>".
Result<std::unique_ptr<GenericCustomerSync>> NewGenericCustomerSync(const Context& ctx, const log::Logger& logger,
                                                                    const CustomerSyncConfig& config,
                                                                    PoolSource pgPool, const std::string& dbSchema);

}  // namespace tavrin::custom
