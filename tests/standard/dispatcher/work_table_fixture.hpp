#pragma once

// Shared by the dispatcher's real-database tests: a fresh middleware database
// per test, a pool whose connections have the schema on their search path,
// and captured log lines.

#include <memory>
#include <stdexcept>
#include <string>

#include "common/db/pg_pool.hpp"
#include "tests/support/middleware_test.hpp"

namespace tavrin::testing {

struct WorkTableTest : MiddlewareDatabaseTest {
    std::shared_ptr<db::PgPool> pool;

    void SetUp() override {
        MiddlewareDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pool = poolFor(db->url());
    }

    static std::shared_ptr<db::PgPool> poolFor(const std::string& url, std::size_t size = 4) {
        auto made = db::PgPool::create(url, size);
        if (!made) throw std::runtime_error(made.error().message());
        return *made;
    }
};

}  // namespace tavrin::testing
