#include "standard/dispatcher/notifier.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/standard/dispatcher/work_table_fixture.hpp"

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
    const Dispatcher dispatcher(logs.logger(),
                                {db->url(), "middleware", "http://127.0.0.1:1/fhir/", "http://127.0.0.1:1/pacs", "0"});
    WorkTables workTables = dispatcher.workTables(manager, Context());

    auto [ctx, stop] = Context().withCancel();
    const Notifier notifier(dispatcher);
    std::jthread keeper([&, ctx = ctx] { notifier.keepListening(ctx, manager, workTables); });
    ASSERT_TRUE(eventually([&] { return count("ℹ️ Listening on channel") == 2; }));

    manager.triggerReconnect();
    ASSERT_TRUE(eventually([&] { return count("ℹ️ ✔️ database reconnection successful") == 1; }));
    EXPECT_EQ(count("ℹ️ database connection replaced, restarting listener"), 1);
    ASSERT_TRUE(eventually([&] { return count("ℹ️ Listening on channel") == 4; }));
    EXPECT_TRUE(linesWith("❌ notification listener failed").empty());

    // The new run hears notifications (here a row id that does not exist).
    sql("NOTIFY \"examOrder\", '987654'");
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : linesWith("ℹ️ Got notification")) {
            if (line.value("id", "") == "987654") return true;
        }
        return false;
    }));

    stop.request_stop();
    keeper.join();
    manager.close();
}

}  // namespace
}  // namespace tavrin::dispatcher
