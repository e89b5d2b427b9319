#pragma once

// Shared by the sync service's real-database tests: a fresh middleware
// database per test, a connected DBConnectionManager on it, captured log lines
// and small helpers for the work tables.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/claimed_row.hpp"
#include "common/db/connection_manager.hpp"
#include "common/db/write_back.hpp"
#include "custom/config.hpp"
#include "custom/sync/customer_sync.hpp"
#include "custom/sync/middleware_database.hpp"
#include "tests/support/middleware_test.hpp"

namespace tavrin::testing {

struct SyncDatabaseTest : MiddlewareDatabaseTest {
    std::unique_ptr<db::DBConnectionManager> dbManager;
    std::shared_ptr<db::WriteBack> writeBack;

    void SetUp() override {
        MiddlewareDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The sync service names the schema in every statement: no search path.
        dbManager = std::make_unique<db::DBConnectionManager>(Context(), db->plainURL(), log::Logger());
        auto connected = dbManager->connect();
        ASSERT_TRUE(connected) << connected.error().message();
        writeBack = std::make_shared<db::WriteBack>(db->plainURL(), logs.logger());
    }

    // A claimed report as the sync loop reads it: confirmed 2024-03-09 08:30 UTC.
    static custom::ExamReport reportRow(const std::string& id, const std::string& accession) {
        using namespace std::chrono_literals;
        custom::ExamReport r;
        r.id = std::stoll(id);
        r.accessionNumber = accession;
        r.confirmDateTime = ZonedTime{SysNanos{std::chrono::sys_days{2024y / 3 / 9} + 8h + 30min}, 0s};
        r.report = "Normal thorax";
        r.reportStatus = "C";
        return r;
    }

    static std::int64_t recordID(const custom::ExamReport& report) { return report.id; }
    static std::int64_t recordID(const ExamOrder& order) { return order.id; }

    // `record` as if the sync loop had claimed it from the table of
    // `schema`: results are written through it. `work` is the context whose
    // cancellation cuts its work.
    template <class Record>
    db::Claimed<Record> claimed(const Record& record, const Context& work = Context(),
                                const std::string& schema = "middleware") const {
        constexpr bool isReport = std::is_same_v<Record, custom::ExamReport>;
        const std::string table = isReport ? "examReport" : "examOrder";
        auto described = std::make_shared<db::WorkTable>(db::WorkTable{
            table, "UPDATE " + schema + "." + table + " SET result = $1 WHERE id = $2",
            db::releaseStatement(schema + "." + table), db::WorkTable::OnDrop::Release, "", db::JournalTarget{}});
        return db::Claimed<Record>(
            db::ClaimedRow(described, std::to_string(recordID(record)), currentPool(), writeBack, work, logs.logger()),
            record);
    }

    // Hands one row to a handler as the sync loop does, and settles it.
    static Result<void> processReport(custom::CustomerSyncHandler& handler, db::Claimed<custom::ExamReport> row,
                                      const Context& ctx = Context()) {
        auto done = handler.processExamReport(ctx, row);
        row.settle();
        return done;
    }
    static Result<void> processOrder(custom::CustomerSyncHandler& handler, db::Claimed<ExamOrder> row,
                                     const Context& ctx = Context()) {
        auto done = handler.processExamOrder(ctx, row);
        row.settle();
        return done;
    }
    Result<void> processReport(custom::CustomerSyncHandler& handler, const custom::ExamReport& report,
                               const Context& ctx = Context()) {
        return processReport(handler, claimed(report, ctx), ctx);
    }
    Result<void> processOrder(custom::CustomerSyncHandler& handler, const ExamOrder& order,
                              const Context& ctx = Context()) {
        return processOrder(handler, claimed(order, ctx), ctx);
    }

    void TearDown() override {
        if (dbManager) dbManager->close();
    }

    custom::PoolSource currentPool() const {
        return [manager = dbManager.get()] { return manager->pool(); };
    }
    // The middleware database as the handlers reach it.
    custom::MiddlewareDatabase middleware(std::string schema = "middleware") const {
        return custom::MiddlewareDatabase{currentPool(), std::move(schema), nullptr};
    }

    static custom::Config baseConfig() {
        custom::Config cfg;
        cfg.databaseSchema = "middleware";
        cfg.examReportSyncEnabled = true;
        cfg.examOrderSyncEnabled = true;
        cfg.syncInterval = std::chrono::seconds(1);
        return cfg;
    }

    // A waiting radiology-side report; returns its id.
    std::string insertReport(const std::string& accession, const std::string& report = "'text'") const {
        return sql(
            "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, "
            "issuer, if_flag, result) VALUES ('" +
            accession + "', '2024-03-09 08:30:00', " + report + ", 'C', 'P', 0, 0) RETURNING id");
    }
    // An order row of `accession` (any issuer: the handlers look it up).
    std::string insertOrder(const std::string& accession, const std::string& issuer = "P") const {
        return sql(
            "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, "
            "study_code, issuer, if_flag, result) VALUES ('P-1', 'NW', 'CR', '" +
            accession + "', 'RM-1', 'S1', '" + issuer + "', 0, 0) RETURNING id");
    }
};

}  // namespace tavrin::testing
