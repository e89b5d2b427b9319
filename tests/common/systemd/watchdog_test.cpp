#include "common/systemd/watchdog.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_lines.hpp"
#include "common/systemd/notify.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/notify_socket.hpp"

namespace tavrin::systemd {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::NotifySocket;

// Sets the service manager's variables for one test and clears them after.
struct ManagerEnv {
    explicit ManagerEnv(const std::string& socket, const char* watchdogUsec = nullptr,
                        const char* watchdogPID = nullptr) {
        ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        if (watchdogUsec) ::setenv("WATCHDOG_USEC", watchdogUsec, 1);
        if (watchdogPID) ::setenv("WATCHDOG_PID", watchdogPID, 1);
    }
    ~ManagerEnv() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }
};

// Beats `heartbeat` every 20 ms until told to stop.
struct BeatingLoop {
    explicit BeatingLoop(Heartbeat heartbeat)
        : thread([heartbeat](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  heartbeat.beat();
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    std::jthread thread;
};

TEST(SystemdNotify, MessagesReachTheSocketOnlyWhenOneIsNamed) {
    NotifySocket socket;
    EXPECT_FALSE(notify("READY=1"));  // no NOTIFY_SOCKET: nothing sent, nothing fails
    const ManagerEnv env(socket.path());
    EXPECT_TRUE(notify("STOPPING=1"));
    EXPECT_EQ(socket.receive(1s), "STOPPING=1");
}

TEST(SystemdNotify, WatchdogTimeoutHonoursTheProcessItNames) {
    NotifySocket socket;
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* name;
        const char* usec;
        const char* pid;
        std::optional<std::chrono::microseconds> expected;
    };
    const Case cases[] = {
        {"no interval", nullptr, nullptr, std::nullopt},
        {"interval for any process", "30000000", nullptr, 30s},
        {"interval for this process", "2000000", self.c_str(), 2s},
        {"interval for another process", "2000000", "1", std::nullopt},
        {"malformed interval", "soon", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ManagerEnv env(socket.path(), c.usec, c.pid);
        EXPECT_EQ(watchdogTimeout(), c.expected);
    }
}

TEST(SystemdNotify, ReadinessIsSentOnceWhenTheLastPartReports) {
    int sent = 0;
    Readiness readiness(3, [&sent] { ++sent; });
    readiness.partReady();
    readiness.partReady();
    EXPECT_FALSE(readiness.ready());
    EXPECT_EQ(sent, 0);
    readiness.partReady();
    readiness.partReady();  // a part reporting twice changes nothing
    EXPECT_TRUE(readiness.ready());
    EXPECT_EQ(sent, 1);
}

TEST(Watchdog, WithoutAnIntervalEverythingIsInert) {
    LogCapture log;
    int sent = 0;
    Watchdog watchdog(log.logger(), std::nullopt, [&sent] { ++sent; });
    const Heartbeat heartbeat = watchdog.heartbeat("loop");
    EXPECT_FALSE(watchdog.enabled());
    EXPECT_FALSE(heartbeat);
    watchdog.start();
    heartbeat.beat();
    EXPECT_TRUE(heartbeat.sleepFor(Context(), 10ms));
    auto [ctx, cancel] = Context().withCancel();
    cancel.request_stop();
    EXPECT_FALSE(heartbeat.sleepFor(ctx, 1h));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent, 0);
}

// The service manager's socket and interval, as a service started under it sees them.
TEST(Watchdog, KeepAlivesFlowWhileEveryLoopBeatsAndStopWhileOneStalls) {
    NotifySocket socket;
    const ManagerEnv env(socket.path(), "200000");  // keep-alives every 100 ms
    LogCapture log;
    Watchdog watchdog(log.logger());
    ASSERT_TRUE(watchdog.enabled());
    auto steady = std::make_unique<BeatingLoop>(watchdog.heartbeat("steady"));
    auto flaky = std::make_unique<BeatingLoop>(watchdog.heartbeat("flaky"));
    watchdog.start();

    for (int i = 0; i < 3; ++i) EXPECT_EQ(socket.receive(1s), "WATCHDOG=1");

    // The flaky loop stops turning: within its limit (the interval) and one
    // tick the keep-alives stop, and the stall is logged once.
    flaky.reset();
    std::this_thread::sleep_for(400ms);
    socket.drain();
    EXPECT_EQ(socket.receive(600ms), std::nullopt);
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), tavrin::logline::kWatchdogLoopStalled), 1);
    EXPECT_EQ(log.lines().back()["loop"], "flaky");
}

