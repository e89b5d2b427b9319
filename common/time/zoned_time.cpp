#include "common/time/zoned_time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tavrin {

namespace chr = std::chrono;

chr::seconds localOffsetAt(SysNanos instant) {
    const std::time_t secs = chr::system_clock::to_time_t(chr::time_point_cast<chr::system_clock::duration>(instant));
    std::tm local{};
    if (localtime_r(&secs, &local) == nullptr) return chr::seconds{0};
    return chr::seconds{local.tm_gmtoff};
}

ZonedTime ZonedTime::inLocalZone(SysNanos instant) { return {instant, localOffsetAt(instant)}; }

ZonedTime ZonedTime::nowLocal() {
    return inLocalZone(chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()));
}

namespace {

std::string format(const ZonedTime& t, bool withFraction) {
    const auto wall = t.instant + t.offset;
    const auto day = chr::floor<chr::days>(wall);
    const chr::year_month_day ymd{day};
    const chr::hh_mm_ss<chr::nanoseconds> tod{wall - day};

    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    if (withFraction) {
        const long long nanos = tod.subseconds().count();
        if (nanos != 0) {
            std::string frac = fmt::format("{:09d}", nanos);
            frac.erase(frac.find_last_not_of('0') + 1);
            out += '.';
            out += frac;
        }
    }
    const long long off = t.offset.count();
    if (off == 0) {
        out += 'Z';
    } else {
        const long long mag = off < 0 ? -off : off;
        out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', mag / 3600, (mag / 60) % 60);
    }
    return out;
}

}  // namespace

std::string formatRFC3339Nano(const ZonedTime& t) { return format(t, true); }
std::string formatRFC3339(const ZonedTime& t) { return format(t, false); }

}  // namespace tavrin
