#pragma once

// Every secret tavrinmiddle-custom is configured with, for the log sink that
// masks them in each line as a last resort.

#include <string>
#include <string_view>
#include <vector>

#include "common/text/secrets.hpp"
#include "custom/config.hpp"

namespace tavrin::custom {

// The password of a DB_TORVALEN address as written and as read (percent-
// decoded in the URL form), and the whole "user:password"; nothing when the
// address has no password. An address that cannot be read still gives the
// "user:password" before its last "@".
std::vector<std::string> dsnSecrets(std::string_view dsn);

// The database passwords of DB_HOST and DB_TORVALEN, the verification key,
// and the user information of RAVELO_REPORT_VERIFY_URL and FHIR_URL; those
// shorter than log::kShortestSecretInLines are left out.
text::SecretSet configuredSecrets(const Config& cfg);

}  // namespace tavrin::custom
