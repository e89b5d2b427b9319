#include "common/text/quote.hpp"

#include <cstdint>

#include "common/text/unicode.hpp"

namespace tavrin::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Characters that would be invisible or misleading in a message: controls,
// white space other than the ASCII space, format characters (zero-width and
// direction marks, the byte-order mark), private-use code points and
// non-characters.
bool isPrintable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c != 0x7F;
    if (c <= 0x9F) return false;
    if (isSpace(c)) return false;
    if (c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F ||
        (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
        (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 ||
        (c >= 0xE0020 && c <= 0xE007F)) {
        return false;
    }
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    return true;
}

// Appends `c` as it appears inside quotes delimited by `quote`: printable
// characters as themselves, the rest as \n-style or \x, \u, \U escapes.
void appendEscaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\a': out += "\\a"; return;
        case U'\b': out += "\\b"; return;
        case U'\f': out += "\\f"; return;
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\t': out += "\\t"; return;
        case U'\v': out += "\\v"; return;
        case U'\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
    } else if (isPrintable(c)) {
        appendUtf8(out, c);
    } else if (c < 0x80) {
        out += "\\x";
        appendHex(out, c, 2);
    } else if (c < 0x10000) {
        out += "\\u";
        appendHex(out, c, 4);
    } else {
        out += "\\U";
        appendHex(out, c, 8);
    }
}

}  // namespace

// "text" with escapes; a byte that is not valid UTF-8 is shown as \xNN.
std::string quoteText(std::string_view s) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < s.size();) {
        const Rune r = decodeRune(s, pos);
        if (r.value == kInvalidRune && r.size == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[pos]), 2);
        } else {
            appendEscaped(out, r.value, '"');
        }
        pos += r.size;
    }
    out += '"';
    return out;
}

std::string quoteCharAt(std::string_view s, std::size_t pos) {
    const Rune r = decodeRune(s, pos);
    std::string quoted = "'";
    if (r.value == kInvalidRune && r.size == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) {
        // A byte that starts no valid UTF-8 sequence.
        quoted += "\\x";
        appendHex(quoted, static_cast<unsigned char>(s[pos]), 2);
    } else {
        appendEscaped(quoted, r.value, '\'');
    }
    quoted += '\'';
    return quoted;
}

}  // namespace tavrin::text
