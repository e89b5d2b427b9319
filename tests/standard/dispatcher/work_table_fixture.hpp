#pragma once

// Shared by the dispatcher's real-database tests: a fresh middleware database
// per test, a pool whose connections have the schema on their search path,
// the work tables over that pool, and captured log lines.

#include <memory>
#include <stdexcept>
#include <string>

#include "common/db/pg_pool.hpp"
#include "common/db/write_back.hpp"
#include "standard/dispatcher/work_tables.hpp"
#include "tests/support/middleware_test.hpp"

namespace tavrin::testing {

struct WorkTableTest : MiddlewareDatabaseTest {
    std::shared_ptr<db::PGPool> pool;
    std::shared_ptr<db::WriteBack> writeBack;

    void SetUp() override {
        MiddlewareDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pool = poolFor(db->url());
        writeBack = std::make_shared<db::WriteBack>(db->url(), logs.logger(), quickWriteBack());
    }

    // Retries that give up within a second, so that a test of a lost
    // database does not wait half a minute.
    static db::WriteBackTiming quickWriteBack() {
        db::WriteBackTiming timing;
        timing.firstPause = std::chrono::milliseconds(20);
        timing.longestPause = std::chrono::milliseconds(100);
        timing.giveUpAfter = std::chrono::milliseconds(1000);
        return timing;
    }

    // The work tables over the fixture's pool of the moment.
    dispatcher::WorkTables tables(const log::Logger& logger, const Context& work = Context()) {
        return dispatcher::WorkTables([this] { return pool; }, "middleware", writeBack, work, logger);
    }
    dispatcher::WorkTables tables() { return tables(logs.logger()); }

    static std::shared_ptr<db::PGPool> poolFor(const std::string& url, std::size_t size = 4) {
        auto made = db::PGPool::create(url, size);
        if (!made) throw std::runtime_error(made.error().message());
        return *made;
    }
};

}  // namespace tavrin::testing
