#pragma once

// Percent-encoding ("%XX") of text, as URLs and connection strings write it.

#include <string>
#include <string_view>

#include "common/text/ascii.hpp"

namespace tavrin::text {

// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" as "%XX",
// the two digits taken from `hexDigits` (upper case unless told otherwise).
std::string percentEncode(std::string_view text, const char* hexDigits = kUpperHexDigits);

// Decodes "%XX" (and "+" as a space when `plusIsSpace`); a malformed escape is
// kept as written.
std::string percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace tavrin::text
