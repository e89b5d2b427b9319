#pragma once

// Calls from the gateway to PostgREST: the headers passed on from the HIS, the
// way they are logged, and the forwarding of a query as an exchange the
// server runs on its I/O threads.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/http/message.hpp"
#include "common/http/router.hpp"
#include "common/log/logger.hpp"
#include "standard/config.hpp"
#include "standard/gateway/upstream_reply.hpp"

namespace tavrin::gateway {

// What the routes that call PostgREST share, made once at start and held by
// the routes and by every exchange under way.
struct GatewayContext {
    log::Logger logger;
    APIGatewayConfig cfg;
    // The two PostgREST resources every handler starts from; each already
    // carries the "apikey" query parameter, so handlers add filters with "&".
    std::string orderResource;
    std::string reportResource;
};
using SharedGatewayContext = std::shared_ptr<const GatewayContext>;

// The headers of an outgoing request: `defaults` first, then every header of
// the incoming request with its name in canonical form, a later value
// replacing an earlier one. Host, Content-Length and Transfer-Encoding belong
// to the outgoing request itself and are not copied.
std::vector<http::Header> forwardedHeaders(const http::Request& incoming, std::vector<http::Header> defaults = {});

// A header collection as logged: {"Name":["value"]}, "x-key" masked.
nlohmann::json headersForLog(const std::vector<http::Header>& headers);

// What to do with PostgREST's body and status (a 4xx or 5xx answer is a
// reply, not an error), or with the failure to get them.
using ReplyHandler = std::function<http::Response(Result<UpstreamReply>)>;

// Forwards the incoming request's method, body and headers to `target`, or
// answers from canned data when its scheme is "mock" (then `then` runs at
// once). Logs the request and PostgREST's answer as the gateway always has.
http::Answer performRequest(const http::Request& incoming, const SharedGatewayContext& gateway,
                            const std::string& target, ReplyHandler then);

}  // namespace tavrin::gateway
