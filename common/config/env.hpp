#pragma once

// Readers of settings from the process environment. Values are trimmed of
// Unicode white space, and a blank value counts as unset.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavrin {

// The trimmed value of `key`. When it is empty, `key` is appended to
// `missing` and empty text is returned, so a caller can report every missing
// setting at once.
std::string requiredEnv(std::string_view key, std::vector<std::string>& missing);

// The trimmed value of `key`, or `fallback` when that is empty.
std::string optionalEnv(std::string_view key, std::string_view fallback);

// The value of `key` split at every ",", each piece trimmed, empty pieces
// dropped, order and letter case kept. Unset or blank gives an empty list.
std::vector<std::string> parseListEnv(std::string_view key);

// A decimal integer with an optional sign, in the 64-bit range.
Result<std::int64_t> parseInteger(std::string_view s);

// Duration text: an optional sign, then one or more groups of a decimal
// number (with an optional fraction) and a unit among ns, us (µs), ms, s, m,
// h ("90s", "1m30s"); "0" alone is zero. nullopt when the text does not have
// that form or the total does not fit.
std::optional<std::chrono::nanoseconds> parseDurationText(std::string_view s);

// `key` as a duration text, or else as a decimal integer counting seconds;
// `fallback` when blank. Fails with "invalid duration for <key>: …" or
// "<key> must be positive".
Result<std::chrono::nanoseconds> parseDurationEnv(std::string_view key, std::chrono::nanoseconds fallback);

}  // namespace tavrin
