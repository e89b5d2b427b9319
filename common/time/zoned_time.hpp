#pragma once

// A point in time together with the UTC offset it is shown in. Values read
// from outside keep the offset they came with; "local" always means the
// process's zone (TZ).

#include <chrono>
#include <string>

namespace tavrin {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ZonedTime {
    SysNanos instant{};
    std::chrono::seconds offset{0};  // east of UTC

    static ZonedTime nowLocal();
    static ZonedTime inLocalZone(SysNanos instant);
    static ZonedTime inUTC(SysNanos instant) { return {instant, std::chrono::seconds{0}}; }
};

// Offset of the process's zone from UTC at `instant`. Each thread remembers
// the last second it looked up, so asking again within the same second (every
// log line does) costs a comparison.
std::chrono::seconds localOffsetAt(SysNanos instant);

// The services take their zone from TZ at start and never change it. Code that
// changes it at run time (tests do) calls this after tzset() so that every
// thread looks its offset up again.
void localZoneChanged();

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare point)
// dropped; the offset is "Z" when it is zero, otherwise +hh:mm.
std::string formatRFC3339Nano(const ZonedTime& t);
// The same text appended to `out`, without a temporary string.
void appendRFC3339Nano(std::string& out, const ZonedTime& t);
// RFC 3339 in whole seconds.
std::string formatRFC3339(const ZonedTime& t);

}  // namespace tavrin
