/*
 * Checks the log lines themselves: member order, value encoding, level filter and time text, then
 * how lines behave when several are built or written at once. Most tests log through a LogCapture
 * and compare the raw line after its time member. The threaded ones write payloads that name their
 * thread, then parse the output and count lines per thread. The descriptor tests use real files
 * and a pipe, since blocking, locking and gathering show only there.
 */
#include "common/log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/local_zone.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::log {
namespace {

using testing::LogCapture;

// Everything after the "time" member, which changes from run to run.
std::string afterTime(const std::string& line) {
    // Relies on time being the first member and level the second. If level is missing, find gives
    // npos, npos + 1 wraps to 0, and the whole line comes back behind an extra brace, so the
    // comparison fails instead of throwing.
    const auto level = line.find(",\"level\"");
    return "{" + line.substr(level + 1);
}

TEST(Logger, WritesMembersInOrderWithBoundThenCallAttributes) {
    LogCapture capture;
    const Logger child = capture.logger().with("customer", "rsx", "type", "torvalen_order");
    child.info("ℹ️ ✔️ done", "id", 42, "status", "ok");

    const auto raw = capture.rawLines();
    // A fatal check, since raw[0] would be read out of range if no line had arrived.
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_TRUE(raw[0].starts_with("{\"time\":\"")) << raw[0];
    EXPECT_EQ(afterTime(raw[0]),
              R"({"level":"INFO","msg":"ℹ️ ✔️ done","customer":"rsx","type":"torvalen_order","id":42,"status":"ok"})");
}

TEST(Logger, ChildLoggersStackTheirAttributesAndLeaveTheParentAlone) {
    LogCapture capture;
    const Logger parent = capture.logger();
    // Two steps, so that the second with() has to carry on what the first one bound; the parent's
    // own line below must show neither attribute.
    const Logger grandchild = parent.with("a", 1).with("b", 2);
    grandchild.warn("⚠️ x");
    parent.error("❌ y");
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(afterTime(raw[0]), R"({"level":"WARN","msg":"⚠️ x","a":1,"b":2})");
    EXPECT_EQ(afterTime(raw[1]), R"({"level":"ERROR","msg":"❌ y"})");
}

struct Record {
    int field = 7;
};
// Found by argument-dependent lookup, so it has to stay in the same namespace as Record.
void to_json(nlohmann::json& j, const Record& r) { j = {{"field", r.field}}; }

TEST(Logger, WritesEachValueKind) {
    LogCapture capture;
    const std::optional<std::string> absent;
    const std::optional<int> present = 5;
    // 1710000000 is 2024-03-09T16:00:00Z, which at +07:00 reads 23:00:00. The 120 ns are
    // .000000120, written as .00000012 once the trailing zero is trimmed.
    const ZonedTime when{SysNanos{std::chrono::seconds(1710000000)} + std::chrono::nanoseconds(120),
                         std::chrono::hours(7)};
    capture.logger().debug("⚙️ kinds", "text", std::string("a\"b\\c\n"), "int", -3, "uint", 18446744073709551615ull,
                           "float", 1.5, "whole_float", 2.0, "bool", true, "duration", std::chrono::milliseconds(1500),
                           "time", when, "error", Error("boom: inner"), "absent", absent, "present", present, "null",
                           nullptr, "list", std::vector<int>{1, 2}, "map",
                           std::map<std::string, int>{{"b", 2}, {"a", 1}}, "record", Record{}, "json",
                           nlohmann::json::parse(R"({"z":null})"));
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 1u);
    // Durations come out as whole nanoseconds, so 1500 ms is 1500000000. An empty optional and
    // nullptr both give null, and the map is in key order because std::map iterates that way.
    EXPECT_EQ(afterTime(raw[0]),
              R"({"level":"DEBUG","msg":"⚙️ kinds","text":"a\"b\\c\n","int":-3,"uint":18446744073709551615,)"
              R"("float":1.5,"whole_float":2,"bool":true,"duration":1500000000,)"
              R"("time":"2024-03-09T23:00:00.00000012+07:00","error":"boom: inner","absent":null,"present":5,)"
              R"("null":null,"list":[1,2],"map":{"a":1,"b":2},"record":{"field":7},"json":{"z":null}})");
}

