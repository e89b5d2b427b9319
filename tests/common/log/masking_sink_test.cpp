#include "common/log/masking_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace tavrin::log {
namespace {

// The lines a sink receives.
struct Recorder final : Sink {
    void write(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

text::SecretSet secretsOf(std::initializer_list<std::string_view> secrets) {
    text::SecretSet set;
    for (const std::string_view s : secrets) set.add(s);
    return set;
}

// Each line that reaches the inner sink is still one JSON object, with every
// secret masked wherever it stood: in a value, escaped in a value, in a key,
// as a number.
TEST(MaskingSink, MasksSecretsAndKeepsEachLineJSON) {
    auto recorder = std::make_shared<Recorder>();
    const Logger logger(maskingSink(recorder, secretsOf({"hunter2", "p\"w\\d", "4242"})), Level::Info);
    logger.info("ℹ️ connecting", "url", "postgresql://u:hunter2@db/m", "error", "auth p\"w\\d refused", "hunter2", 1,
                "port", 4242, "plain", "nothing");

    ASSERT_EQ(recorder->lines.size(), 1u);
    const std::string& line = recorder->lines[0];
    for (const char* secret : {"hunter2", "p\\\"w\\\\d", "4242"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    ASSERT_TRUE(line.ends_with("}\n"));
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["url"], "postgresql://u:****@db/m");
    EXPECT_EQ(parsed["error"], "auth **** refused");
    EXPECT_EQ(parsed["****"], 1);
    EXPECT_EQ(parsed["port"], "****");
    EXPECT_EQ(parsed["plain"], "nothing");

    // Nothing to mask: the line passes as it is, and an empty set adds no sink.
    logger.info("ℹ️ plain");
    EXPECT_EQ(nlohmann::json::parse(recorder->lines[1])["msg"], "ℹ️ plain");
    EXPECT_EQ(maskingSink(recorder, text::SecretSet()), recorder);
}

// A secret made of JSON's own punctuation cannot be masked inside the
// strings alone; it is masked in the raw line all the same.
TEST(MaskingSink, ASecretOfJSONPunctuationIsMaskedInTheRawLine) {
    const std::string line = R"({"a":"x","b":"y"})"
                             "\n";
    const std::string masked = maskJSONLine(line, secretsOf({"\",\""}));
    EXPECT_EQ(masked.find("\",\""), std::string::npos) << masked;
}

// Lines an event-loop thread gathers still go out through the masking sink
// to the descriptor, masked, in order, when the gathering is flushed.
TEST(MaskingSink, GatheredLinesAreMaskedAndFlushedTogether) {
    const testing::TempDir dir;
    const auto path = dir.path() / "out.log";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const Logger logger(maskingSink(descriptorSink(file), secretsOf({"hunter2"})), Level::Info);
    {
        int arranged = 0;
        const LineGathering gathering([&] { ++arranged; });
        logger.info("first hunter2");
        logger.info("second");
        EXPECT_EQ(arranged, 1);
        EXPECT_EQ(testing::readFile(path), "") << "gathered, not written yet";
        flushGatheredLines();
    }
    ::close(file);
    std::vector<std::string> messages;
    std::istringstream lines(testing::readFile(path));
    for (std::string line; std::getline(lines, line);) messages.push_back(nlohmann::json::parse(line)["msg"]);
    EXPECT_EQ(messages, (std::vector<std::string>{"first ****", "second"}));
}

}  // namespace
}  // namespace tavrin::log
