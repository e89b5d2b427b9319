#pragma once

// The time and duration arguments of tavrinmiddle-admin.

#include <chrono>

#include "common/error.hpp"

namespace tavrin::admin {

// A duration argument: a duration text of the services' settings ("90s",
// "30m", "1h30m") or a whole number of days ("1d", "7d"). Must be positive.
Result<std::chrono::seconds> parseDurationArgument(std::string_view text);

// A point in time an argument names: either an instant, or a distance back
// from the database server's now() (so that the server's clock decides, as it
// does for the times the services write).
struct TimeArgument {
    bool relative = false;
    double seconds = 0;  // relative: seconds back from now; otherwise seconds since the epoch
};

// "2026-12-16" (local midnight), "2026-12-16T08:00" or "2026-12-16T08:00:30"
// (a space may stand for the "T"), in the process's zone; or a duration
// argument, meaning that long ago.
Result<TimeArgument> parseTimeArgument(std::string_view text);

}  // namespace tavrin::admin