TEST(Logger, ReplacesInvalidUtf8EverywhereAndKeepsTheLineValid) {
    LogCapture capture;
    // 0xff can't occur in UTF-8, and 0xc3 opens a two-byte sequence that `(` does not continue.
    // Each bad byte becomes one U+FFFD and the bracket survives.
    const std::string bad = "ok\xff\xc3(";
    // The same bytes go in as a bound key, a bound value, the message, a call value and a string
    // inside a JSON value.
    capture.logger().with(bad, bad).error(bad, "key", bad, "json", nlohmann::json(bad), "control",
                                          std::string("\x01", 1));
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 1u);
    const auto parsed = nlohmann::json::parse(raw[0]);  // throws on a broken line
    EXPECT_EQ(parsed["msg"], "ok\uFFFD\uFFFD(");
    EXPECT_EQ(parsed["key"], "ok\uFFFD\uFFFD(");
    EXPECT_EQ(parsed["ok\uFFFD\uFFFD("], "ok\uFFFD\uFFFD(");
    EXPECT_EQ(parsed["json"], "ok\uFFFD\uFFFD(");
    // Looked for in the raw text, since parsing would undo the escape.
    EXPECT_NE(raw[0].find(R"("control":"\u0001")"), std::string::npos);
}

TEST(Logger, DropsLinesBelowItsMinimumLevel) {
    // The minimum itself passes: with Warn set, the warn line is kept.
    LogCapture capture(Level::Warn);
    capture.logger().debug("d");
    capture.logger().info("i");
    capture.logger().warn("w");
    capture.logger().error("e");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"w", "e"}));
}

// The offset is looked up once a second per thread; a line written just after
// the zone changed still shows the new zone.
TEST(Logger, TimeIsLocalRfc3339WithTrimmedFraction) {
    const testing::ScopedLocalZone utc("UTC0");
    LogCapture capture;
    capture.logger().info("x");
    {
        // POSIX zone strings count the offset westward, so -5:30 means 05:30 ahead of UTC and the
        // line must end in +05:30.
        const testing::ScopedLocalZone india("<+0530>-5:30");
        capture.logger().info("y");
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string utcTime = lines[0]["time"];
    const std::string indiaTime = lines[1]["time"];
    // A fraction has one to nine digits and can't end in 0; when it is zero, the dot goes too.
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?)";
    EXPECT_TRUE(std::regex_match(utcTime, std::regex(stamp + "Z"))) << utcTime;
    EXPECT_TRUE(std::regex_match(indiaTime, std::regex(stamp + R"(\+05:30)"))) << indiaTime;
}

TEST(Logger, TimeValuesAreWrittenAsTheirRfc3339Text) {
    const SysNanos base{std::chrono::seconds(1709973000)};
    // The base is 2024-03-09T08:30:00Z. The values cover no fraction, the smallest and largest
    // ones, a fraction of one digit, offsets on both sides of UTC, and the last nanosecond before
    // 1970, where a negative count must round down to 23:59:59 and not toward zero.
    const ZonedTime values[] = {
        {base, std::chrono::seconds(0)},
        {base + std::chrono::nanoseconds(1), std::chrono::hours(7)},
        {base + std::chrono::nanoseconds(999'999'999), -std::chrono::minutes(210)},
        {base + std::chrono::nanoseconds(100'000'000), std::chrono::seconds(0)},
        {SysNanos{std::chrono::nanoseconds(-1)}, std::chrono::seconds(0)},
    };
    LogCapture capture;
    for (const ZonedTime& t : values) capture.logger().info("t", "at", t);
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), std::size(values));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The expected text comes from formatRFC3339Nano, so this checks that the logger and that
        // function agree, not the format itself.
        EXPECT_EQ(afterTime(raw[i]), R"({"level":"INFO","msg":"t","at":")" + formatRFC3339Nano(values[i]) + "\"}");
    }
}

// Each thread builds its lines in one buffer it keeps; nothing of a long line
// may show in the shorter ones after it.
TEST(Logger, ShortLinesAfterALongOneCarryNothingOfIt) {
    LogCapture capture;
    const std::string huge(100'000, 'x');
    const std::string medium(2'000, 'y');
    // The order matters: a short line follows the longest one, then a medium one follows the
    // short, so leftovers would show after both a big and a small drop in length.
    capture.logger().info("long", "payload", huge);
    capture.logger().info("short", "n", 1);
    capture.logger().info("medium", "payload", medium);
    capture.logger().info("s");
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(afterTime(raw[0]), R"({"level":"INFO","msg":"long","payload":")" + huge + "\"}");
    EXPECT_EQ(afterTime(raw[1]), R"({"level":"INFO","msg":"short","n":1})");
    EXPECT_EQ(afterTime(raw[2]), R"({"level":"INFO","msg":"medium","payload":")" + medium + "\"}");
    EXPECT_EQ(afterTime(raw[3]), R"({"level":"INFO","msg":"s"})");
}

struct LogsWhenConverted {
    const Logger* logger;
};
void to_json(nlohmann::json& j, const LogsWhenConverted& v) {
    // Runs in the middle of the outer info() call, on the same thread.
    v.logger->warn("inner", "depth", 2);
    j = "converted";
}

