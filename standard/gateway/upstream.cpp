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
    for (const http::Header& h : incoming.headers) {
        if (text::equalsIgnoreCaseAscii(h.name, "Host") || text::equalsIgnoreCaseAscii(h.name, "Content-Length") ||
            text::equalsIgnoreCaseAscii(h.name, "Transfer-Encoding")) {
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

Result<UpstreamReply> performRequest(const http::Request& incoming, const log::Logger& logger,
                                     const std::string& target, std::string_view apiKey) {
    auto url = http::parseUrl(target);
    if (!url) return fail(wrap("failed to parse URL", url.error()));
    if (isMockUrl(*url)) return handleMockRequest(*url, incoming.method, incoming.body);

    const http::ClientRequest request{incoming.method, target, forwardedHeaders(incoming), incoming.body};
    const std::string maskedURL = maskAPIKey(target, apiKey);
    logger.info("ℹ️ Making HTTP request", "method", request.method, "url", maskedURL, "headers",
                headersForLog(request.headers));

    auto response = http::httpClient().perform(request);
    if (!response) {
        const std::string error = maskAPIKey(response.error().error.message(), apiKey);
        if (response.error().status == 0) {
            logger.error("❌ HTTP request failed", "error", error, "url", maskedURL);
        } else {
            logger.error("❌ Failed to read response body", "error", error, "statusCode", response.error().status);
        }
        return fail(Error(error));
    }
    logger.info("ℹ️ HTTP response received", "statusCode", response->status, "responseBody", response->body,
                "responseHeaders", response->headersJson());
    return UpstreamReply{std::move(response->body), response->status};
}

}  // namespace tavrin::gateway
