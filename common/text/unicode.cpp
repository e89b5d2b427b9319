/*
 * Decodes UTF-8 from either end of a text, and builds white-space trimming and code-point counting
 * on that. decodeLastRune only looks for a start byte and leaves the checking to decodeRune, so
 * both directions agree on what is valid. A decoded step is at least one byte long, which is what
 * makes the loops end. The letter-case helpers work on bytes and touch ASCII letters only.
 */
#include "common/text/unicode.hpp"

namespace tavrin::text {

// `pos` must be less than `s.size()`, since the first byte is read unchecked.
Rune decodeRune(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only begin overlong forms. For "é" (C3 A9), 0x03
    // shifted by six bits plus 0x29 gives U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {kInvalidRune, 1};
    }
    if (pos + len > s.size()) return {kInvalidRune, 1};
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return {kInvalidRune, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates, and values past the last
    // code point (F4 90 80 80 gives 0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidRune, 1};
    return {cp, len};
}

// `end` must be at least 1.
Rune decodeLastRune(std::string_view s, std::size_t end) {
    // A code point is at most four bytes long: find its first byte.
    std::size_t start = end - 1;
    const std::size_t lowest = end >= 4 ? end - 4 : 0;
    while (start > lowest && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Rune r = decodeRune(s, start);
    // In "A" followed by a stray 0x80, the search stops at "A", whose length of 1 does not reach
    // `end`; the stray byte is then reported alone.
    if (start + r.size != end) return {kInvalidRune, 1};
    return r;
}

bool isSpace(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Rune r = decodeRune(s, begin);
        if (!isSpace(r.value)) break;
        begin += r.size;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const Rune r = decodeLastRune(s, end);
        if (!isSpace(r.value)) break;
        end -= r.size;
    }
    return s.substr(begin, end - begin);
}

std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); pos += decodeRune(s, pos).size) ++n;
    return n;
}

std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string toUpperASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tavrin::text