// A value whose conversion logs: the inner line is built while the outer one
// is half done on the same thread, and neither may spoil the other.
TEST(Logger, ALineLoggedWhileAnotherIsBuiltLeavesBothWhole) {
    LogCapture capture;
    const Logger& logger = capture.logger();
    const std::string before(2'000, 'a');
    // `before` is already in the outer line when the inner one starts, and `after` shows that the
    // outer line resumes where it stopped. The inner line is complete first, so it is captured
    // first.
    logger.info("outer", "before", before, "value", LogsWhenConverted{&logger}, "after", 1);
    logger.info("next");
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(afterTime(raw[0]), R"({"level":"WARN","msg":"inner","depth":2})");
    EXPECT_EQ(afterTime(raw[1]),
              R"({"level":"INFO","msg":"outer","before":")" + before + R"(","value":"converted","after":1})");
    EXPECT_EQ(afterTime(raw[2]), R"({"level":"INFO","msg":"next"})");
}

struct LogsWhenDestroyed {
    // Null until set, so an object that was given no logger logs nothing when destroyed.
    const Logger* logger = nullptr;
    ~LogsWhenDestroyed() {
        if (logger != nullptr) logger->info("thread ends", "payload", std::string(5'000, 'z'));
    }
};

// A thread-local object made before the thread's line buffer is destroyed
// after it, so its line is built once that buffer is gone.
TEST(Logger, ALineLoggedAsItsThreadEndsIsWhole) {
    LogCapture capture;
    // A fresh thread is needed: the test's own thread may already have its line buffer from
    // earlier tests, and its thread-local objects live on after the test.
    std::jthread([&capture] {
        thread_local LogsWhenDestroyed last;
        // `last` has to be reached before the first info() of this thread. Thread-local objects
        // are destroyed in reverse order of construction, so the later-made buffer goes first.
        last.logger = &capture.logger();
        capture.logger().info("running");
    }).join();
    // join() returns after the thread's thread-local destructors have run, so the closing line is
    // already captured here.
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(afterTime(raw[0]), R"({"level":"INFO","msg":"running"})");
    EXPECT_EQ(afterTime(raw[1]),
              R"({"level":"INFO","msg":"thread ends","payload":")" + std::string(5'000, 'z') + "\"}");
}

// Lines logged by `threads` threads at once, `perThread` each, with a payload
// of `size` bytes that names the thread.
void logFromThreads(const Logger& logger, int threads, int perThread, std::size_t size) {
    // The vector joins its threads when it goes out of scope, so the function returns after the
    // last line is logged. Callers rely on that when they read the capture or close the descriptor
    // next.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&logger, t, perThread, size] {
            // Thread 0 writes a's, thread 1 b's and so on, so a piece of another thread's line
            // inside a payload shows up in the comparison. Letters last for 26 threads; the tests
            // use at most 8.
            const std::string payload(size, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; ++i) logger.info("m", "t", t, "payload", payload);
        });
    }
}

// Every line parses and carries its own thread's payload, and no line is lost.
void expectWholeLinesFromThreads(const std::string& text, int threads, int perThread, std::size_t size) {
    const auto lines = testing::parseLogLines(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    std::vector<int> counts(static_cast<std::size_t>(threads));
    for (const auto& line : lines) {
        const int t = line.at("t");
        // Guards the index into counts below. A failed ASSERT leaves this helper only; the calling
        // test goes on.
        ASSERT_TRUE(t >= 0 && t < threads) << t;
        // Compared inside EXPECT_TRUE, so a failure names the thread and does not print two
        // payloads of up to 128 KiB.
        EXPECT_TRUE(line.at("payload") == std::string(size, static_cast<char>('a' + t))) << "thread " << t;
        ++counts[static_cast<std::size_t>(t)];
    }
    // Counted per thread, because the total alone would miss a lost line of one thread made up for
    // by a doubled line of another.
    EXPECT_EQ(counts, std::vector<int>(static_cast<std::size_t>(threads), perThread));
}

TEST(Logger, WholeLinesNeverInterleave) {
    LogCapture capture;
    logFromThreads(capture.logger(), 8, 200, 3000);
    std::string text;
    // The line breaks are put back because the helper takes one text, as read from a file.
    for (const auto& line : capture.rawLines()) text += line + "\n";
    expectWholeLinesFromThreads(text, 8, 200, 3000);
}

// Lines far longer than a pipe holds, written by several threads at once,
// arrive whole through a descriptor sink: the kernel keeps writes to a regular
// file apart, and the sink's lock keeps writes to a pipe apart.
TEST(DescriptorSink, LongLinesFromSeveralThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 8;
    constexpr std::size_t kSize = 128 * 1024;

    const testing::TempDir dir;
    const auto path = dir.path() / "out.log";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // The temporary Logger lives until the end of this statement, and the writers are joined
    // before that, so the descriptor can be closed next.
    logFromThreads(Logger(descriptorSink(file), Level::Info), kThreads, kPerThread, kSize);
    ::close(file);
    expectWholeLinesFromThreads(testing::readFile(path), kThreads, kPerThread, kSize);

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    std::string piped;
    // Must be running before the writers start: once the pipe is full, a write blocks until
    // somebody reads, and the payloads come to 4 × 8 × 128 KiB = 4 MiB.
    std::jthread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) != 0;) {
            // An interrupted read is tried again, other errors end the loop, and 0 means that the
            // write end is closed and the pipe is drained.
            if (n > 0)
                piped.append(chunk, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
    });
    logFromThreads(Logger(descriptorSink(pipeEnds[1]), Level::Info), kThreads, kPerThread, kSize);
    ::close(pipeEnds[1]);
    // The write end has to be closed before this join, or read() would not return 0 and the reader
    // would wait forever. `piped` belongs to the reader until the join is done.
    reader.join();
    ::close(pipeEnds[0]);
    expectWholeLinesFromThreads(piped, kThreads, kPerThread, kSize);
}

