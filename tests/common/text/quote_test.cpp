#include "common/text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::text {
namespace {

// One quoter, two escapings: an error text escapes whatever the operator could
// not see; a plain text line escapes only what would break it.
TEST(Quote, ErrorTextsEscapeTheInvisibleLinesOnlyWhatBreaksThem) {
    struct Case {
        std::string in;
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"plain é", R"("plain é")", R"("plain é")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
        {"\a\b\f\v", R"("\a\b\f\v")", R"("\x07\x08\x0c\x0b")"},
        {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")", R"("\x00\x1b\x7f")"},
        {"zero\u200Bwidth\u00A0nbsp", R"("zero\u200bwidth\u00a0nbsp")", "\"zero\u200Bwidth\u00A0nbsp\""},
        {"\xF3\xB0\x80\x80", R"("\U000f0000")", "\"\xF3\xB0\x80\x80\""},
        {"bad\xFF\xC3", R"("bad\xff\xc3")", "\"bad\xFF\xC3\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteText(c.in), c.text) << c.text;
        EXPECT_EQ(quoteOneLine(c.in), c.line) << c.text;
    }
    EXPECT_EQ(quoteCharAt("it's", 2), R"('\'')");
    EXPECT_EQ(quoteCharAt("a\"b", 1), R"('"')");
}

}  // namespace
}  // namespace tavrin::text
