// The time texts the services read from their settings: the TIME_ZONE offset,
// the sync service's RFC 3339 start time (read from the environment as the
// service reads it), duration and integer settings, and the HIS writers' date
// and time texts of a parsed time.
//
// Properties: no fault escapes; a zone offset is whole minutes and its sign
// only flips the result; a time written in RFC 3339 reads back to the same
// instant and offset; an integer written out reads back; a duration's sign
// only flips it; the HIS texts have their fixed shapes.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/env.hpp"
#include "common/time/zoned_time.hpp"
#include "custom/config.hpp"
#include "custom/connectors/his_time.hpp"
#include "standard/time_zone.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tavrin;
namespace chr = std::chrono;

constexpr std::string_view kVariable = "FUZZ_SYNC_DATETIME_START";

// Reads `value` through the environment as the sync service reads its start
// time. putenv keeps this buffer itself (setenv would keep a copy of every
// value ever set), so the buffer lives as long as the process.
Result<std::optional<ZonedTime>> readTimeSetting(std::string_view value) {
    static std::vector<char> entry;
    entry.assign(kVariable.begin(), kVariable.end());
    entry.push_back('=');
    entry.insert(entry.end(), value.begin(), value.end());
    entry.push_back('\0');
    ::putenv(entry.data());
    return custom::parseOptionalTimeEnv(kVariable);
}

void checkTimeZone(std::string_view input) {
    const auto shift = parseTimeZone(input);
    if (!shift) return;
    fuzz::require(shift->count() % 60'000'000'000 == 0, "a zone offset is whole minutes", std::string(input));
    if (input.empty() || input.front() == '+' || input.front() == '-') return;
    const auto plus = parseTimeZone("+" + std::string(input));
    const auto minus = parseTimeZone("-" + std::string(input));
    fuzz::require(plus && *plus == *shift, "a leading + changes nothing", std::string(input));
    fuzz::require(minus && *minus == -*shift, "a leading - flips the offset", std::string(input));
}

void checkTimeSetting(std::string_view input) {
    // The environment cannot carry a NUL: the value ends there.
    const std::string_view value = input.substr(0, input.find('\0'));
    const auto read = readTimeSetting(value);
    if (!read) {
        fuzz::require(read.error().message().starts_with("invalid RFC3339 timestamp for FUZZ_SYNC_DATETIME_START"),
                      "an error names the setting", read.error().message());
        return;
    }
    if (!*read) return;
    const ZonedTime t = **read;
    fuzz::require(t.offset.count() % 60 == 0 && t.offset < chr::hours(24) && t.offset > -chr::hours(24),
                  "an offset is whole minutes under a day", std::string(value));

    const std::string written = formatRFC3339Nano(t);
    const auto again = readTimeSetting(written);
    fuzz::require(again && *again && (*again)->instant == t.instant && (*again)->offset == t.offset,
                  "a time written in RFC 3339 reads back the same", written);
    const auto seconds = readTimeSetting(formatRFC3339(t));
    fuzz::require(seconds && *seconds && (*seconds)->instant == chr::floor<chr::seconds>(t.instant),
                  "a time written in whole seconds reads back to its second", formatRFC3339(t));

    // The HIS writers' texts of the time and of it corrected by whole hours.
    for (const std::int64_t hours : {-25, -7, 0, 7, 8760}) {
        const ZonedTime moved = custom::shiftedByHours(t, hours);
        const auto wall = chr::floor<chr::days>(moved.instant + moved.offset);
        const int year = static_cast<int>(chr::year_month_day{wall}.year());
        if (year < 0 || year > 9999) continue;
        const std::string date = custom::hisDate(moved);
        const std::string time = custom::hisTime(moved);
        fuzz::require(date.size() == 10 && date[4] == '-' && date[7] == '-', "an HIS date is YYYY-MM-DD", date);
        fuzz::require(time.size() == 8 && time[2] == ':' && time[5] == ':', "an HIS time is HH:MM:SS", time);
    }
}

void checkNumbers(std::string_view input) {
    if (const auto n = parseInteger(input)) {
        fuzz::require(parseInteger(std::to_string(*n)) == *n, "an integer written out reads back", std::string(input));
    }
    const auto d = parseDurationText(input);
    if (!d || input.empty() || input.front() == '+' || input.front() == '-') return;
    const auto minus = parseDurationText("-" + std::string(input));
    if (d->count() != std::numeric_limits<std::int64_t>::min() && minus) {
        fuzz::require(*minus == -*d, "a leading - flips a duration", std::string(input));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    checkTimeZone(input);
    checkTimeSetting(input);
    checkNumbers(input);
    return 0;
}
