// tavrinmiddle started as a service manager starts it: with a notification
// socket and a keep-alive interval in its environment.

#include <csignal>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(ServiceManager, ReadyOnceBothListenersAnswerThenKeepAlivesUntilTheStop) {
    testing::NotifySocket socket;
    const unsigned short apiPort = testing::freePort();
    const unsigned short healthPort = testing::freePort();
    auto env = testing::standardEnv(apiPort);
    env["HEALTH_SERVER_PORT"] = std::to_string(healthPort);
    env["NOTIFY_SOCKET"] = socket.path();
    env["WATCHDOG_USEC"] = "1000000";  // keep-alives every half second
    testing::RunningProgram program(TAVRINMIDDLE_BIN, env);

    // The database points at nothing: the dispatcher's paths keep retrying,
    // which is no reason to hold back readiness or keep-alives.
    std::string first;
    while (auto got = socket.receive(10s)) {
        first = *got;
        if (first != "WATCHDOG=1") break;
    }
    ASSERT_EQ(first, "READY=1") << program.process->stdoutText();
    // Ready means listening: both ports answer at once, without waiting.
    EXPECT_TRUE(testing::request(apiPort, "GET", "/health"));
    const auto health = testing::request(healthPort, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(socket.receive(2s), "WATCHDOG=1");

    program.process->signal(SIGTERM);
    EXPECT_TRUE(socket.waitFor("STOPPING=1", 5s));
    EXPECT_EQ(program.process->waitExit(15s), 0);
}

}  // namespace
}  // namespace tavrin
