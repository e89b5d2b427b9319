#pragma once

// Reader of the TIME_ZONE setting: the zone's offset from UTC in hours and
// optional minutes ("7", "+7", "-5.30", "5.45").

#include <chrono>
#include <string_view>

#include "common/error.hpp"

namespace tavrin {

// The duration to add to a wall-clock time of the zone to bring it to UTC,
// i.e. the opposite of the zone's offset: "+7" and "7" give -7 h, "-5.30"
// gives +5 h 30 min. Empty text and "0" give zero. After a ".", one digit of
// minutes counts as tens ("5.3" is 5 h 30 min); a longer piece is read as
// written ("5.45" is 5 h 45 min); pieces after a second "." are ignored. No
// range check is made on hours or minutes.
Result<std::chrono::nanoseconds> parseTimeZone(std::string_view zone);

}  // namespace tavrin
