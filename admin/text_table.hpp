#pragma once

// The output: aligned columns, ages and times for people; null-or-text for --json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::admin {

// The header and rows in columns two spaces apart, each column as wide as its
// widest cell (counted in code points), one line each.
std::string renderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// An age in seconds as "45s", "12m05s", "3h07m", "2d04h"; "-" for none.
std::string formatAge(std::optional<std::int64_t> seconds);

// A timestamptz as PostgreSQL prints it, as RFC 3339 in the process's zone
// (whole seconds); nullopt stays nullopt, and text that cannot be read is
// kept as it is.
std::optional<std::string> localTime(std::optional<std::string> pgText);

// The text, or JSON null for none.
nlohmann::ordered_json orNull(const std::optional<std::string>& v);

}  // namespace tavrin::admin
