#pragma once

// URLs and query strings: splitting a URL into its parts, reading a query with
// the usual form rules, and percent-encoding a query component strictly.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/text/percent_encoding.hpp"

namespace tavrin::http {

struct URL {
    std::string scheme;    // as written ("http", "MOCK")
    std::string host;      // the authority without user information: "db:3000"
    std::string path;      // as written, still percent-encoded
    std::string rawQuery;  // after "?", without it, not decoded
    std::string fragment;

    // Query parameters of rawQuery, decoded.
    std::vector<std::pair<std::string, std::string>> query() const;
};

// Splits `text` into its parts. Fails on control characters or spaces, on a
// malformed scheme, and on a bad percent-escape in the host; the error quotes
// the URL with its user information masked.
Result<URL> parseURL(std::string_view text);

// Reads a query string with the form rules: pairs separated by "&", "%XX"
// decoded, "+" a space, a pair without "=" is a name with an empty value.
// Empty pairs are skipped; a malformed escape is kept as written. Pairs keep
// their order, repeated names included.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// The first value of `name`, or nullopt when it is absent.
std::optional<std::string> firstQueryValue(const std::vector<std::pair<std::string, std::string>>& query,
                                           std::string_view name);

// Percent-encoding as URLs write it (common/text/percent_encoding.hpp).
using text::percentDecode;
using text::percentEncode;

// `value` as one path segment: percent-encoded as by percentEncode, so that a
// "/", "?", "#" or "%" in it stays part of it. Empty text, "." and ".." are
// refused: a path reads them as no segment, this one and the one above, so
// appended to a resource path they would address another resource.
Result<std::string> encodePathSegment(std::string_view value);

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the others lower case. A name holding a character that
// cannot appear in a header name is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace tavrin::http
