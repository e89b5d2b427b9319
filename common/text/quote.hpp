#pragma once

// Quoted values for error texts that show a setting's value or one of its
// characters: invisible and misleading characters are escaped, so that what
// the operator reads is what the setting holds.

#include <string>
#include <string_view>

namespace tavrin::text {

// "text" with backslash escapes; a byte that is not valid UTF-8 is shown as \xNN.
std::string quoteText(std::string_view s);

// The character at `pos` of `s` in single quotes ('-', 'é', '\t', '\x00').
std::string quoteCharAt(std::string_view s, std::size_t pos);

}  // namespace tavrin::text
