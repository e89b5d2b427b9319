#pragma once

// Readers for the text form in which PostgreSQL returns column values
// (integers, booleans, dates and times), so that rows can be read into typed
// records, and the text form of an array parameter.
//
// Time values: a `timestamp` (without time zone) is a wall-clock time and is
// read as UTC, offset zero; a `timestamptz` is an instant, which the server
// prints in the session's zone with its offset ("+07", "+05:30", "-03:30:15")
// and which is read into the process's local zone. A `date` is midnight UTC of
// that day. The server's default DateStyle (ISO) is expected.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time/zoned_time.hpp"

namespace tavrin::db {

Result<std::int64_t> readInt64(std::string_view text);
Result<std::int16_t> readInt16(std::string_view text);
// "t" or "f", as PostgreSQL prints a boolean.
Result<bool> readBool(std::string_view text);

// "YYYY-MM-DD", optionally followed by " HH:MM:SS", an optional fraction of up
// to nine digits, and an optional UTC offset ±HH[:MM[:SS]]. Text with an
// offset is an instant shown in the local zone; text without one is UTC.
// "infinity", dates before the common era and times outside 1678–2261 are
// refused.
Result<ZonedTime> readTimestamp(std::string_view text);

// A PostgreSQL array literal of texts, for a "$n::text[]" parameter.
std::string textArray(const std::vector<std::string>& values);

}  // namespace tavrin::db
