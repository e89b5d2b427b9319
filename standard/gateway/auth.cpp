/*
 * Decides whether a HIS request may go on to its handler. The middleware reads both headers, logs
 * the request and hands the values to the credential check; a returned response answers the
 * request there, while an empty optional lets it pass. An absent header counts as an empty value
 * and is refused with 401.
 */
#include "standard/gateway/auth.hpp"

#include <algorithm>
#include <utility>

#include "common/text/constant_time.hpp"
#include "common/text/unicode.hpp"
#include "standard/gateway/envelopes.hpp"
#include "standard/gateway/secrets.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::gateway {

namespace {

// The length 2 is given because a view built from the bare literal would stop at the NUL and
// search for the comma alone.
bool hasCommaOrNUL(std::string_view s) { return s.find_first_of(std::string_view(",\0", 2)) != std::string_view::npos; }

}  // namespace

bool credentialsAccepted(std::string_view presentedID, std::string_view presentedKey, std::string_view validXID,
                         std::string_view validXKEY) {
    const std::string_view trimmedID = text::trimSpace(presentedID);
    const std::string_view trimmedKey = text::trimSpace(presentedKey);
    if (trimmedID.empty() || trimmedKey.empty()) return false;
    if (presentedID != trimmedID || presentedKey != trimmedKey) return false;
    if (hasCommaOrNUL(presentedID) || hasCommaOrNUL(presentedKey)) return false;
    // Both comparisons run before they are combined; joined directly with &&, a wrong ID would
    // skip the key comparison and the time taken would show it.
    const bool idMatches = text::constantTimeEquals(presentedID, validXID);
    const bool keyMatches = text::constantTimeEquals(presentedKey, validXKEY);
    return idMatches && keyMatches;
}

http::Router::Middleware authMiddleware(log::Logger logger, std::string validXID, std::string validXKEY) {
    return [logger = std::move(logger), validXID = std::move(validXID),
            validXKEY = std::move(validXKEY)](const http::Request& request) -> std::optional<http::Response> {
        const std::string_view id = request.header("x-id").value_or("");
        const std::string_view key = request.header("x-key").value_or("");
        logger.info(logline::kGatewayRequestReceived, "method", request.method, "path", request.path, "x-id",
                    text::trimSpace(id), "x-key", key.empty() ? std::string_view() : kSecretMask);
        if (!credentialsAccepted(id, key, validXID, validXKEY)) return errorResponse(401, "Unauthorized");
        if (request.method != "GET" && request.method != "POST") {
            return errorResponse(405, "Method Not Allowed");
        }
        return std::nullopt;
    };
}

}  // namespace tavrin::gateway
