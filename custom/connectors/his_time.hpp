#pragma once

// Dates and times as the HIS database takes them: wall-clock text without a
// zone ("2024-03-09", "08:30:00"), read in the value's own offset after the
// handler's time correction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/time/zoned_time.hpp"

namespace tavrin::custom {

// `t` moved by `hours` (negative: earlier), shown in the same offset.
inline ZonedTime shiftedByHours(const ZonedTime& t, std::int64_t hours) {
    return ZonedTime{t.instant + std::chrono::hours(hours), t.offset};
}

// "YYYY-MM-DD" of `t`'s wall clock.
inline std::string hisDate(const ZonedTime& t) { return formatRFC3339(t).substr(0, 10); }

// "HH:MM:SS" (24-hour clock) of `t`'s wall clock.
inline std::string hisTime(const ZonedTime& t) { return formatRFC3339(t).substr(11, 8); }

// The current local time, which the HIS order writer corrects and writes.
using HISClock = std::function<ZonedTime()>;

inline ZonedTime localNow() { return ZonedTime::nowLocal(); }

}  // namespace tavrin::custom
