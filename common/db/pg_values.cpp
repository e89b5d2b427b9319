/*
 * Turns column values that PostgreSQL sent as text into integers, booleans and times, and writes a
 * list of strings as an array literal. The readers keep no state and return an error quoting the
 * text when it does not fit the type.
 */
#include "common/db/pg_values.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "common/time/timestamp_text.hpp"

namespace tavrin::db {

namespace {

template <class Int>
Result<Int> readInteger(std::string_view text, std::string_view typeName) {
    Int value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be one number in range: "12x" stops before the end, and "40000"
    // overflows the 16-bit reader.
    if (text.empty() || ec != std::errc() || ptr != end) {
        return fail(fmt::format("cannot read \"{}\" as {}", text, typeName));
    }
    return value;
}

}  // namespace

Result<std::int64_t> readInt64(std::string_view text) { return readInteger<std::int64_t>(text, "a 64-bit integer"); }

Result<std::int16_t> readInt16(std::string_view text) { return readInteger<std::int16_t>(text, "a 16-bit integer"); }

Result<bool> readBool(std::string_view text) {
    if (text == "t") return true;
    if (text == "f") return false;
    return fail(fmt::format("cannot read \"{}\" as a boolean", text));
}

Result<ZonedTime> readTimestamp(std::string_view text) {
    const TimestampReading reading = readTimestampText(text, kPostgresTimestampSyntax);
    switch (reading.fault) {
        case TimestampFault::None: break;
        // Years of more than four digits ("10000-01-01") are beyond the range.
        case TimestampFault::LongYear:
        case TimestampFault::Year: return fail(fmt::format("timestamp \"{}\" is out of the supported range", text));
        default: return fail(fmt::format("cannot read \"{}\" as a timestamp", text));  // " BC" among others
    }
    // An offset in the text decides the zone: "12:00:00+07" is the instant 05:00 UTC shown
    // locally, while plain "12:00:00" stays 12:00 UTC.
    return reading.fields.offsetSeconds ? ZonedTime::inLocalZone(reading.instant) : ZonedTime::inUTC(reading.instant);
}

std::string textArray(const std::vector<std::string>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (const char c : values[i]) {
            // Quoting each element keeps commas, braces, empty strings and the word NULL as plain
            // text; a"b becomes "a\"b".
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

}  // namespace tavrin::db
