#pragma once

// Shared by the sync service's real-database tests: a fresh middleware
// database per test, a connected DBConnectionManager on it, captured log lines
// and small helpers for the work tables.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/connection_manager.hpp"
#include "custom/config.hpp"
#include "custom/sync/customer_sync.hpp"
#include "tests/support/middleware_test.hpp"

namespace tavrin::testing {

struct SyncDatabaseTest : MiddlewareDatabaseTest {
    std::unique_ptr<db::DBConnectionManager> dbManager;

    void SetUp() override {
        MiddlewareDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The sync service names the schema in every statement: no search path.
        dbManager = std::make_unique<db::DBConnectionManager>(Context(), db->plainUrl(), log::Logger());
        auto connected = dbManager->Connect();
        ASSERT_TRUE(connected) << connected.error().message();
    }

    void TearDown() override {
        if (dbManager) dbManager->Close();
    }

    custom::PoolSource currentPool() const {
        return [manager = dbManager.get()] { return manager->GetPool(); };
    }

    static custom::Config baseConfig() {
        custom::Config cfg;
        cfg.DatabaseSchema = "middleware";
        cfg.ExamReportSyncEnabled = true;
        cfg.ExamOrderSyncEnabled = true;
        cfg.SyncInterval = std::chrono::seconds(1);
        return cfg;
    }

    // A waiting radiology-side report; returns its id.
    std::string insertReport(const std::string& accession, const std::string& report = "'text'") const {
        return sql("INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, "
                   "issuer, if_flag, result) VALUES ('" + accession + "', '2024-03-09 08:30:00', " + report +
                   ", 'C', 'P', 0, 0) RETURNING id");
    }
    // An order row of `accession` (any issuer: the handlers look it up).
    std::string insertOrder(const std::string& accession, const std::string& issuer = "P") const {
        return sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, "
                   "study_code, issuer, if_flag, result) VALUES ('P-1', 'NW', 'CR', '" + accession +
                   "', 'RM-1', 'S1', '" + issuer + "', 0, 0) RETURNING id");
    }
};

}  // namespace tavrin::testing
