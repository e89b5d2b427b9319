#include "common/config/env.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/text/ascii.hpp"
#include "common/text/quote.hpp"
#include "common/text/unicode.hpp"

namespace tavrin {

namespace chr = std::chrono;

std::string trimmedEnv(std::string_view key) {
    const char* value = std::getenv(std::string(key).c_str());
    if (value == nullptr) return {};
    return std::string(text::trimSpace(value));
}

// A decimal integer with an optional sign, in the 64-bit range.
Result<std::int64_t> parseInteger(std::string_view s) {
    const std::string_view whole = s;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return fail("parsing " + text::quoteText(whole) + ": invalid syntax");
    for (char c : s) {
        if (!text::isASCIIDigit(c)) return fail("parsing " + text::quoteText(whole) + ": invalid syntax");
    }
    std::int64_t value = 0;
    for (char c : s) {
        const int digit = c - '0';
        // Accumulate towards the sign so that the most negative value fits.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
            return fail("parsing " + text::quoteText(whole) + ": value out of range");
        }
    }
    return value;
}

namespace {

// The number of one group of a duration text: digits, optionally a point and
// more digits, at least one digit on either side of the point.
struct DurationNumber {
    unsigned __int128 whole = 0;
    unsigned __int128 fraction = 0;
    unsigned __int128 scale = 1;  // the fraction is fraction / scale
};

// Takes the number that starts `s`; nullopt when there is none or its whole
// part exceeds `limit`.
std::optional<DurationNumber> takeDurationNumber(std::string_view& s, unsigned __int128 limit) {
    DurationNumber n;
    bool digits = false;
    bool overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && text::isASCIIDigit(s[i]); ++i) {
        digits = true;
        n.whole = n.whole * 10 + static_cast<unsigned>(s[i] - '0');
        if (n.whole > limit) overflow = true;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        for (; i < s.size() && text::isASCIIDigit(s[i]); ++i) {
            digits = true;
            // Digits beyond nanosecond precision of the largest unit cannot
            // change the result.
            if (n.scale < static_cast<unsigned __int128>(1'000'000'000'000'000'000ULL)) {
                n.fraction = n.fraction * 10 + static_cast<unsigned>(s[i] - '0');
                n.scale *= 10;
            }
        }
    }
    if (!digits || overflow) return std::nullopt;
    s.remove_prefix(i);
    return n;
}

// Takes the unit that starts `s`: everything up to the next digit or point.
// Its length in nanoseconds, or 0 when it is missing or unknown.
std::uint64_t takeDurationUnit(std::string_view& s) {
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !text::isASCIIDigit(s[u])) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit == "ns") return 1;
    if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
    if (unit == "ms") return 1'000'000;
    if (unit == "s") return 1'000'000'000;
    if (unit == "m") return 60'000'000'000;
    if (unit == "h") return 3'600'000'000'000;
    return 0;
}

}  // namespace

// Duration text: an optional sign, then one or more groups of a decimal
// number (with an optional fraction) and a unit; "0" alone is zero. nullopt
// when the text does not have that form or the total does not fit.
std::optional<chr::nanoseconds> parseDurationText(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return chr::nanoseconds{0};
    if (s.empty()) return std::nullopt;

    // The magnitude is summed without sign; the most negative duration has
    // one more nanosecond than the most positive.
    const unsigned __int128 limit =
        static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    unsigned __int128 total = 0;
    while (!s.empty()) {
        const auto number = takeDurationNumber(s, limit);
        if (!number) return std::nullopt;
        const std::uint64_t unit = takeDurationUnit(s);
        if (unit == 0) return std::nullopt;
        const unsigned __int128 value = number->whole * unit + number->fraction * unit / number->scale;
        total += value;
        if (value > limit || total > limit) return std::nullopt;
    }
    const auto magnitude = static_cast<std::uint64_t>(total);
    if (negative) return chr::nanoseconds{static_cast<std::int64_t>(0 - magnitude)};
    return chr::nanoseconds{static_cast<std::int64_t>(magnitude)};
}

Result<chr::nanoseconds> parseDurationEnv(std::string_view key, chr::nanoseconds fallback) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return fallback;
    const auto outOfRange = [&] {
        return fail(wrap(fmt::format("invalid duration for {}", key),
                         Error("parsing " + text::quoteText(value) + ": value out of range")));
    };
    chr::nanoseconds duration{0};
    if (const auto text = parseDurationText(value)) {
        duration = *text;
    } else {
        // A bare integer counts seconds.
        auto seconds = parseInteger(value);
        if (!seconds) return fail(wrap(fmt::format("invalid duration for {}", key), seconds.error()));
        std::int64_t nanos = 0;
        if (__builtin_mul_overflow(*seconds, std::int64_t{1'000'000'000}, &nanos)) return outOfRange();
        duration = chr::nanoseconds{nanos};
    }
    if (duration <= chr::nanoseconds::zero()) return fail(fmt::format("{} must be positive", key));
    // Settings are added to clock readings (deadlines, next ticks); a longer
    // one would overflow them.
    if (duration > kLongestDurationSetting) return outOfRange();
    return duration;
}

Result<void> validateIdentifier(std::string_view id) {
    if (id.empty()) return fail("identifier cannot be empty");
    for (std::size_t pos = 0; pos < id.size();) {
        const text::Rune r = text::decodeRune(id, pos);
        const char32_t c = r.value;
        const bool allowed =
            (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
        if (!allowed) return fail("invalid character " + text::quoteCharAt(id, pos));
        pos += r.size;
    }
    return {};
}

std::string requiredEnv(std::string_view key, std::vector<std::string>& missing) {
    std::string value = trimmedEnv(key);
    if (value.empty()) missing.emplace_back(key);
    return value;
}

std::string optionalEnv(std::string_view key, std::string_view fallback) {
    std::string value = trimmedEnv(key);
    if (value.empty()) return std::string(fallback);
    return value;
}

std::vector<std::string> parseListEnv(std::string_view key) {
    const std::string value = trimmedEnv(key);
    std::vector<std::string> items;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = text::trimSpace(rest.substr(0, comma));
        if (!piece.empty()) items.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

}  // namespace tavrin