TEST(DescriptorSink, GatheredLinesWaitForTheFlushTheyArrangedAndKeepTheirOrder) {
    const testing::TempDir dir;
    const auto path = dir.path() / "out.log";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const Logger logger(descriptorSink(file), Level::Info);
    // Reads the file again through its path, so it counts what has really reached the file and not
    // what the sink still holds.
    const auto lineCount = [&] {
        const std::string written = testing::readFile(path);
        return std::count(written.begin(), written.end(), '\n');
    };
    {
        int arranged = 0;
        // The callback is the request to arrange a flush. Here it just counts, so nothing is
        // flushed until the test does it.
        const LineGathering gathering([&] { ++arranged; });
        logger.info("first");
        logger.info("second");
        EXPECT_EQ(arranged, 1) << "one flush per gathering";
        EXPECT_EQ(lineCount(), 0);
        flushGatheredLines();
        EXPECT_EQ(lineCount(), 2);
        logger.info("third");
        // The flush ended the first round, so the next held line has to arrange a new one.
        EXPECT_EQ(arranged, 2);
        // More than the limit goes out at once, whole.
        logger.info("large", "pad", std::string(70 * 1024, 'p'));
        // Two lines were written before; the held "third" goes out ahead of "large", which makes
        // four and keeps the order.
        EXPECT_EQ(lineCount(), 4);
        logger.info("fourth");
    }
    EXPECT_EQ(lineCount(), 5) << "the end of the gathering wrote what was left";
    // Logged with no gathering in place, so it is written without a flush and must land after the
    // held lines.
    logger.info("after");
    ::close(file);
    std::vector<std::string> messages;
    std::istringstream lines(testing::readFile(path));
    for (std::string line; std::getline(lines, line);) messages.push_back(nlohmann::json::parse(line)["msg"]);
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "second", "third", "large", "fourth", "after"}));
}

TEST(LogLevel, SettingsTable) {
    struct Case {
        const char* setting;
        Level standard;  // only lower-cased
        Level custom;    // trimmed, then lower-cased
    };
    const Case cases[] = {
        {"", Level::Info, Level::Info},        {"debug", Level::Debug, Level::Debug},
        {"DEBUG", Level::Debug, Level::Debug}, {"Debug", Level::Debug, Level::Debug},
        {"info", Level::Info, Level::Info},    {"warn", Level::Warn, Level::Warn},
        {"Warning", Level::Warn, Level::Warn}, {"err", Level::Error, Level::Error},
        {"ERROR", Level::Error, Level::Error}, {"trace", Level::Info, Level::Info},
        {"fatal", Level::Info, Level::Info},   {" debug", Level::Info, Level::Debug},
        {"warn\t", Level::Info, Level::Warn},  {"\u00A0error\u3000", Level::Info, Level::Error},
    };
    // Words that are not recognised, the empty setting included, fall back to Info. So " debug" is
    // Info when only lower-cased and Debug once trimmed; the trimming also takes the no-break
    // space U+00A0 and the ideographic space U+3000.
    for (const Case& c : cases) {
        EXPECT_EQ(parseLogLevel(c.setting, LevelSetting::LowerCaseOnly), c.standard) << '"' << c.setting << '"';
        EXPECT_EQ(parseLogLevel(c.setting, LevelSetting::TrimAndLowerCase), c.custom) << '"' << c.setting << '"';
    }
}

}  // namespace
}  // namespace tavrin::log
