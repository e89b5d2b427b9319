#include "common/db/pg_values.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tavrin::db {

namespace chr = std::chrono;

namespace {

template <class Int>
Result<Int> readInteger(std::string_view text, std::string_view typeName) {
    Int value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return fail(fmt::format("cannot read \"{}\" as {}", text, typeName));
    }
    return value;
}

// A cursor over the text of one time value.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` digits.
    std::optional<int> digits(std::size_t count) {
        if (text_.size() - pos_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }
    // One to nine digits of a fraction of a second, as nanoseconds.
    std::optional<std::int64_t> fraction() {
        std::int64_t nanos = 0;
        std::size_t n = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (++n > 9) return std::nullopt;
            nanos = nanos * 10 + (text_[pos_++] - '0');
        }
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
        return nanos;
    }
    // HH[:MM[:SS]] after the sign of an offset, in seconds.
    std::optional<int> offsetMagnitude() {
        const auto h = digits(2);
        if (!h) return std::nullopt;
        int secs = *h * 3600;
        if (take(':')) {
            const auto m = digits(2);
            if (!m || *m > 59) return std::nullopt;
            secs += *m * 60;
            if (take(':')) {
                const auto s = digits(2);
                if (!s || *s > 59) return std::nullopt;
                secs += *s;
            }
        }
        return secs;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<std::int64_t> readInt64(std::string_view text) { return readInteger<std::int64_t>(text, "a 64-bit integer"); }

Result<std::int16_t> readInt16(std::string_view text) { return readInteger<std::int16_t>(text, "a 16-bit integer"); }

Result<bool> readBool(std::string_view text) {
    if (text == "t") return true;
    if (text == "f") return false;
    return fail(fmt::format("cannot read \"{}\" as a boolean", text));
}

Result<ZonedTime> readTimestamp(std::string_view text) {
    const auto malformed = [&] { return fail(fmt::format("cannot read \"{}\" as a timestamp", text)); };
    const auto outOfRange = [&] { return fail(fmt::format("timestamp \"{}\" is out of the supported range", text)); };

    Scanner in(text);
    // Years of more than four digits ("10000-01-01") are beyond the range.
    const auto year = in.digits(4);
    if (!year) return malformed();
    if (!in.peek('-')) return in.digits(1) ? outOfRange() : malformed();
    in.take('-');
    const auto month = in.digits(2);
    if (!month || !in.take('-')) return malformed();
    const auto day = in.digits(2);
    if (!day) return malformed();
    const chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                  chr::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok()) return malformed();

    std::int64_t secondOfDay = 0;
    std::int64_t nanos = 0;
    std::optional<std::int64_t> offset;  // seconds east of UTC, when given
    if (!in.atEnd()) {
        if (!in.take(' ') && !in.take('T')) return malformed();
        const auto h = in.digits(2);
        if (!h || *h > 23 || !in.take(':')) return malformed();
        const auto m = in.digits(2);
        if (!m || *m > 59 || !in.take(':')) return malformed();
        const auto s = in.digits(2);
        if (!s || *s > 59) return malformed();
        secondOfDay = *h * 3600 + *m * 60 + *s;
        if (in.take('.')) {
            const auto f = in.fraction();
            if (!f) return malformed();
            nanos = *f;
        }
        if (in.take('Z')) {
            offset = 0;
        } else if (in.peek('+') || in.peek('-')) {
            const bool negative = in.peek('-');
            in.take(negative ? '-' : '+');
            const auto magnitude = in.offsetMagnitude();
            if (!magnitude) return malformed();
            offset = negative ? -*magnitude : *magnitude;
        }
        if (!in.atEnd()) return malformed();  // " BC" among others
    }

    const std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
    const std::int64_t seconds = days * 86'400 + secondOfDay - offset.value_or(0);
    // Nanoseconds since 1970 in 64 bits reach from 1677-09-21 to 2262-04-11.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (seconds < -kLimit || seconds > kLimit) return outOfRange();
    const SysNanos instant{chr::nanoseconds{seconds * 1'000'000'000 + nanos}};
    return offset ? ZonedTime::inLocalZone(instant) : ZonedTime::inUTC(instant);
}

}  // namespace tavrin::db
