#pragma once

// The HIS database address (DB_TORVALEN). Two forms are accepted:
//   user:password@tcp(host:port)/dbname?param=value     (the common driver form)
//   mysql://user:password@host:port/dbname?param=value  (a URL, percent-encoded)
// Parameters that mean something to this client are honoured (charset,
// collation, timeout, readTimeout, writeTimeout, tls); those that only steered
// another driver's decoding of values are accepted and ignored; anything else
// is refused. The user information ends at the last "@", so a password may
// hold "@", ":", "/" and "?" as they are (in the URL form percent-encoding
// works too); an "@" after it, in a parameter say, must be written "%40".
// Error texts never repeat the password.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavrin::mysql {

enum class TLSMode { Off, Preferred, Required, SkipVerify };

// The longest time-out the client can apply: it counts them in milliseconds
// as an int (about 24.8 days). A longer "timeout", "readTimeout" or
// "writeTimeout" parameter is refused.
inline constexpr std::chrono::seconds kLongestTimeout{2'147'483};

struct DSN {
    std::string user;
    std::string password;
    std::string host = "127.0.0.1";
    unsigned port = 3306;
    std::string unixSocket;  // set for unix(/path) addresses
    std::string database;
    std::string charset;  // empty: the client's default
    std::string collation;
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::optional<std::chrono::milliseconds> readTimeout;
    std::optional<std::chrono::milliseconds> writeTimeout;
    TLSMode tls = TLSMode::Off;
    std::vector<std::string> ignoredParameters;  // accepted, without effect here
};

Result<DSN> parseDSN(std::string_view text);

}  // namespace tavrin::mysql
