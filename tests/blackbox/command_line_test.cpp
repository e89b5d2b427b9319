// What each program answers on its command line before it starts anything:
// run in an empty folder (no config.env), so an answer that needed a setting,
// or a program that started instead of answering, shows.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "custom/version.hpp"
#include "standard/version.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer {
    int exit = -1;
    std::string out;
    std::string err;
};

Answer run(const std::string& program, const std::vector<std::string>& args) {
    testing::TempDir dir;
    testing::ChildProcess process(program, dir.path(), {}, args);
    Answer answer;
    answer.exit = process.waitExit(20s).value_or(-1);
    if (answer.exit == -1) process.kill();
    answer.out = process.stdoutText();
    answer.err = process.stderrText();
    return answer;
}

struct Binary {
    const char* bin;
    std::string name;
    std::string version;
    bool service;
};

const std::vector<Binary>& programs() {
    static const std::vector<Binary> all{
        {TAVRINMIDDLE_BIN, "tavrinmiddle", std::string(kStandardVersion), true},
        {TAVRINMIDDLE_CUSTOM_BIN, "tavrinmiddle-custom", std::string(custom::kCustomVersion), true},
        // The operators' command carries the package's version, the gateway's.
        {TAVRINMIDDLE_ADMIN_BIN, "tavrinmiddle-admin", std::string(kStandardVersion), false},
    };
    return all;
}

TEST(CommandLine, HelpAndVersionAreAnsweredWithoutAConfigurationAndWithoutStarting) {
    for (const Binary& program : programs()) {
        SCOPED_TRACE(program.name);
        const Answer version = run(program.bin, {"--version"});
        EXPECT_EQ(version.exit, 0);
        EXPECT_EQ(version.out, program.name + " " + program.version + "\n");
        EXPECT_EQ(version.err, "");

        const Answer help = run(program.bin, {"--help"});
        EXPECT_EQ(help.exit, 0);
        EXPECT_THAT(help.out, StartsWith("usage: " + program.name));
        EXPECT_THAT(help.out, HasSubstr("--version"));
        EXPECT_EQ(help.err, "");
    }
}

TEST(CommandLine, AServiceRefusesAnyOtherArgumentInsteadOfStarting) {
    for (const Binary& program : programs()) {
        if (!program.service) continue;
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--cofnig=/etc/x"}, {"start"}, {"--version", "--verbose"}}) {
            SCOPED_TRACE(program.name + " " + args.front());
            const Answer answer = run(program.bin, args);
            EXPECT_EQ(answer.exit, 2);
            EXPECT_THAT(answer.err, HasSubstr("unexpected argument"));
            EXPECT_THAT(answer.err, HasSubstr("usage: " + program.name));
            // Not one log line: it never began to start.
            EXPECT_EQ(answer.out, "");
        }
    }
}

}  // namespace
}  // namespace tavrin
