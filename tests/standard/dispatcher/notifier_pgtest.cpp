#include "standard/dispatcher/notifier.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "common/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/standard/dispatcher/work_table_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pgbouncer.hpp"

namespace tavrin::dispatcher {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct NotifierTest : testing::WorkTableTest {
    long count(const std::string& msg) const { return static_cast<long>(linesWith(msg).size()); }
};

// A reconnection asked for while the listening connection is still healthy
// (a slow health check, a connection error while processing a row) closes the
// old pool, which waits for the listener's connection. The listener has to
// give it back, or the manager never reconnects and every later notification
// is dropped.
TEST_F(NotifierTest, ListenerGivesWayToAReconnectionAndListensAgain) {
    db::DBConnectionManager manager({}, db->url(), logs.logger(), {200ms, 500ms, 1000ms, 50ms, 500ms});
    ASSERT_TRUE(manager.connect());
    const Dispatcher dispatcher(
        logs.logger(), {db->url(), "middleware", "http://127.0.0.1:1/fhir/", "http://127.0.0.1:1/pacs", "0", ""});
    WorkTables workTables = dispatcher.workTables(manager, Context());

    auto [ctx, stop] = Context().withCancel();
    const Notifier notifier(dispatcher);
    std::jthread keeper([&, ctx = ctx] { notifier.keepListening(ctx, manager, workTables); });
    ASSERT_TRUE(eventually([&] { return count(tavrin::logline::kListenerSubscribed) == 2; }));

    manager.triggerReconnect();
    ASSERT_TRUE(eventually([&] { return count(tavrin::logline::kDatabaseReconnected) == 1; }));
    EXPECT_EQ(count(tavrin::logline::kListenerRestarting), 1);
    ASSERT_TRUE(eventually([&] { return count(tavrin::logline::kListenerSubscribed) == 4; }));
    EXPECT_TRUE(linesWith(tavrin::logline::kListenerFailed).empty());

    // The new run hears notifications (here a row id that does not exist).
    sql("NOTIFY \"examOrder\", '987654'");
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : linesWith(tavrin::logline::kNotificationReceived)) {
            if (line.value("id", "") == "987654") return true;
        }
        return false;
    }));

    stop.request_stop();
    keeper.join();
    manager.close();
}

// Each listening connection tests once that it hears notifications. Behind a
// pooler in transaction mode it does not (the pooler passes LISTEN on to some
// server connection and then hands that connection to other clients): one
// warning, and the gauge says so. Listening on a connection of its own
// (DB_LISTEN_HOST) to the server itself, it hears again and says nothing.
TEST_F(NotifierTest, ListenerWarnsOnceWhenItsConnectionHearsNoNotifications) {
    TAVRIN_REQUIRE_PGBOUNCER();
    const testing::PgBouncer transactionPool(*testing::testPGURL(), testing::PoolMode::Transaction);
    const std::string pooled = transactionPool.through(db->plainURL());
    const std::string warning = tavrin::logline::kListenerCheckFailed;
    struct Case {
        const char* name;
        std::string databaseURL;
        std::string listenURL;
        bool hears;
    };
    for (const Case& c :
         {Case{"direct", db->plainURL(), "", true}, Case{"through the transaction pool", pooled, "", false},
          Case{"pooled, listening directly", pooled, db->plainURL(), true}}) {
        SCOPED_TRACE(c.name);
        testing::LogCapture caseLogs;
        const auto lines = [&](const std::string& msg) {
            long n = 0;
            for (const auto& m : caseLogs.messages()) n += m == msg;
            return n;
        };
        db::DBConnectionManager manager({}, c.databaseURL, caseLogs.logger());
        ASSERT_TRUE(manager.connect());
        const Dispatcher dispatcher(caseLogs.logger(), {c.databaseURL, "middleware", "http://127.0.0.1:1/fhir/",
                                                        "http://127.0.0.1:1/pacs", "0", c.listenURL});
        WorkTables workTables = dispatcher.workTables(manager, Context());
        auto [ctx, stop] = Context().withCancel();
        const Notifier notifier(dispatcher);
        std::jthread keeper([&, ctx = ctx] { notifier.keepListening(ctx, manager, workTables); });

        const std::string heard = tavrin::logline::kListenerCheckPassed;
        ASSERT_TRUE(eventually([&] { return lines(heard) + lines(warning) > 0; }, 10s));
        // A row notified now reaches the notifier only where the test said so.
        sql("NOTIFY \"examOrder\", '987654'");
        EXPECT_EQ(eventually([&] { return lines(tavrin::logline::kNotificationReceived) > 0; }, c.hears ? 10s : 1s),
                  c.hears);
        EXPECT_EQ(lines(warning), c.hears ? 0 : 1);
        EXPECT_EQ(lines(heard), c.hears ? 1 : 0);
        EXPECT_EQ(dispatcher.metrics().listenerHears().value(), c.hears ? 1 : 0);

        stop.request_stop();
        keeper.join();
        manager.close();
        EXPECT_EQ(dispatcher.metrics().listenerHears().value(), 0) << "nobody listens any more";
    }
}

}  // namespace
}  // namespace tavrin::dispatcher
