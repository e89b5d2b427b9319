#include "common/config/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tavrin {
namespace {

constexpr const char* kKey = "TENV_TEST_VALUE";

class EnvTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(kKey); }
    void TearDown() override { ::unsetenv(kKey); }
};

TEST_F(EnvTest, RequiredEnvTrimsUnicodeSpaceAndReportsBlankAsMissing) {
    std::vector<std::string> missing{"EARLIER"};

    ::setenv(kKey, "\u00a0\t value \u3000\n", 1);
    EXPECT_EQ(requiredEnv(kKey, missing), "value");
    EXPECT_EQ(missing, std::vector<std::string>{"EARLIER"});

    ::setenv(kKey, " \u2003 ", 1);
    EXPECT_EQ(requiredEnv(kKey, missing), "");
    ::unsetenv(kKey);
    EXPECT_EQ(requiredEnv(kKey, missing), "");
    EXPECT_EQ(missing, (std::vector<std::string>{"EARLIER", kKey, kKey}));
}

TEST_F(EnvTest, OptionalEnvFallsBackWhenUnsetOrBlank) {
    EXPECT_EQ(optionalEnv(kKey, "dflt"), "dflt");
    ::setenv(kKey, "   ", 1);
    EXPECT_EQ(optionalEnv(kKey, "dflt"), "dflt");
    ::setenv(kKey, " 9000 ", 1);
    EXPECT_EQ(optionalEnv(kKey, "dflt"), "9000");
}

TEST_F(EnvTest, ParseListEnv) {
    const struct {
        const char* value;  // nullptr: unset
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, {}},
        {" \u00a0", {}},
        {"CT", {"CT"}},
        {",,\u3000mr\u3000, Ct ,MR", {"mr", "Ct", "MR"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv(kKey, c.value, 1);
        else
            ::unsetenv(kKey);
        EXPECT_EQ(parseListEnv(kKey), c.want);
    }
}

}  // namespace
}  // namespace tavrin
