#pragma once

// Readers of settings from the process environment. Values are trimmed of
// Unicode white space, and a blank value counts as unset.

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tavrin
