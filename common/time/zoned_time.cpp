#include "common/time/zoned_time.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>

namespace tavrin {

namespace chr = std::chrono;

namespace {

// Bumped by localZoneChanged(); a thread's cached offset is good only for the
// generation it was looked up in.
std::atomic<unsigned> zoneGeneration{0};

struct OffsetCache {
    bool valid = false;
    unsigned generation = 0;
    std::time_t second = 0;
    long offset = 0;
};
thread_local OffsetCache offsetCache;

long lookUpOffset(std::time_t secs) {
    std::tm local{};
    if (localtime_r(&secs, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

}  // namespace

chr::seconds localOffsetAt(SysNanos instant) {
    // Zone transitions fall on whole seconds, so the offset of every instant
    // within one second is the same and caching it by second changes nothing.
    const std::time_t secs = chr::system_clock::to_time_t(chr::time_point_cast<chr::system_clock::duration>(instant));
    const unsigned generation = zoneGeneration.load(std::memory_order_acquire);
    OffsetCache& cache = offsetCache;
    if (!cache.valid || cache.second != secs || cache.generation != generation) {
        cache = OffsetCache{true, generation, secs, lookUpOffset(secs)};
    }
    return chr::seconds{cache.offset};
}

void localZoneChanged() { zoneGeneration.fetch_add(1, std::memory_order_release); }

ZonedTime ZonedTime::inLocalZone(SysNanos instant) { return {instant, localOffsetAt(instant)}; }

ZonedTime ZonedTime::nowLocal() {
    return inLocalZone(chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()));
}

namespace {

// `v` (0 <= v < 10^width) as exactly `width` digits.
char* putFixed(char* p, unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

// `v` as printf's "%0*lld": the sign, then the digits zero-padded so that sign
// and digits fill at least `width` characters.
char* putPadded(char* p, long long v, int width) {
    const bool negative = v < 0;
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    const int count = static_cast<int>(end - digits);
    if (negative) *p++ = '-';
    for (int pad = width - count - (negative ? 1 : 0); pad > 0; --pad) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(count));
    return p + count;
}

void appendRFC3339(std::string& out, const ZonedTime& t, bool withFraction) {
    const auto wall = t.instant + t.offset;
    const auto day = chr::floor<chr::days>(wall);
    const chr::year_month_day ymd{day};
    const chr::hh_mm_ss<chr::nanoseconds> tod{wall - day};

    // Longest text: an 11-character year, "-MM-DDTHH:MM:SS", ".nnnnnnnnn" and
    // an offset whose hours take 19 digits.
    char buf[80];
    char* p = buf;
    const int year = static_cast<int>(ymd.year());
    p = year >= 0 && year <= 9999 ? putFixed(p, static_cast<unsigned>(year), 4) : putPadded(p, year, 4);
    *p++ = '-';
    p = putFixed(p, static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    p = putFixed(p, static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    p = putFixed(p, static_cast<unsigned>(tod.hours().count()), 2);
    *p++ = ':';
    p = putFixed(p, static_cast<unsigned>(tod.minutes().count()), 2);
    *p++ = ':';
    p = putFixed(p, static_cast<unsigned>(tod.seconds().count()), 2);
    if (withFraction) {
        const auto nanos = static_cast<unsigned>(tod.subseconds().count());
        if (nanos != 0) {
            *p++ = '.';
            p = putFixed(p, nanos, 9);
            while (p[-1] == '0') --p;  // trailing zeros go; a non-zero digit stops this before the point
        }
    }
    const long long off = t.offset.count();
    if (off == 0) {
        *p++ = 'Z';
    } else {
        const long long mag = off < 0 ? -off : off;
        *p++ = off < 0 ? '-' : '+';
        const long long hours = mag / 3600;
        p = hours < 100 ? putFixed(p, static_cast<unsigned>(hours), 2) : putPadded(p, hours, 2);
        *p++ = ':';
        p = putFixed(p, static_cast<unsigned>((mag / 60) % 60), 2);
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string format(const ZonedTime& t, bool withFraction) {
    std::string out;
    appendRFC3339(out, t, withFraction);
    return out;
}

}  // namespace

std::string formatRFC3339Nano(const ZonedTime& t) { return format(t, true); }
std::string formatRFC3339(const ZonedTime& t) { return format(t, false); }
void appendRFC3339Nano(std::string& out, const ZonedTime& t) { appendRFC3339(out, t, true); }

}  // namespace tavrin
