#pragma once

// Looking for configured secrets in what a program wrote, in every form a
// secret takes in a text: as it is, percent-encoded (as in a URL) and escaped
// as inside a JSON string (as in a log line) — and not only whole: a text that
// quotes a piece of a secret leaks it too.

#include <cstddef>
#include <string>
#include <vector>

namespace tavrin::testing {

// The forms of `secret`, and of every piece of it at least `shortest` bytes
// long, that occur in `output`, each once.
std::vector<std::string> leaks(const std::string& output, const std::string& secret, std::size_t shortest = 6);

// Percent-encoding of every byte but ASCII letters, digits, "-", ".", "_"
// and "~", with upper-case digits.
std::string percentEncoded(const std::string& text);

}  // namespace tavrin::testing
