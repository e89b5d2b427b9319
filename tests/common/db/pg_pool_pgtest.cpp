#include "common/db/pg_pool.hpp"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/db/connection_manager.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TestDatabase;

std::shared_ptr<PGPool> poolFor(const std::string& url) {
    auto pool = PGPool::create(url);
    EXPECT_TRUE(pool) << pool.error().message();
    return *pool;
}

TEST(PGPool, RunsParameterisedStatements) {
    TAVRIN_REQUIRE_PG();
    TestDatabase db;
    auto pool = poolFor(db.url());
    auto result = pool->exec({}, "SELECT $1::text || '!', $2::int + 1, $3::text IS NULL", {"it's", "41", std::nullopt});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->rows(), 1);
    EXPECT_EQ(result->text(0, 0), "it's!");
    EXPECT_EQ(result->text(0, 1), "42");
    EXPECT_EQ(result->text(0, 2), "t");

    // The middleware schema is on this connection's search path.
    auto inserted =
        pool->exec({}, "INSERT INTO examOrder (patient_id, order_control, modality) VALUES ('P', 'NW', 'CT')");
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_EQ(inserted->affected(), 1);

    auto bad = pool->exec({}, "SELECT * FROM no_such_table");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
    EXPECT_FALSE(isDatabaseConnectionError(bad.error()));
    // The state travels as a tag, not only in the text.
    EXPECT_TRUE(is(bad.error(), kUndefinedTableTag));
    EXPECT_FALSE(is(bad.error(), kUndefinedColumnTag));
    auto noColumn = pool->exec({}, "SELECT no_such_column FROM examOrder");
    ASSERT_FALSE(noColumn);
    EXPECT_TRUE(is(noColumn.error(), kUndefinedColumnTag));
    EXPECT_FALSE(is(noColumn.error(), kUndefinedTableTag));
    EXPECT_TRUE(pool->exec({}, "SELECT 1"));  // the connection survived the error
}

TEST(PGPool, DeadlineCancelsTheStatementOnTheServer) {
    TAVRIN_REQUIRE_PG();
    TestDatabase db;
    auto pool = poolFor(db.url());
    auto lease = pool->acquire({});
    ASSERT_TRUE(lease);
    const auto started = std::chrono::steady_clock::now();
    auto slow = (*lease)->exec(Context().withTimeout(300ms), "SELECT pg_sleep(10)");
    ASSERT_FALSE(slow);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_THAT(slow.error().message(), HasSubstr("canceling statement due to user request (SQLSTATE 57014)"));
    EXPECT_TRUE(is(slow.error(), kTimeoutTag));
    // The same connection goes on working.
    EXPECT_TRUE((*lease)->usable());
    EXPECT_TRUE((*lease)->exec({}, "SELECT 1"));

    auto [ctx, cancel] = Context().withCancel();
    auto cancelled =
        std::async(std::launch::async, [&, ctx = ctx] { return (*lease)->exec(ctx, "SELECT pg_sleep(10)"); });
    std::this_thread::sleep_for(200ms);
    cancel.request_stop();
    auto stopped = cancelled.get();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(is(stopped.error(), kCancelledTag));
}

TEST(PGPool, ConnectionFailuresAreTaggedAndKeepLibpqText) {
    const auto port = testing::freePort();
    auto pool = poolFor("postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/x?connect_timeout=2");
    auto refused = pool->ping({});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("connection to server at \"127.0.0.1\", port " +
                                                     std::to_string(port) + " failed: Connection refused"));
    EXPECT_TRUE(isDatabaseConnectionError(refused.error()));

    auto unparsable = PGPool::create("postgresql://user:secret@host/db?nosuchoption=1");
    ASSERT_FALSE(unparsable);
    EXPECT_THAT(unparsable.error().message(), ::testing::StartsWith("cannot parse the connection string: "));
    EXPECT_THAT(unparsable.error().message(), ::testing::Not(HasSubstr("secret")));
}

