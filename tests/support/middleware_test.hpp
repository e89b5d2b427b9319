#pragma once

// A test with a fresh middleware database of its own, captured log lines, and
// helpers for looking at the work tables.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::testing {

struct MiddlewareDatabaseTest : ::testing::Test {
    std::unique_ptr<TestDatabase> db;
    LogCapture logs;

    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db = std::make_unique<TestDatabase>();
    }

    // Runs SQL; the first value of the last statement, "NULL" when there is none.
    std::string sql(const std::string& statements) const { return db->sql(statements).value_or("NULL"); }

    // "if_flag,result" of a work-table row, NULLs written as "NULL".
    std::string protocol(std::string_view table, const std::string& id) const {
        return sql("SELECT coalesce(if_flag::text, 'NULL') || ',' || coalesce(result::text, 'NULL') FROM middleware." +
                   std::string(table) + " WHERE id = " + id);
    }

    // The captured lines with this message.
    std::vector<nlohmann::json> linesWith(std::string_view msg) const {
        std::vector<nlohmann::json> out;
        for (const auto& line : logs.lines()) {
            if (line.value("msg", "") == msg) out.push_back(nlohmann::json::parse(line.dump()));
        }
        return out;
    }
};

}  // namespace tavrin::testing
