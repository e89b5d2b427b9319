#include "common/text/quote.hpp"

#include <cstdint>

#include "common/text/ascii.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::text {

namespace {

// What a quoter leaves as written.
enum class Escaping {
    Invisible,     // escape what is not visible (quoteText)
    LineBreaking,  // escape only ASCII controls (quoteOneLine)
};

void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHexDigits[(value >> shift) & 0xF];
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

bool isASCIIControl(char32_t c) { return c < 0x20 || c == 0x7F; }

// The two-character escape of `c` (a line feed as \n), or nullptr. Bell, backspace, form feed and
// vertical tab have one only where invisible characters are escaped.
const char* shortEscape(char32_t c, Escaping escaping) {
    switch (c) {
        case U'\n': return "\\n";
        case U'\r': return "\\r";
        case U'\t': return "\\t";
        case U'\\': return "\\\\";
        default: break;
    }
    if (escaping == Escaping::LineBreaking) return nullptr;
    switch (c) {
        case U'\a': return "\\a";
        case U'\b': return "\\b";
        case U'\f': return "\\f";
        case U'\v': return "\\v";
        default: return nullptr;
    }
}

// Appends the code point `c`, written in `s` as `bytes`, as it appears inside
// quotes delimited by `quote`: as written when the escaping leaves it, else as
// a \n-style or \x, \u, \U escape.
void appendEscaped(std::string& out, char32_t c, std::string_view bytes, char quote, Escaping escaping) {
    if (const char* escape = shortEscape(c, escaping)) {
        out += escape;
    } else if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
    } else if (escaping == Escaping::LineBreaking ? !isASCIIControl(c) : isPrintable(c)) {
        out += bytes;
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

// Appends the character that starts at `s[pos]`; returns its length in bytes.
std::size_t appendCharAt(std::string& out, std::string_view s, std::size_t pos, char quote, Escaping escaping) {
    const Rune r = decodeRune(s, pos);
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (r.value == kInvalidRune && r.size == 1 && byte >= 0x80) {
        // A byte that starts no valid UTF-8 sequence.
        if (escaping == Escaping::LineBreaking) {
            out += s[pos];
        } else {
            out += "\\x";
            appendHex(out, byte, 2);
        }
    } else {
        appendEscaped(out, r.value, s.substr(pos, r.size), quote, escaping);
    }
    return r.size;
}

std::string quoted(std::string_view s, Escaping escaping) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < s.size();) pos += appendCharAt(out, s, pos, '"', escaping);
    out += '"';
    return out;
}

}  // namespace

std::string quoteText(std::string_view s) { return quoted(s, Escaping::Invisible); }

std::string quoteOneLine(std::string_view s) { return quoted(s, Escaping::LineBreaking); }

std::string quoteCharAt(std::string_view s, std::size_t pos) {
    std::string out = "'";
    appendCharAt(out, s, pos, '\'', Escaping::Invisible);
    out += '\'';
    return out;
}

}  // namespace tavrin::text
