/*
 * Checks how settings files in dotenv form are read, in two layers. The parser tests hand text and
 * a made-up environment to parseDotenv and compare the resulting entries or the exact error
 * message, so they touch no files. The loadEnv tests write a real file to a temporary folder, load
 * it and look at the variables of the test process itself. Because those variables outlive a test,
 * the fixture clears its own names before and after each one.
 */
#include "common/config/dotenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace tavrin {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The wanted entries are a vector, so their order counts too. A name that is assigned twice
// appears once, at its first position with its last value.
struct DialectCase {
    const char* name;
    std::string content;
    Entries want;
};

// The environment seen by references in these cases.
std::optional<std::string> fakeEnv(std::string_view name) {
    // EMPTY is set but empty and NONE is not set at all; a reference to either expands to nothing.
    // The transparent std::less<> lets find take the string_view without building a string.
    static const std::map<std::string, std::string, std::less<>> env{{"E", "env"}, {"EMPTY", ""}};
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
}

TEST(ParseDotenv, Dialect) {
    // A reference takes its value from the environment first, then from earlier lines, and is
    // otherwise empty. With E=file in the text and E=env outside, A=$E gives "env" while the entry
    // for E stays "file". With A=file, "$A-${A}x-$NONE-${EMPTY}." becomes "file-filex--.". The
    // braces are needed before the x, which would otherwise belong to the name.
    const DialectCase cases[] = {
        {"separators and export",
         "A=1\nB = 2\nC: 3\nexport D=4\n\texport\tF :\t6",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"F", "6"}}},
        {"export as a name", "export=1\nexport = 2", {{"export", "2"}}},
        {"comments and blank lines",
         "# c\n\n   # indented\nA=x # trailing\nB=x#y\nC= #only a comment\nD=\n",
         {{"A", "x"}, {"B", "x#y"}, {"C", ""}, {"D", ""}}},
        {"unquoted value keeps inner spaces and quotes", "A=  a b 'c\"  \t", {{"A", "a b 'c\""}}},
        {"single quotes are literal", "A='$E ${E} \\n \" # x'", {{"A", "$E ${E} \\n \" # x"}}},
        {"double-quote escapes", R"(A="a\nb\r\tc \"q\" \\ \$E \d")", {{"A", "a\nb\r\tc \"q\" \\ $E \\d"}}},
        {"quoted values may span lines",
         "A=\"l1\nl2\"\nB='x\n# y'\nC=3",
         {{"A", "l1\nl2"}, {"B", "x\n# y"}, {"C", "3"}}},
        {"comment after closing quote", "A=\"x # y\"  # c\nB='y'#c\nC=\"\"", {{"A", "x # y"}, {"B", "y"}, {"C", ""}}},
        {"environment wins over earlier lines", "E=file\nA=$E", {{"E", "file"}, {"A", "env"}}},
        {"references in unquoted and double-quoted values",
         "A=file\nB=$A-${A}x-$NONE-${EMPTY}.\nC=\"<$A>\"\nD=$EMPTY",
         {{"A", "file"}, {"B", "file-filex--."}, {"C", "<file>"}, {"D", ""}}},
        {"bare reference stops at a dot",
         "A.B=1\nH=host\nC=${A.B}:$H.example:$A",
         {{"A.B", "1"}, {"H", "host"}, {"C", "1:host.example:"}}},
        {"dollar without a name stays literal",
         "A=cost $5 $ {x} $-$\nB=\"$\"",
         {{"A", "cost $5 $ {x} $-$"}, {"B", "$"}}},
        {"later duplicates replace earlier ones", "A=1\nB=$A\nA=2\nC=$A", {{"A", "2"}, {"B", "1"}, {"C", "2"}}},
        {"CRLF line ends and byte-order mark",
         "\xEF\xBB\xBF"
         "A=1\r\nB='2'\r\nC=\"3\"\r\n",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // References are looked up through the function passed in, so the variables of the machine
        // running the test cannot change a result.
        auto got = parseDotenv(c.content, fakeEnv);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(ParseDotenv, MalformedInputNamesTheLine) {
    const struct {
        std::string content;
        std::string want;
    } cases[] = {
        {"A=1\nB\n", "config.env:2: expected \"=\" or \":\" after the variable name"},
        {"A B=1", "config.env:1: expected \"=\" or \":\" after the variable name"},
        {"X_KEY=\nWrappedKey0123\n", "config.env:2: expected \"=\" or \":\" after the variable name"},
        {"1A=x", "config.env:1: expected a variable name"},
        {"# ok\n=x", "config.env:2: expected a variable name"},
        {"A=1\n\nC=\"abc\nD=2\n", "config.env:3: unterminated double-quoted value"},
        {"A=\"abc\\\"", "config.env:1: unterminated double-quoted value"},
        {"A='abc", "config.env:1: unterminated single-quoted value"},
        {"A=\"x\" y", "config.env:1: unexpected text after closing quote"},
        {"A='x\ny'z", "config.env:2: unexpected text after closing quote"},
        // A value may be a password: errors name its variable, never quote it.
        {"X_KEY=s3cr3t${B", "config.env:1: unterminated variable reference in the value of \"X_KEY\""},
        {"X_KEY=\"s3cr3t${B\"", "config.env:1: unterminated variable reference in the value of \"X_KEY\""},
        {"X_KEY=s3cr3t${B C}", "config.env:1: invalid variable reference in the value of \"X_KEY\""},
        {"A=${}", "config.env:1: invalid variable reference in the value of \"A\""},
        {std::string("A=1\nB=x\0y", 9), "config.env:2: NUL byte in file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto got = parseDotenv(c.content, fakeEnv);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.want);
    }
}

// loadEnv against real files and the real process environment.
class LoadEnvTest : public ::testing::Test {
protected:
    // Clears the names first, so that a value from the shell that started the tests cannot decide
    // a result.
    void SetUp() override {
        char tmpl[] = "/tmp/dotenv_test.XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* name : kNames) ::unsetenv(name);
    }
    void TearDown() override {
        // loadEnv changes the environment of the whole process, so what one test loaded would
        // otherwise be seen by the next.
        for (const char* name : kNames) ::unsetenv(name);
        std::filesystem::remove_all(dir_);
    }
    std::string write(const std::string& content) {
        const std::string path = (dir_ / "config.env").string();
        // The stream is a temporary that closes at the end of the statement, so the content is in
        // the file before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Tells an unset variable from an empty one, which matters because an empty value still counts
    // as set.
    static std::optional<std::string> env(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    // A test that loads another name must add it here, or its value stays behind for later tests.
    static constexpr const char* kNames[] = {"TDOTENV_WIN", "TDOTENV_EMPTY", "TDOTENV_NEW", "TDOTENV_REF"};
    std::filesystem::path dir_;
};

TEST_F(LoadEnvTest, FillsOnlyNamesTheEnvironmentLacks) {
    ::setenv("TDOTENV_WIN", "env", 1);
    ::setenv("TDOTENV_EMPTY", "", 1);
    // The last line refers to one name from each source. TDOTENV_WIN comes from the environment
    // and TDOTENV_NEW from the line above, which gives "env+new value".
    const std::string path = write(
        "TDOTENV_WIN=file\n"
        "TDOTENV_EMPTY=file\n"
        "TDOTENV_NEW='new value'\n"
        "TDOTENV_REF=${TDOTENV_WIN}+$TDOTENV_NEW\n");

    auto got = loadEnv(path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(env("TDOTENV_WIN"), "env");
    EXPECT_EQ(env("TDOTENV_EMPTY"), "");
    EXPECT_EQ(env("TDOTENV_NEW"), "new value");
    EXPECT_EQ(env("TDOTENV_REF"), "env+new value");
}

TEST_F(LoadEnvTest, EmptyFileIsFine) {
    auto got = loadEnv(write(""));
    EXPECT_TRUE(got.has_value()) << got.error().message();
}

TEST_F(LoadEnvTest, MalformedFileSetsNothing) {
    // The first line is valid on its own. It must still not be set, so the whole file has to be
    // parsed before the environment is touched.
    const std::string path = write("TDOTENV_NEW=1\nTDOTENV_REF=\"open\n");
    auto got = loadEnv(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), path + ":2: unterminated double-quoted value");
    EXPECT_EQ(env("TDOTENV_NEW"), std::nullopt);
}

TEST_F(LoadEnvTest, UnreadableFileIsAnError) {
    // Nothing has been written in this test, so the folder exists but the file does not.
    const std::string missing = (dir_ / "config.env").string();
    auto got = loadEnv(missing);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "open " + missing + ": No such file or directory");

    // A folder can be opened for reading but not read, so the error names the later step: "read"
    // here, "open" for the missing file.
    got = loadEnv(dir_.string());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "read " + dir_.string() + ": Is a directory");
}

TEST_F(LoadEnvTest, DefaultPathIsConfigEnvInTheWorkingDirectory) {
    write("TDOTENV_NEW=here\n");
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, because a failing ASSERT returns at once and would leave later tests in a folder
    // that TearDown deletes.
    std::filesystem::current_path(dir_);
    auto got = loadEnv();
    std::filesystem::current_path(previous);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(env("TDOTENV_NEW"), "here");
}

}  // namespace
}  // namespace tavrin
