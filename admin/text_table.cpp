/*
 * Turns values into text for people: rows into an aligned table, seconds into a short age, and
 * PostgreSQL's timestamp text into RFC 3339. renderTable passes over the cells twice, first to
 * find the column widths and then to write the lines. Nothing is kept between calls.
 */
#include "admin/text_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/db/pg_values.hpp"

namespace tavrin::admin {

namespace {

std::size_t width(std::string_view s) {
    // Count code points: continuation bytes do not start a character.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string renderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    // The header fixes the number of columns: cells of a row beyond it are dropped, and a shorter
    // row ends early.
    std::vector<std::size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], width(row[i]));
    };
    measure(header);
    for (const auto& row : rows) measure(row);
    std::string out;
    auto line = [&](const std::vector<std::string>& row) {
        std::string text;
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            if (i > 0) text += "  ";
            text += row[i];
            // The subtraction cannot wrap below zero, as the first pass measured this same cell. A
            // row's last cell is not padded.
            if (i + 1 < row.size()) text.append(widths[i] - width(row[i]), ' ');
        }
        out += text + "\n";
    };
    line(header);
    for (const auto& row : rows) line(row);
    return out;
}

std::string formatAge(std::optional<std::int64_t> seconds) {
    if (!seconds) return "-";
    const std::int64_t s = std::max<std::int64_t>(*seconds, 0);
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
    // The smaller unit is cut off, not rounded: 11279 leaves 479 seconds after 3 hours, and 479 /
    // 60 gives 7, so "3h07m".
    if (s < 86400) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
    return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
}

std::optional<std::string> localTime(std::optional<std::string> pgText) {
    if (!pgText) return std::nullopt;
    auto t = db::readTimestamp(*pgText);
    if (!t) return pgText;
    return formatRFC3339(*t);
}

nlohmann::ordered_json orNull(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace tavrin::admin