TEST(PGPool, CloseWaitsForBorrowedConnections) {
    TAVRIN_REQUIRE_PG();
    TestDatabase db;
    auto pool = poolFor(db.url());
    auto lease = pool->acquire({});
    ASSERT_TRUE(lease);
    std::atomic<bool> closed{false};
    std::jthread closer([&] {
        pool->close();
        closed = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(closed);
    lease->release();
    closer.join();
    EXPECT_TRUE(closed);
    auto after = pool->acquire({});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "closed pool");
}

// The port of a test server's connection string.
unsigned short portOf(const std::string& url) {
    const auto at = url.find("127.0.0.1:") + 10;
    return static_cast<unsigned short>(std::stoi(url.substr(at, url.find('/', at) - at)));
}

// Runs `call` and waits for it at most `limit`; a call still under way then
// is let go by ending the silence, so that a hang shows as a failure rather
// than as a test that never ends.
template <class Call>
auto boundedCall(testing::FaultProxy& proxy, std::chrono::seconds limit, Call call) {
    auto running = std::async(std::launch::async, call);
    const bool ended = running.wait_for(limit) == std::future_status::ready;
    if (!ended) proxy.silence(false);
    EXPECT_TRUE(ended) << "the call waited for the silent server";
    return running.get();
}

// A server that falls silent (stopped, or cut off behind a proxy that keeps
// the connections open) ends a statement at its bound, also when the caller
// set no deadline, and also when the cancel request finds nobody answering.
TEST(PGPool, ASilentServerEndsTheStatementAtItsBound) {
    TAVRIN_REQUIRE_PG();
    TestDatabase db;
    testing::FaultProxy proxy(portOf(db.url()));
    auto made = PGPool::create(testing::withPort(db.url(), proxy.port()), 2, 1000ms);
    ASSERT_TRUE(made) << made.error().message();
    auto pool = *made;
    ASSERT_TRUE(pool->ping({}));

    proxy.silence(true);
    // No deadline of the caller's: the pool's statement time-out.
    auto silent = boundedCall(proxy, 30s, [&] { return pool->exec({}, "SELECT 1"); });
    ASSERT_FALSE(silent);
    EXPECT_TRUE(isDatabaseConnectionError(silent.error())) << silent.error().message();
    // A new connection to the silent server is bounded the same way.
    auto connecting = boundedCall(proxy, 30s, [&] { return pool->exec({}, "SELECT 1"); });
    ASSERT_FALSE(connecting);
    EXPECT_TRUE(isDatabaseConnectionError(connecting.error())) << connecting.error().message();

    // The caller's own deadline on a pool without a statement time-out: the
    // cancel request is not sent into the silence.
    proxy.silence(false);
    auto unbounded = poolFor(testing::withPort(db.url(), proxy.port()));
    auto lease = unbounded->acquire({});
    ASSERT_TRUE(lease);
    proxy.silence(true);
    auto cut = boundedCall(proxy, 30s, [&] { return (*lease)->exec(Context().withTimeout(500ms), "SELECT 1"); });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "the server did not answer a cancelled statement");
    EXPECT_FALSE((*lease)->usable());
    lease->release();

    proxy.silence(false);
    EXPECT_TRUE(pool->ping({}));
    EXPECT_TRUE(unbounded->ping({}));
}

TEST(PGPool, CloseWithinGoesOnWithoutConnectionsStillBorrowed) {
    TAVRIN_REQUIRE_PG();
    TestDatabase db;
    auto pool = poolFor(db.url());
    auto lease = pool->acquire({});
    ASSERT_TRUE(lease);
    ASSERT_TRUE(pool->ping({}));  // a second connection, idle afterwards
    EXPECT_EQ(pool->closeWithin(200ms), 1u);
    EXPECT_FALSE(pool->acquire({}));
    // The one still out works until it comes back, and is closed then.
    EXPECT_TRUE((*lease)->exec({}, "SELECT 1"));
    lease->release();
    EXPECT_EQ(pool->closeWithin(0ms), 0u);
}

TEST(PGPool, ServerGoingAwayIsAConnectionError) {
    TAVRIN_REQUIRE_PG();
    testing::PGServer server;
    auto pool = poolFor(server.url());
    auto lease = pool->acquire({});
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec({}, "SELECT 1"));
    server.stop();
    auto lost = (*lease)->exec({}, "SELECT 1");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(isDatabaseConnectionError(lost.error())) << lost.error().message();
    EXPECT_FALSE((*lease)->usable());
    lease->release();  // a broken connection is dropped, not pooled
    server.start();
    EXPECT_TRUE(pool->ping({}));
}

}  // namespace
}  // namespace tavrin::db
