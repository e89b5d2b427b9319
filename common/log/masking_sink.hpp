#pragma once

// The safety net under "secrets are masked where they are logged": a sink
// that masks every configured secret in each whole line before handing it on.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/log/logger.hpp"
#include "common/text/secrets.hpp"

namespace tavrin::log {

// Secrets shorter than this are left to the masking where they are logged and
// not masked in every line: a password "k" would otherwise turn every "k" of
// every line into the mask.
inline constexpr std::size_t kShortestSecretInLines = 4;

// A sink that writes each line to `inner` with every secret of `secrets`
// masked; `inner` itself when the set is empty. A line without a secret
// passes unchanged, at the cost of one search per form of each secret.
std::shared_ptr<Sink> maskingSink(std::shared_ptr<Sink> inner, text::SecretSet secrets);

// One JSON line with the secrets masked so that it stays one JSON line: text
// inside strings is masked as the string holds it (escapes read), and a number
// or literal holding a secret becomes the string of the mask. Only a secret
// made of JSON's own punctuation is masked in the line's raw text, which may
// leave a line that is no longer JSON; no secret is ever left.
std::string maskJSONLine(std::string_view line, const text::SecretSet& secrets);

}  // namespace tavrin::log
