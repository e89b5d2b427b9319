/*
 * Holds the version text tavrinmiddle logs at start and uses in its identity.
 */
#pragma once

#include <string_view>

namespace tavrin {

inline constexpr std::string_view kStandardVersion = "v2.0.7";

}  // namespace tavrin
