#include "standard/gateway/order_row.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "common/time/zoned_time.hpp"
#include "standard/gateway/validation.hpp"

namespace tavrin::gateway {

namespace {

// Absent means "not urgent", and null and blank text read as 0. Any other
// value has passed validation, so a failed parse cannot happen here; it would
// give 0 as well.
std::int16_t examUrgentOf(const nlohmann::json& request) {
    if (!request.is_object()) return 0;
    const auto it = request.find("ExamUrgent");
    return it == request.end() ? 0 : parseExamUrgentValue(*it).value_or(0);
}

}  // namespace

nlohmann::json buildOrderRow(const nlohmann::json& request, std::string_view nowLocalWallClock) {
    nlohmann::json row = nlohmann::json::object();
    for (const OrderColumn& c : kOrderColumns) {
        nlohmann::json value = nullptr;
        if (request.is_object()) {
            if (const auto it = request.find(c.member); it != request.end()) value = *it;
        }
        row[c.column] = std::move(value);
    }
    row["exam_urgent"] = examUrgentOf(request);

    const auto defaultIfNull = [&row](std::string_view column, nlohmann::json fallback) {
        nlohmann::json& slot = row[column];
        if (slot.is_null()) slot = std::move(fallback);
    };
    defaultIfNull("issuer", "H");
    defaultIfNull("order_datetime", std::string(nowLocalWallClock));
    defaultIfNull("if_flag", 0);
    defaultIfNull("result", 0);
    return row;
}

std::string localWallClockNow() {
    namespace chr = std::chrono;
    const ZonedTime now = ZonedTime::nowLocal();
    const auto wall = chr::floor<chr::seconds>(now.instant + now.offset);
    const auto day = chr::floor<chr::days>(wall);
    const chr::year_month_day ymd{day};
    const chr::hh_mm_ss<chr::seconds> tod{wall - day};
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count());
}

}  // namespace tavrin::gateway
