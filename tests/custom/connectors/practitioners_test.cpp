/*
 * Checks the parsing of a JSON name list into one display string, and a cache that holds the last
 * value of two codes. The parser is driven by two tables, one pairing input with the expected name
 * and one pairing it with the expected start of the error. The cache is first used from a single
 * thread, then by three readers and three writers at once, where a value read back must be one
 * that was written whole.
 */
#include "custom/connectors/practitioners.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tavrin::custom {
namespace {

using ::testing::StartsWith;

// Given names and family are joined by single spaces, so ["A","B"] with "C" gives "A B C". A
// missing or empty part must leave no stray space: ["Sari"] with an empty family is "Sari", not
// "Sari ".
TEST(ParseUserName, BuildsTheNameOfTheFirstEntry) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([{"use":"official","given":["A","B"],"family":"C"}])", "A B C"},
        {R"([{"family":"Wibowo"}])", "Wibowo"},
        {R"([{"given":["Sari"]}])", "Sari"},
        {R"([{"given":["Sari"],"family":""}])", "Sari"},
        // The first entry counts whatever its use, and nothing is trimmed or recased.
        {R"([{"use":"nickname","given":["dr.  ani "]},{"use":"official","given":["X"],"family":"Y"}])", "dr.  ani "},
        {R"([{"given":[],"family":"Putra"}])", "Putra"},
    };
    for (const auto& [json, expected] : cases) {
        auto name = parseUserName(json);
        ASSERT_TRUE(name) << json << ": " << name.error().message();
        EXPECT_EQ(*name, expected) << json;
    }
}

// Three refusals are told apart: text that does not parse into the expected shape, a list without
// entries (null counts as one), and a first entry without a usable name.
TEST(ParseUserName, RefusesWhatHoldsNoName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "unmarshaling name JSON: "},
        {R"({"given":["A"]})", "unmarshaling name JSON: "},
        {R"([{"given":"A"}])", "unmarshaling name JSON: "},
        {R"([{"family":7}])", "unmarshaling name JSON: "},
        {R"(["A B"])", "unmarshaling name JSON: "},
        {"", "unmarshaling name JSON: "},
        {"[]", "no names found in JSON"},
        {"null", "no names found in JSON"},
        {R"([{}])", "no given or family name found"},
        // Only the first entry is looked at.
        {R"([{"use":"official"},{"given":["B"]}])", "no given or family name found"},
    };
    for (const auto& [json, expected] : cases) {
        auto name = parseUserName(json);
        ASSERT_FALSE(name) << json << " gave " << *name;
        EXPECT_THAT(name.error().message(), StartsWith(expected)) << json;
        // An expected text ending in ": " is a prefix with parser detail behind it. The detail's
        // wording is left open, but it must not be empty.
        if (expected.ends_with(": ")) {
            EXPECT_GT(name.error().message().size(), expected.size()) << json;
        }
    }
}

TEST(TorvalenCacheTest, HoldsTheLastValueOfEachCode) {
    TorvalenCache cache;
    EXPECT_EQ(cache.lastNIP(), "");
    EXPECT_EQ(cache.lastKdDokter(), "");
    cache.setLastNIP("NIP-1");
    cache.setLastNIP("NIP-2");
    EXPECT_EQ(cache.lastNIP(), "NIP-2");
    // Setting one code must leave the other as it was, here still empty.
    EXPECT_EQ(cache.lastKdDokter(), "");
    cache.setLastKdDokter("KD-7");
    EXPECT_EQ(cache.lastKdDokter(), "KD-7");
    EXPECT_EQ(cache.lastNIP(), "NIP-2");
}

TEST(TorvalenCacheTest, ReadersNeverSeeAHalfWrittenValue) {
    TorvalenCache cache;
    // Long enough to live outside the string's own buffer, so a torn copy
    // would show as a value nobody wrote.
    const std::vector<std::string> values = {std::string(200, 'a'), std::string(300, 'b'), std::string(50, 'c')};
    const std::set<std::string> allowed(values.begin(), values.end());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::jthread> threads;
    // Readers first, so that they are already reading while the writers run.
    for (int r = 0; r < 3; ++r) {
        // The lambda takes no stop token, so the readers end through the stop flag and not through
        // jthread's own stop request.
        threads.emplace_back([&] {
            while (!stop) {
                const std::string nip = cache.lastNIP();
                const std::string kd = cache.lastKdDokter();
                // Empty is accepted because a reader may run before the first write.
                if ((!nip.empty() && !allowed.contains(nip)) || (!kd.empty() && !allowed.contains(kd))) ++wrong;
            }
        });
    }
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 500; ++i) {
                cache.setLastNIP(values[(w + i) % values.size()]);
                // The two codes step through the values in opposite directions: for w = 1 the
                // first goes 1, 2, 0 and the second 1, 0, 2. They therefore often hold different
                // values at the same moment.
                cache.setLastKdDokter(values[(w + 2 * i) % values.size()]);
            }
        });
    }
    // Threads 0 to 2 are the readers, which loop until stop is set, so the writers must be joined
    // by index first. That keeps the readers busy for the whole of the writing.
    for (int w = 3; w < 6; ++w) threads[w].join();  // the writers
    stop = true;
    // Destroying a jthread joins it, so no reader can still raise the count when it is checked
    // below.
    threads.clear();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(allowed.contains(cache.lastNIP()));
}

}  // namespace
}  // namespace tavrin::custom