TEST(Watchdog, AStalledLoopThatBeatsAgainResumesTheKeepAlives) {
    NotifySocket socket;
    LogCapture log;
    Watchdog watchdog(log.logger(), 200ms, [] { notify("WATCHDOG=1"); });
    const ManagerEnv env(socket.path());
    const Heartbeat loop = watchdog.heartbeat("loop");
    watchdog.start();
    EXPECT_EQ(socket.receive(1s), "WATCHDOG=1");

    std::this_thread::sleep_for(400ms);  // silent for longer than the interval
    socket.drain();
    EXPECT_EQ(socket.receive(300ms), std::nullopt);

    const BeatingLoop again(loop);
    EXPECT_TRUE(socket.waitFor("WATCHDOG=1", 1s));
    EXPECT_EQ(log.messages().back(), tavrin::logline::kWatchdogLoopsAlive);
}

TEST(Watchdog, LongerStallLimitsAndSleepsThatBeatKeepALoopAlive) {
    NotifySocket socket;
    LogCapture log;
    Watchdog watchdog(log.logger(), 200ms, [] { notify("WATCHDOG=1"); });
    const ManagerEnv env(socket.path());
    // Busy for 600 ms in one turn, within its own limit.
    const Heartbeat slow = watchdog.heartbeat("slow row", 2s);
    // Waits for 600 ms in one sleep, which beats in slices.
    const Heartbeat sleeper = watchdog.heartbeat("waiting for a tick");
    std::jthread waiting([&sleeper] { EXPECT_TRUE(sleeper.sleepFor(Context(), 1500ms)); });
    watchdog.start();
    int keepAlives = 0;
    const auto until = std::chrono::steady_clock::now() + 1200ms;
    while (std::chrono::steady_clock::now() < until) {
        if (auto got = socket.receive(100ms)) keepAlives += *got == "WATCHDOG=1";
    }
    EXPECT_GE(keepAlives, 8);  // 1.2 s of ticks every 100 ms, none withheld
    EXPECT_TRUE(log.messages().empty());
}

TEST(Watchdog, ProbedAndRetiredHeartbeatsAndTheStop) {
    NotifySocket socket;
    LogCapture log;
    std::atomic<int> sent = 0;
    Watchdog watchdog(log.logger(), 200ms, [&sent] { ++sent; });
    const ManagerEnv env(socket.path());
    // A listener's loops answer each probe: no other beat is needed.
    const Heartbeat listener = watchdog.heartbeat("listener");
    auto probing = listener.probeWith([listener] { listener.beat(); });
    // A listener that failed and was given up.
    watchdog.heartbeat("failed listener").retire();
    watchdog.start();
    std::this_thread::sleep_for(600ms);
    EXPECT_GE(sent.load(), 4);
    EXPECT_TRUE(log.messages().empty());

    // Once the probe ends, the listener's heartbeat falls silent.
    probing.reset();
    std::this_thread::sleep_for(500ms);
    const int before = sent.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sent.load(), before);
    EXPECT_EQ(log.lines().back()["loop"], "listener");

    watchdog.stop();  // the stop of the service: nothing more is sent or logged
    const auto lines = log.messages().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.messages().size(), lines);
}

}  // namespace
}  // namespace tavrin::systemd
