#pragma once

// Reading and writing the JSON documents the services exchange with their
// peers (the HIS, PostgREST, the FHIR server).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tavrin {

// Deepest nesting of arrays and objects a document may have.
inline constexpr std::size_t kMaxJSONDepth = 512;

// Reads `text` as exactly one JSON value with optional white space around it
// and nothing else. Of duplicate object members the last one counts. Fails
// (nullopt) on invalid JSON, invalid UTF-8, a byte-order mark, or nesting
// deeper than kMaxJSONDepth. Numbers keep the form they were written in: a
// number without a fraction comes back as an integer, so 70.0 and 1e2 are
// written again as 70 and 100.
Result<nlohmann::json> parseJSONDocument(std::string_view text);

// Compact JSON, object members in ascending order of name; invalid UTF-8 in a
// string is replaced by U+FFFD rather than refused.
std::string encodeJSON(const nlohmann::json& document);

}  // namespace tavrin
