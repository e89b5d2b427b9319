#pragma once

// Small UTF-8 helpers with the semantics the services need: white space is
// Unicode white space, and invalid bytes are never white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::text {

inline constexpr char32_t kInvalidRune = 0xFFFD;

// Decodes the code point that starts at `s[pos]`. Returns the code point and
// its length in bytes; an invalid or truncated sequence gives kInvalidRune and
// a length of 1.
struct Rune {
    char32_t value;
    std::size_t size;
};
Rune decodeRune(std::string_view s, std::size_t pos);
// Decodes the code point that ends at `s[end - 1]`.
Rune decodeLastRune(std::string_view s, std::size_t end);

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool isSpace(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Number of code points (an invalid byte counts as one).
std::size_t runeCount(std::string_view s);

std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b);

}  // namespace tavrin::text
