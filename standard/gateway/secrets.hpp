#pragma once

// Keeping the PostgREST key and the HIS key out of log lines. Secrets are
// masked where a line is written, with one fixed text that never depends on
// the secret.

#include <string>
#include <string_view>

#include "common/text/secrets.hpp"

namespace tavrin::gateway {

using text::kSecretMask;

// Replaces the value of every "apikey" query parameter found in `text` (a URL
// or an error text quoting one) with the mask. When the configured key is
// known, that exact key is masked even if it contains URL delimiters. The
// user information of any URL in the text is masked too.
std::string maskAPIKey(std::string_view text, std::string_view knownKey = {});

// The value to log for a header: the mask for "x-key" and the other
// credential headers (text::isSecretHeader, any letter case), the value
// itself otherwise.
std::string_view maskHeaderValue(std::string_view name, std::string_view value);

}  // namespace tavrin::gateway
