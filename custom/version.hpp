/*
 * Defines one compile-time version string, a single `inline` object across all includers.
 */
#pragma once

#include <string_view>

namespace tavrin::custom {

inline constexpr std::string_view kCustomVersion = "v2.0.8";

}  // namespace tavrin::custom
