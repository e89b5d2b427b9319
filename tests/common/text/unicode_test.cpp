#include "common/text/unicode.hpp"

#include <gtest/gtest.h>

namespace tavrin::text {
namespace {

TEST(Unicode, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\n\v\f\rx\r\n", "x"},
        {"\u0085\u00A0x\u2000\u200A\u2028\u2029\u202F\u205F\u3000\u1680", "x"},
        {"\u200Bx", "\u200Bx"},          // zero-width space is not white space
        {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not white space
        {" \xc3", "\xc3"},
        {"é ", "é"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Unicode, CountsCodePoints) {
    EXPECT_EQ(runeCount(""), 0u);
    EXPECT_EQ(runeCount("abc"), 3u);
    EXPECT_EQ(runeCount("é€😀"), 3u);
    EXPECT_EQ(runeCount("a\xff\xe2\x82"), 4u);  // each stray byte counts once
}

}  // namespace
}  // namespace tavrin::text
