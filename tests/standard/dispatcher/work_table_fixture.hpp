#pragma once

// Shared by the dispatcher's real-database tests: a fresh middleware database
// per test, a pool whose connections have the schema on their search path,
// and captured log lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/pg_pool.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::testing {

struct WorkTableTest : ::testing::Test {
    std::unique_ptr<TestDatabase> db;
    std::shared_ptr<db::PgPool> pool;
    LogCapture logs;

    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db = std::make_unique<TestDatabase>();
        pool = poolFor(db->url());
    }

    static std::shared_ptr<db::PgPool> poolFor(const std::string& url, std::size_t size = 4) {
        auto made = db::PgPool::create(url, size);
        if (!made) throw std::runtime_error(made.error().message());
        return *made;
    }

    // Runs SQL against the middleware schema; the first value of the last
    // statement, "NULL" when there is none.
    std::string sql(const std::string& statements) const { return db->sql(statements).value_or("NULL"); }

    // "if_flag,result" of a row, NULLs written as "NULL".
    std::string protocol(std::string_view table, const std::string& id) const {
        return sql("SELECT coalesce(if_flag::text, 'NULL') || ',' || coalesce(result::text, 'NULL') FROM middleware." +
                   std::string(table) + " WHERE id = " + id);
    }

    std::vector<nlohmann::json> linesWith(std::string_view msg) const {
        std::vector<nlohmann::json> out;
        for (const auto& line : logs.lines()) {
            if (line.value("msg", "") == msg) out.push_back(nlohmann::json::parse(line.dump()));
        }
        return out;
    }
};

}  // namespace tavrin::testing
