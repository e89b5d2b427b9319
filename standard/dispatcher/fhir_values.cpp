/*
 * Screens values for use in FHIR JSON: blank strings are dropped, codes are tidied, and ids out of
 * form are refused with an error. isBlank and fhirCode walk the text rune by rune and share
 * blankRune, so they agree on what white space is.
 */
#include "standard/dispatcher/fhir_values.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text/quote.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::dispatcher {

namespace {

constexpr std::size_t kLongestID = 64;
constexpr char32_t kByteOrderMark = 0xFEFF;

bool blankRune(char32_t c) { return text::isSpace(c) || c == kByteOrderMark; }

// The ranges are spelled out because std::isalnum depends on the locale.
bool idCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool isBlank(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const text::Rune r = text::decodeRune(s, pos);
        if (!blankRune(r.value)) return false;
        pos += r.size;
    }
    return true;
}

std::optional<std::string> fhirString(const std::optional<std::string>& value) {
    if (!value || isBlank(*value)) return std::nullopt;
    return *value;
}

std::optional<std::string> fhirCode(std::string_view value) {
    std::string code;
    bool pendingSpace = false;
    for (std::size_t pos = 0; pos < value.size();) {
        const text::Rune r = text::decodeRune(value, pos);
        if (blankRune(r.value)) {
            // Leading white space owes no space, as `code` is still empty, and a trailing one is
            // owed but never written: "  a \t b " becomes "a b".
            pendingSpace = !code.empty();
        } else {
            if (pendingSpace) code += ' ';
            pendingSpace = false;
            code.append(value.substr(pos, r.size));
        }
        pos += r.size;
    }
    if (code.empty()) return std::nullopt;
    return code;
}

Result<void> checkFHIRID(std::string_view what, std::string_view id) {
    // The size is in bytes, which equals characters here because only ASCII passes idCharacter.
    const bool fits = !id.empty() && id.size() <= kLongestID &&
                      std::all_of(id.begin(), id.end(), [](char c) { return idCharacter(c); });
    if (fits) return {};
    return fail(
        fmt::format("{} {} cannot be a FHIR resource id: an id is 1 to 64 characters of A-Z, a-z, 0-9, "
                    "\"-\" and \".\"",
                    what, text::quoteText(id)));
}

}  // namespace tavrin::dispatcher
