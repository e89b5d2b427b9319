/*
 * Splits URL text into its parts and converts query strings, path segments and header names
 * between raw and usable forms. parseURL peels pieces off one shrinking view, so the order of its
 * cuts decides which delimiter wins. It stores the parts still escaped; decoding of the query
 * waits until query() hands rawQuery to parseQuery. The functions keep no shared state, and the
 * views they take are copied into strings before being returned.
 */
#include "common/http/url.hpp"

#include "common/text/ascii.hpp"
#include "common/text/quote.hpp"
#include "common/text/secrets.hpp"

namespace tavrin::http {

namespace {

using text::hexDigitValue;
using text::isASCIIAlpha;
using text::isASCIIDigit;

bool isTokenChar(char c) {
    if (isASCIIAlpha(c) || isASCIIDigit(c)) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> URL::query() const { return parseQuery(rawQuery); }

Result<URL> parseURL(std::string_view text) {
    // The URL is quoted with its user information masked.
    const auto failure = [&](std::string_view why) {
        return fail("parse \"" + text::maskURLUserInfo(text) + "\": " + std::string(why));
    };
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return failure("net/url: invalid control character in URL");
        if (c == ' ') return failure("invalid character \" \" in URL");
    }
    URL url;
    std::string_view rest = text;
    // The fragment goes first, so a "?" inside it starts no query: "/p#a?b" has fragment "a?b" and
    // an empty rawQuery.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    // A scheme is a letter followed by letters, digits, "+", "-" or "." and a colon.
    if (!rest.empty() && isASCIIAlpha(rest.front())) {
        std::size_t i = 1;
        while (i < rest.size() &&
               (isASCIIAlpha(rest[i]) || isASCIIDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
            ++i;
        // Without a colon here, rest is untouched and the text is read as a relative reference.
        // "localhost:80/x" does have one, giving scheme "localhost", no host and path "80/x".
        if (i < rest.size() && rest[i] == ':') {
            url.scheme = std::string(rest.substr(0, i));
            rest.remove_prefix(i + 1);
        }
    } else if (!rest.empty() && rest.front() == ':') {
        return failure("missing protocol scheme");
    }
    // Cut before the authority is looked for, so in "//h?next=/a" the slash belongs to the query
    // and the host is "h".
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        url.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // The last "@" ends the user information, so "u@v@h" leaves "h". A port stays part of the
        // host.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        for (std::size_t i = 0; i < authority.size(); ++i) {
            // Two characters must follow the "%": in "a%4" i is 1 and i + 2 equals the size 3, so
            // it fails. Escapes are checked here but not decoded.
            if (authority[i] == '%' && (i + 2 >= authority.size() || hexDigitValue(authority[i + 1]) < 0 ||
                                        hexDigitValue(authority[i + 2]) < 0)) {
                return failure("invalid URL escape in host");
            }
        }
        url.host = std::string(authority);
    }
    url.path = std::string(rest);
    return url;
}

// Keeps order and duplicates. Splitting comes before decoding, so an escaped "&" or "=" stays
// inside its name or value. "a=1&&b=c=d&e" yields a/"1", b/"c=d" and e/"".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!rawQuery.empty()) {
        const auto amp = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        pairs.emplace_back(percentDecode(pair.substr(0, eq), true),
                           eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true));
    }
    return pairs;
}

// Compares exact, decoded names; nullopt means absent, while a name given without a value returns
// an empty string.
std::optional<std::string> firstQueryValue(const std::vector<std::pair<std::string, std::string>>& query,
                                           std::string_view name) {
    for (const auto& [k, v] : query) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// Empty and dot segments are refused because URL normalisation could make the path name another
// resource.
Result<std::string> encodePathSegment(std::string_view value) {
    if (value.empty() || value == "." || value == "..") {
        return fail("unusable path segment " + text::quoteText(value));
    }
    return percentEncode(value);
}

// Capitalises the first letter and each letter after a "-", lowering the others: "x-request-ID"
// becomes "X-Request-Id". A name with a non-token character comes back unchanged.
std::string canonicalHeaderName(std::string_view name) {
    for (const char c : name) {
        if (!isTokenChar(c)) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

}  // namespace tavrin::http
