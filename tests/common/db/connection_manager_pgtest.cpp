#include "common/db/connection_manager.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::db {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using ::testing::HasSubstr;
using testing::LogCapture;

// The real rhythm in miniature: checks every 200 ms, a 500 ms wait between cycles.
constexpr ManagerTiming kFast{200ms, 500ms, 1000ms, 50ms, 500ms};

long countOf(const LogCapture& log, const std::string& msg) {
    const auto all = log.messages();
    return std::count(all.begin(), all.end(), msg);
}

TEST(DBConnectionManager, FirstConnectionSucceedsOrReportsWhy) {
    TAVRIN_REQUIRE_PG();
    LogCapture log;
    DBConnectionManager good({}, *testing::testPGURL(), log.logger(), kFast);
    ASSERT_TRUE(good.connect());
    EXPECT_TRUE(good.isConnected());
    EXPECT_NE(good.pool(), nullptr);
    EXPECT_EQ(log.messages(), std::vector<std::string>{tavrin::logline::kDatabaseConnected});

    LogCapture badLog;
    DBConnectionManager bad({}, "postgresql://h/db?nosuchoption=1", badLog.logger(), kFast);
    auto parse = bad.connect();
    ASSERT_FALSE(parse);
    EXPECT_THAT(parse.error().message(), ::testing::StartsWith("failed to create database pool: "));

    const std::string down = "postgresql://postgres@127.0.0.1:" + std::to_string(testing::freePort()) + "/x";
    DBConnectionManager refused({}, down, badLog.logger(), kFast);
    auto ping = refused.connect();
    ASSERT_FALSE(ping);
    EXPECT_THAT(ping.error().message(), ::testing::StartsWith("database ping failed: "));
    EXPECT_TRUE(isDatabaseConnectionError(ping.error()));
    EXPECT_FALSE(refused.isConnected());
    EXPECT_EQ(refused.pool(), nullptr);
    std::this_thread::sleep_for(600ms);  // no monitor: nothing more is logged
    EXPECT_TRUE(badLog.messages().empty());
}

TEST(DBConnectionManager, RebuildsThePoolWhenTheDatabaseComesBack) {
    TAVRIN_REQUIRE_PG();
    testing::PGServer server;
    LogCapture log;
    DBConnectionManager manager({}, server.url(), log.logger(), kFast);
    ASSERT_TRUE(manager.connect());

    server.stop();
    ASSERT_TRUE(eventually([&] { return countOf(log, tavrin::logline::kDatabaseCheckFailed) >= 1; }));
    ASSERT_TRUE(eventually([&] { return countOf(log, tavrin::logline::kReconnectionCycleFailed) >= 1; }));
    EXPECT_FALSE(manager.isConnected());
    EXPECT_EQ(manager.pool(), nullptr);

    server.start();
    ASSERT_TRUE(eventually([&] { return manager.isConnected(); }));
    EXPECT_NE(manager.pool(), nullptr);
    EXPECT_TRUE(manager.pool()->ping({}));

    const auto lines = log.lines();
    const auto success = std::find_if(lines.begin(), lines.end(),
                                      [](const auto& l) { return l["msg"] == tavrin::logline::kDatabaseReconnected; });
    ASSERT_NE(success, lines.end());
    EXPECT_GE((*success)["cycle"].template get<int>(), 2);
    EXPECT_EQ((*success)["total_attempts"].template get<int>(),
              ((*success)["cycle"].template get<int>() - 1) * 3 + (*success)["attempt"].template get<int>());
    EXPECT_EQ(countOf(log, tavrin::logline::kReconnectionStarting), 1);
}

TEST(DBConnectionManager, QueuesAtMostOneReconnectionRequest) {
    TAVRIN_REQUIRE_PG();
    LogCapture log;
    DBConnectionManager manager({}, *testing::testPGURL(), log.logger(), ManagerTiming{30s, 5s, 10s, 2s, 60s});
    ASSERT_TRUE(manager.connect());
    for (int i = 0; i < 10; ++i) manager.triggerReconnect();
    ASSERT_TRUE(eventually([&] { return countOf(log, tavrin::logline::kDatabaseReconnected) >= 1; }));
    std::this_thread::sleep_for(500ms);
    const long procedures = countOf(log, tavrin::logline::kReconnectionStarting);
    EXPECT_GE(procedures, 1);
    EXPECT_LE(procedures, 2);
    EXPECT_TRUE(manager.isConnected());
}

// A statement stuck on the lost server keeps its connection; the
// reconnection waits for it a while, then goes on without it.
TEST(DBConnectionManager, AReconnectionDoesNotWaitForEverForBorrowedConnections) {
    TAVRIN_REQUIRE_PG();
    LogCapture log;
    ManagerTiming timing = kFast;
    timing.monitorInterval = 30s;
    timing.leaseWait = 300ms;
    DBConnectionManager manager({}, *testing::testPGURL(), log.logger(), timing);
    ASSERT_TRUE(manager.connect());
    auto stuck = manager.pool()->acquire({});
    ASSERT_TRUE(stuck);

    manager.triggerReconnect();
    ASSERT_TRUE(eventually([&] { return countOf(log, tavrin::logline::kDatabaseReconnected) == 1; }));
    EXPECT_TRUE(manager.isConnected());
    EXPECT_TRUE(manager.pool()->ping({}));
    const auto lines = log.lines();
    const auto warned = std::find_if(lines.begin(), lines.end(),
                                     [](const auto& l) { return l["msg"] == tavrin::logline::kLostPoolStillInUse; });
    ASSERT_NE(warned, lines.end());
    EXPECT_EQ((*warned)["in_use"], 1);
    stuck->release();  // closed, not pooled: its pool is gone
    manager.close();
}

TEST(DBConnectionManager, CloseStopsAReconnectionDuringItsWait) {
    TAVRIN_REQUIRE_PG();
    testing::PGServer server;
    LogCapture log;
    DBConnectionManager manager({}, server.url(), log.logger(), ManagerTiming{200ms, 500ms, 1s, 50ms, 60s});
    ASSERT_TRUE(manager.connect());
    server.stop();
    ASSERT_TRUE(eventually([&] { return countOf(log, tavrin::logline::kReconnectionCycleFailed) >= 1; }));
    const auto closing = std::chrono::steady_clock::now();
    manager.close();
    ASSERT_TRUE(eventually([&] { return countOf(log, tavrin::logline::kReconnectionCancelledWhileWaiting) == 1; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);  // not the minute
    EXPECT_EQ(countOf(log, tavrin::logline::kConnectionManagerClosed), 1);
    EXPECT_FALSE(manager.isConnected());
}

}  // namespace
}  // namespace tavrin::db
