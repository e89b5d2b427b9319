/*
 * Switches the process-wide TZ setting and restores it on destruction, including the case where it
 * was unset.
 */
#include "tests/support/local_zone.hpp"

#include <cstdlib>
#include <ctime>

#include "common/time/zoned_time.hpp"

namespace tavrin::testing {

namespace {

void useZone(const char* tz) {
    if (tz == nullptr) {
        ::unsetenv("TZ");
    } else {
        ::setenv("TZ", tz, 1);
    }
    ::tzset();
    localZoneChanged();
}

}  // namespace

ScopedLocalZone::ScopedLocalZone(const char* tz) {
    // Copied, because changing the environment may invalidate the pointer getenv returned.
    if (const char* current = std::getenv("TZ")) previous_ = current;
    useZone(tz);
}

ScopedLocalZone::~ScopedLocalZone() { useZone(previous_ ? previous_->c_str() : nullptr); }

}  // namespace tavrin::testing
