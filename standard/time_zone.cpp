#include "standard/time_zone.hpp"

#include <cstdint>
#include <string>

#include "common/config/env.hpp"

namespace tavrin {

namespace {

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr std::int64_t kNanosPerHour = 60 * kNanosPerMinute;

}  // namespace

Result<std::chrono::nanoseconds> parseTimeZone(std::string_view zone) {
    if (zone.empty() || zone == "0") return std::chrono::nanoseconds{0};

    // The result is the opposite of the zone's offset.
    std::int64_t factor = -1;
    if (zone.front() == '-') {
        factor = 1;
        zone.remove_prefix(1);
    } else if (zone.front() == '+') {
        zone.remove_prefix(1);
    }

    const std::size_t dot = zone.find('.');
    const std::string_view hourPiece = zone.substr(0, dot);

    // Hours or minutes too large for a nanosecond count are refused with the
    // same error as malformed text rather than wrapped around into a
    // meaningless offset.
    const auto hours = parseInteger(hourPiece);
    std::int64_t total = 0;
    if (!hours || __builtin_mul_overflow(*hours, kNanosPerHour, &total)) {
        return fail("invalid hour format: " + std::string(hourPiece));
    }

    if (dot != std::string_view::npos) {
        std::string_view minutePiece = zone.substr(dot + 1);
        minutePiece = minutePiece.substr(0, minutePiece.find('.'));
        // A single character is tens of minutes: "5.3" means 5 h 30 min.
        std::string minuteText(minutePiece);
        if (minuteText.size() == 1) minuteText += '0';
        const auto minutes = parseInteger(minuteText);
        std::int64_t minuteNanos = 0;
        if (!minutes || __builtin_mul_overflow(*minutes, kNanosPerMinute, &minuteNanos) ||
            __builtin_add_overflow(total, minuteNanos, &total)) {
            return fail("invalid minute format: " + std::string(minutePiece));
        }
    }

    // `total` is a multiple of a minute in nanoseconds, so never the most
    // negative 64-bit value, and the sign change cannot overflow.
    return std::chrono::nanoseconds{factor * total};
}

}  // namespace tavrin
