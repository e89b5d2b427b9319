/*
 * Sets environment variables, calls readListenerLimits and checks either the limits it returns or
 * the error it gives. The environment is shared by the whole process, so the fixture unsets the
 * four variables before and after a test. That way neither the shell that starts the tests nor an
 * earlier test can change the result.
 */
#include "common/http/listener_limits.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNames[] = {"HTTP_HEAD_TIMEOUT", "HTTP_BODY_TIMEOUT", "HTTP_IDLE_TIMEOUT",
                                  "HTTP_MAX_CONNECTIONS"};

class ListenerLimitsSettings : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name : kNames) ::unsetenv(name);
    }
};

TEST_F(ListenerLimitsSettings, DefaultsAndValues) {
    auto defaults = readListenerLimits();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->headTimeout, 10s);
    EXPECT_EQ(defaults->bodyTimeout, 30s);
    EXPECT_EQ(defaults->idleTimeout, 60s);
    EXPECT_EQ(defaults->maxConnections, 10000u);

    ::setenv("HTTP_HEAD_TIMEOUT", "2s", 1);
    ::setenv("HTTP_BODY_TIMEOUT", "500ms", 1);
    ::setenv("HTTP_IDLE_TIMEOUT", " 90 ", 1);
    ::setenv("HTTP_MAX_CONNECTIONS", "7", 1);
    // " 90 " has blanks around it and no unit, and is read as 90 seconds; "500ms" shows that a
    // unit can go below a second.
    auto set = readListenerLimits();
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->headTimeout, 2s);
    EXPECT_EQ(set->bodyTimeout, 500ms);
    EXPECT_EQ(set->idleTimeout, 90s);
    EXPECT_EQ(set->maxConnections, 7u);
}

TEST_F(ListenerLimitsSettings, UnreadableValuesAreRefusedWithTheirName) {
    const std::pair<const char*, const char*> refused[] = {
        {"HTTP_HEAD_TIMEOUT", "0"},    {"HTTP_BODY_TIMEOUT", "soon"},  {"HTTP_IDLE_TIMEOUT", "-1m"},
        {"HTTP_MAX_CONNECTIONS", "0"}, {"HTTP_MAX_CONNECTIONS", "-3"}, {"HTTP_MAX_CONNECTIONS", "many"},
    };
    for (const auto& [name, value] : refused) {
        // A row must start without the value of the row before: if HTTP_HEAD_TIMEOUT=0 were still
        // set, the next read could fail on that name instead of HTTP_BODY_TIMEOUT.
        clear();
        ::setenv(name, value, 1);
        auto limits = readListenerLimits();
        ASSERT_FALSE(limits) << name << "=" << value;
        EXPECT_NE(limits.error().message().find(name), std::string::npos) << limits.error().message();
    }
}

}  // namespace
}  // namespace tavrin::http
