#pragma once

// Authentication of HIS requests by the "x-id" and "x-key" headers. Every
// path is guarded, health routes included.

#include <string>
#include <string_view>

#include "common/http/router.hpp"
#include "common/log/logger.hpp"

namespace tavrin::gateway {

// Whether the presented credentials, as the HTTP layer delivered them, are the
// configured ones: both non-blank, neither carrying Unicode white space at
// either end, neither containing a comma or NUL, and both equal byte for byte
// to the configured values (compared in constant time).
bool credentialsAccepted(std::string_view presentedID, std::string_view presentedKey, std::string_view validXID,
                         std::string_view validXKEY);

// Logs every request ("ℹ️ incoming request"), refuses bad credentials with 401
// and, after good ones, every method other than GET and POST with 405.
http::Router::Middleware authMiddleware(log::Logger logger, std::string validXID, std::string validXKEY);

}  // namespace tavrin::gateway
