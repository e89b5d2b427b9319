/*
 * Carries the gateway's calls to PostgREST. performRequest checks the target, answers at once from
 * canned data for a mock address, and otherwise logs the call and returns a Forward for the server
 * to run. When the response comes, upstreamAnswered logs it if asked and passes a reply or a
 * failure to the route's handler. The header helpers choose what is passed on and mask what is
 * logged.
 */
#include "standard/gateway/upstream.hpp"

#include <utility>

#include "common/http/client.hpp"
#include "common/http/url.hpp"
#include "common/json/document.hpp"
#include "common/text/unicode.hpp"
#include "standard/gateway/mock.hpp"
#include "standard/gateway/secrets.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::gateway {

std::vector<http::Header> forwardedHeaders(const http::Request& incoming, std::vector<http::Header> defaults) {
    // The defaults are taken as they stand and compared exactly below, so their names must already
    // be in canonical form.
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
            // An incoming "content-type" thus replaces the default "Content-Type" value instead of
            // adding a second header.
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

std::string headersForLog(const std::vector<http::Header>& headers) {
    std::vector<NamedText> pairs;
    pairs.reserve(headers.size());
    for (const http::Header& h : headers) pairs.push_back(NamedText{h.name, maskHeaderValue(h.name, h.value)});
    return encodeNamedLists(std::move(pairs));
}

UpstreamCall forwardedCall(const http::Request& incoming, const std::string& target) {
    // The remaining fields keep their defaults: canned answers by resource name, no body size in
    // the log, and the outcome logged.
    return UpstreamCall{http::ClientRequest{incoming.method, target, forwardedHeaders(incoming), incoming.body}};
}

namespace {

// PostgREST's answer (and a failure to get it logged, when `logsOutcome`),
// handed to `then`.
http::Response upstreamAnswered(const GatewayContext& gateway, bool logsOutcome, const std::string& maskedURL,
                                std::expected<http::ClientResponse, http::ClientError> response,
                                const ReplyHandler& then) {
    const log::Logger& logger = gateway.logger;
    if (!response) {
        // Masked once here, because the same text goes to the log and into the failure handed to
        // the route.
        const std::string error = maskAPIKey(response.error().error.message(), gateway.cfg.postgrestAnonKey);
        const long status = response.error().status;
        // Status 0 means no answer came; any other value belongs to an answer whose body could not
        // be read. The step below is chosen by the same test.
        if (logsOutcome && status == 0) {
            logger.error(logline::kUpstreamRequestFailed, "error", error, "url", maskedURL);
        } else if (logsOutcome) {
            logger.error(logline::kUpstreamResponseUnread, "error", error, "statusCode", status);
        }
        const auto step = status == 0 ? UpstreamFailure::Step::Send : UpstreamFailure::Step::Body;
        return then(std::unexpected(UpstreamFailure{Error(error), step, status}));
    }
    if (logsOutcome) {
        logger.info(logline::kUpstreamResponseReceived, "statusCode", response->status, "responseBody", response->body,
                    "responseHeaders", EncodedJSON{response->headersJSON()});
    }
    // The body is moved out only after the log call above has read it.
    return then(UpstreamReply{std::move(response->body), response->status});
}

}  // namespace

http::Answer performRequest(UpstreamCall call, const SharedGatewayContext& gateway, ReplyHandler then) {
    auto url = http::parseURL(call.request.url);
    if (!url) {
        // The handler runs at once, so a bad target gets its answer without an exchange.
        return then(
            std::unexpected(UpstreamFailure{wrap("failed to parse URL", url.error()), UpstreamFailure::Step::Address}));
    }
    // Decided before any logging, so a canned call writes no sending line.
    if (isMockURL(*url)) {
        auto answer = call.mock(*url, call.request.method, call.request.body);
        if (!answer) return then(std::unexpected(UpstreamFailure{answer.error(), UpstreamFailure::Step::Mock}));
        // Lets a route tell this reply from a real one; the order POST uses it to skip a log line.
        answer->canned = true;
        return then(*std::move(answer));
    }

    // Made now because the callback needs it after the request has been moved away.
    std::string maskedURL = maskAPIKey(call.request.url, gateway->cfg.postgrestAnonKey);
    const std::string headersText = headersForLog(call.request.headers);
    const EncodedJSON headers{headersText};
    if (call.logsBodySize) {
        gateway->logger.info(call.sendingMessage, "method", call.request.method, "url", maskedURL, "headers", headers,
                             "bodySize", call.request.body.size());
    } else {
        gateway->logger.info(call.sendingMessage, "method", call.request.method, "url", maskedURL, "headers", headers);
    }
    // The request is moved here, so everything that reads it for the log has to come earlier. The
    // callback owns all it uses, as it runs after this function has returned.
    return http::Forward{std::move(call.request),
                         [gateway, logsOutcome = call.logsOutcome, maskedURL = std::move(maskedURL),
                          then = std::move(then)](std::expected<http::ClientResponse, http::ClientError> response) {
                             return upstreamAnswered(*gateway, logsOutcome, maskedURL, std::move(response), then);
                         }};
}

}  // namespace tavrin::gateway
