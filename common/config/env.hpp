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

// The value of `key` trimmed of Unicode white space; empty when unset.
std::string trimmedEnv(std::string_view key);

// The trimmed value of `key`. When it is empty, `key` is appended to
// `missing` and empty text is returned, so a caller can report every missing
// setting at once.
std::string requiredEnv(std::string_view key, std::vector<std::string>& missing);

// Whether `id` may be written into a statement as a schema or table name
// unquoted: ASCII letters, digits and "_" only. Fails with "identifier cannot
// be empty" or "invalid character '<c>'" (the first offending character).
Result<void> validateIdentifier(std::string_view id);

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

// The longest duration a setting may have (100 years of 365 days): every
// such setting is added to a clock reading somewhere, and a reading plus this
// still fits the clocks' 64-bit nanosecond counts.
inline constexpr std::chrono::hours kLongestDurationSetting{876'000};

// `key` as a duration text, or else as a decimal integer counting seconds;
// `fallback` when blank. Fails with "invalid duration for <key>: …" (an
// unreadable value, or one longer than kLongestDurationSetting: "…: value out
// of range") or "<key> must be positive".
Result<std::chrono::nanoseconds> parseDurationEnv(std::string_view key, std::chrono::nanoseconds fallback);

}  // namespace tavrin
