#include "standard/gateway/upstream.hpp"

#include <utility>

#include "common/http/client.hpp"
#include "common/http/url.hpp"
#include "common/text/unicode.hpp"
#include "standard/gateway/mock.hpp"
#include "standard/gateway/secrets.hpp"

namespace tavrin::gateway {

std::vector<http::Header> forwardedHeaders(const http::Request& incoming, std::vector<http::Header> defaults) {
    std::vector<http::Header> out = std::move(defaults);
    out.reserve(out.size() + incoming.headers.size());
    for (const http::Header& h : incoming.headers) {
        if (text::equalsIgnoreCaseASCII(h.name, "Host") || text::equalsIgnoreCaseASCII(h.name, "Content-Length") ||
            text::equalsIgnoreCaseASCII(h.name, "Transfer-Encoding")) {
            continue;
        }
        std::string name = http::canonicalHeaderName(h.name);
        bool replaced = false;
        for (http::Header& existing : out) {
            if (existing.name == name) {
                existing.value = h.value;
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(http::Header{std::move(name), h.value});
    }
    return out;
}

nlohmann::json headersForLog(const std::vector<http::Header>& headers) {
    nlohmann::json out = nlohmann::json::object();
    for (const http::Header& h : headers) out[h.name].push_back(maskHeaderValue(h.name, h.value));
    return out;
}

http::Answer performRequest(const http::Request& incoming, const SharedGatewayContext& gateway,
                            const std::string& target, ReplyHandler then) {
    auto url = http::parseURL(target);
    if (!url) return then(fail(wrap("failed to parse URL", url.error())));
    if (isMockURL(*url)) return then(handleMockRequest(*url, incoming.method, incoming.body));

    const std::string_view apiKey = gateway->cfg.postgrestAnonKey;
    http::ClientRequest request{incoming.method, target, forwardedHeaders(incoming), incoming.body};
    std::string maskedURL = maskAPIKey(target, apiKey);
    gateway->logger.info("ℹ️ Making HTTP request", "method", request.method, "url", maskedURL, "headers",
                         headersForLog(request.headers));

    return http::Forward{std::move(request), [gateway, maskedURL = std::move(maskedURL), then = std::move(then)](
                                                 std::expected<http::ClientResponse, http::ClientError> response) {
                             const log::Logger& logger = gateway->logger;
                             if (!response) {
                                 const std::string error =
                                     maskAPIKey(response.error().error.message(), gateway->cfg.postgrestAnonKey);
                                 if (response.error().status == 0) {
                                     logger.error("❌ HTTP request failed", "error", error, "url", maskedURL);
                                 } else {
                                     logger.error("❌ Failed to read response body", "error", error, "statusCode",
                                                  response.error().status);
                                 }
                                 return then(fail(Error(error)));
                             }
                             logger.info("ℹ️ HTTP response received", "statusCode", response->status, "responseBody",
                                         response->body, "responseHeaders", response->headersJSON());
                             return then(UpstreamReply{std::move(response->body), response->status});
                         }};
}

}  // namespace tavrin::gateway
