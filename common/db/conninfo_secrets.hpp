#pragma once

// The passwords a PostgreSQL connection string holds, and libpq's error texts
// with them masked. libpq quotes parts of the string it could not read (a
// token that is not well percent-encoded, the whole URL when a bracket is not
// closed, a word of an unquoted password with a space), so every error that
// comes out of connecting goes through maskConninfoSecrets.

#include <string>
#include <string_view>
#include <vector>

#include "common/text/secrets.hpp"

namespace tavrin::db {

// The password texts of `conninfo`, as written: in a URL the user
// information and its password and any "password" or "sslpassword"
// parameter; in the key=value form the value of "password" and
// "sslpassword", quoted or not, and the whole text up to the next keyword (an
// unquoted password with spaces).
std::vector<std::string> conninfoPasswords(std::string_view conninfo);

// Adds every secret of `conninfo` to `secrets`: the texts above and the
// password as libpq reads it.
void addConninfoSecrets(text::SecretSet& secrets, std::string_view conninfo);

// `text` (an error from connecting with `conninfo`) with the passwords and the
// user information of any URL masked, and any double-quoted fragment that is a
// piece of a password too.
std::string maskConninfoSecrets(std::string_view text, std::string_view conninfo);

}  // namespace tavrin::db
