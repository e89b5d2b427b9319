/*
 * Checks the JSON reader and its writers by their visible results: which texts parseJSONDocument
 * accepts, and which bytes encodeJSON and encodeNamedLists produce. Several tests go through both
 * halves, parsing a text and encoding it again, so a change in either can break them. Where a
 * writer has a reference, the expected text is computed and not spelled out: encodeJSON is held
 * against nlohmann's dump(), and encodeNamedLists against encodeJSON.
 */
#include "common/json/document.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(ParseJSONDocument, AcceptsExactlyOneValue) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{\"a\":1}\n ", true},
        {"null", true},
        {"\"text\"", true},
        {"", false},
        {"   ", false},
        {"{} x", false},
        {"{}{}", false},
        {"[1] 2", false},
        {"\xEF\xBB\xBF{}", false},    // byte-order mark
        {"{\"a\":\"\xFF\"}", false},  // invalid UTF-8 inside a string
        {"{\"a\":\"\xC3\"}", false},  // truncated sequence
        {"{\"a\":1,}", false},
        {"{\"a\":1} // note", false},
        {"1e400", false},  // beyond double
    };
    // has_value() is all that counts here, so a bare `null` must come back as a present document
    // holding null, distinct from a refusal.
    for (const Case& c : cases) {
        EXPECT_EQ(parseJSONDocument(c.text).has_value(), c.accepted) << c.text;
    }
}

TEST(ParseJSONDocument, LastDuplicateMemberCounts) {
    const auto doc = parseJSONDocument(R"({"Ward":"A","Modality":"CT","Ward":"B"})");
    ASSERT_TRUE(doc);
    // The later value replaces the earlier one, and members come out sorted by name, so Modality
    // precedes Ward though the text began with Ward.
    EXPECT_EQ(encodeJSON(*doc), R"({"Modality":"CT","Ward":"B"})");
}

TEST(ParseJSONDocument, NestingLimit) {
    // nested(3) gives `[[[]]]`.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parseJSONDocument(nested(kMaxJSONDepth)));
    EXPECT_FALSE(parseJSONDocument(nested(kMaxJSONDepth + 1)));
    EXPECT_FALSE(parseJSONDocument(std::string(100000, '[')));
    // Brackets that balance leave depth as the one reason to refuse the text, unlike the unclosed
    // run above.
    EXPECT_FALSE(parseJSONDocument(nested(100000)));
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(parseJSONDocument(objects + "1" + std::string(100000, '}')));
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string inString = "[\"\\\"" + std::string(1000, '[') + "\"]";
    // The real depth is 1. A scan that took the escaped quote for the end of the string would
    // count the 1000 brackets after it.
    EXPECT_TRUE(parseJSONDocument(inString));
}

TEST(ParseJSONDocument, NumbersKeepTheirWrittenForm) {
    struct Case {
        std::string in;
        std::string out;
    };
    // 70.0 and 1e2 lose their fraction or exponent, while 1.5e300 keeps an exponent.
    // 18446744073709551615 is the largest 64-bit unsigned value; a pass through double would turn
    // it into 18446744073709551616.
    const Case cases[] = {
        {"70", "70"},
        {"70.0", "70"},
        {"1e2", "100"},
        {"-3.0", "-3"},
        {"12345678901", "12345678901"},
        {"12345678901.0", "12345678901"},
        {"18446744073709551615", "18446744073709551615"},
        {"0.5", "0.5"},
        {"-0.25", "-0.25"},
        {"1.5e300", "1.5e+300"},
        {"[1.0,{\"w\":2.50}]", "[1,{\"w\":2.5}]"},
    };
    for (const Case& c : cases) {
        const auto doc = parseJSONDocument(c.in);
        ASSERT_TRUE(doc) << c.in;
        EXPECT_EQ(encodeJSON(*doc), c.out) << c.in;
    }
}

TEST(EncodeJSON, SortsMembersAndReplacesInvalidUtf8) {
    const nlohmann::json doc = {{"b", std::string("x\xFFy")}, {"a", 1}};
    EXPECT_EQ(encodeJSON(doc), "{\"a\":1,\"b\":\"x\xEF\xBF\xBDy\"}");
}

// Most values are written without the library's encoder; every kind must
// still come out as its dump() writes it.
TEST(EncodeJSON, WritesWhatTheLibraryWrites) {
    nlohmann::json nested = nlohmann::json::parse(
        R"({"z":[],"a":{},"list":[null,true,false,0,-1,9223372036854775807,18446744073709551615,0.1,-2.5e-7,"s"],)"
        R"("deep":{"k":[{"x":[[]]}]},"esc\"key":"line\nbreak","tab\tkey":"\u0001\u001f\u007f","u":"Budi é"})");
    // Added after parsing, because a parser that checks UTF-8 would refuse these bytes.
    nested["bad"] = std::string("x\xFFy\xC3");
    nested[std::string("key\xFE")] = 1;
    // Its magnitude does not fit in int64, so a writer that negates the value first would
    // overflow.
    nested["min"] = std::numeric_limits<std::int64_t>::min();
    nested["bin"] = nlohmann::json::binary({1, 2, 3});
    const std::vector<nlohmann::json> values{
        nullptr, true, 0, -42, 1.5, "", "plain", "quote \" back \\", nlohmann::json::array(), nlohmann::json::object(),
        nested};
    for (const nlohmann::json& value : values) {
        // The replace handler is needed on this side too: dump() throws on invalid UTF-8 by
        // default.
        EXPECT_EQ(encodeJSON(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// The header lists logged with a request are written as text; they must be
// the bytes the encoder gives the same object, whatever the names and values.
TEST(EncodeNamedLists, IsTheEncodingOfTheSameObject) {
    const std::vector<std::vector<NamedText>> cases = {
        {},
        {{"X-Id", "his"}},
        {{"Prefer", "return=minimal"}, {"Accept", "*/*"}, {"Prefer", "count=none"}, {"A", ""}},
        {{"X-Note", "quote \" and \\ back"}, {"X-Tab", "a\tb\x01"}, {"X-Del", "\x7f"}},
        {{"X-Name", "Budi \xC3\xA9"}, {"X-Bad", "x\xFFy\xC3"}, {"x-bad", "lower sorts after"}},
    };
    for (const auto& pairs : cases) {
        nlohmann::json expected = nlohmann::json::object();
        // push_back turns a null member into an array, so a name seen once still gets a list, and
        // the two Prefer values become ["return=minimal","count=none"] in their given order.
        for (const NamedText& p : pairs) expected[std::string(p.name)].push_back(std::string(p.value));
        EXPECT_EQ(encodeNamedLists(pairs), encodeJSON(expected));
    }
}

}  // namespace
}  // namespace tavrin
