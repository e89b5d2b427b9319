/*
 * Turns a validated HIS order into the JSON text of one stored row. encodeOrderRow walks the
 * columns in name order and writes the request's value for each, or a default where the request
 * gives none. "exam_urgent" goes through examUrgentOf instead, which reduces it to a number. The
 * caller passes the current time in, normally from localWallClockNow.
 */
#include "standard/gateway/order_row.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "common/json/document.hpp"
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

std::string encodeOrderRow(const nlohmann::json& request, std::string_view nowLocalWallClock) {
    // Built on the first call and kept. The pointers stay valid because kOrderColumns is a
    // constant of static lifetime.
    static const std::array<const OrderColumn*, kOrderColumns.size()> byColumnName = [] {
        std::array<const OrderColumn*, kOrderColumns.size()> sorted{};
        for (std::size_t i = 0; i < kOrderColumns.size(); ++i) sorted[i] = &kOrderColumns[i];
        std::sort(sorted.begin(), sorted.end(),
                  [](const OrderColumn* a, const OrderColumn* b) { return a->column < b->column; });
        return sorted;
    }();

    std::string out;
    out.reserve(1024);
    out += '{';
    for (const OrderColumn* c : byColumnName) {
        // Only the opening brace is there before the first column, so a size above 1 means a comma
        // is due.
        if (out.size() > 1) out += ',';
        out += '"';
        out += c->column;  // plain ASCII names
        out += "\":";
        // Handled before the general lookup, so the member as sent never reaches the row.
        if (c->column == "exam_urgent") {
            out += std::to_string(examUrgentOf(request));
            continue;
        }
        const nlohmann::json* value = nullptr;
        if (request.is_object()) {
            // An explicit null counts as absent, so {"Issuer": null} also gets the default "H".
            if (const auto it = request.find(c->member); it != request.end() && !it->is_null()) value = &*it;
        }
        if (value != nullptr) {
            appendEncodedJSON(out, *value);
        } else if (c->column == "issuer") {
            out += "\"H\"";
        } else if (c->column == "order_datetime") {
            appendEncodedJSONString(out, nowLocalWallClock);
        } else if (c->column == "if_flag" || c->column == "result") {
            out += '0';
        } else {
            out += "null";
        }
    }
    out += '}';
    return out;
}

std::string localWallClockNow() {
    namespace chr = std::chrono;
    const ZonedTime now = ZonedTime::nowLocal();
    // Adding the zone offset first makes the date roll over correctly: 20:00 UTC on the 1st at +9
    // h gives 05:00 on the 2nd.
    const auto wall = chr::floor<chr::seconds>(now.instant + now.offset);
    const auto day = chr::floor<chr::days>(wall);
    const chr::year_month_day ymd{day};
    const chr::hh_mm_ss<chr::seconds> tod{wall - day};
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count());
}

}  // namespace tavrin::gateway
