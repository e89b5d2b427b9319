#pragma once

// Quoted values for error texts and log lines. Both quote with one set of
// escapes; they differ in what they leave as written.

#include <string>
#include <string_view>

namespace tavrin::text {

// "text" for an error text that shows a setting's value: invisible and
// misleading characters are escaped (\t, \x00, \u200b, ...), so that what the
// operator reads is what the setting holds; a byte that is not valid UTF-8 is
// shown as \xNN.
std::string quoteText(std::string_view s);

// "text" for a plain text line: only what would end the line or the quotes is
// escaped (quotes, backslashes, \n, \r, \t and other ASCII controls as \xNN);
// every other byte is written as it is.
std::string quoteOneLine(std::string_view s);

// The character at `pos` of `s` in single quotes ('-', 'é', '\t', '\x00'),
// escaped as quoteText escapes it.
std::string quoteCharAt(std::string_view s, std::size_t pos);

}  // namespace tavrin::text
