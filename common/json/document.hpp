#pragma once

// Reading and writing the JSON documents the services exchange with their
// peers (the HIS, PostgREST, the FHIR server).

#include <string>
#include <string_view>
#include <vector>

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

// encodeJSON's bytes for `value`, appended to `out` without a string of its own.
void appendEncodedJSON(std::string& out, const nlohmann::json& value);

// encodeJSON's bytes for `text` as a JSON string, appended to `out`; plain
// printable ASCII (the usual header name or value) is copied as it stands.
void appendEncodedJSONString(std::string& out, std::string_view text);

// A JSON text written as it stands where a JSON value goes (a log attribute),
// for a document already encoded once for another use.
struct EncodedJSON {
    std::string_view text;
};

// Name/value pairs as encodeJSON writes the object {"name":["value", ...]}:
// names in ascending byte order, the values of one name in the order given.
struct NamedText {
    std::string_view name;
    std::string_view value;
};
std::string encodeNamedLists(std::vector<NamedText> pairs);

}  // namespace tavrin
