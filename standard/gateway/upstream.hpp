#pragma once

// Calls from the gateway to PostgREST: the headers passed on from the HIS, the
// way they are logged, and the forwarding of a query as an exchange the
// server runs on its I/O threads.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/http/client.hpp"
#include "common/http/message.hpp"
#include "common/http/router.hpp"
#include "common/http/url.hpp"
#include "common/log/logger.hpp"
#include "standard/config.hpp"
#include "standard/gateway/mock.hpp"
#include "standard/gateway/upstream_reply.hpp"
#include "standard/log_lines.hpp"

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

// A header collection as logged, encoded: {"Name":["value"]}, "x-key" masked.
std::string headersForLog(const std::vector<http::Header>& headers);

// How canned answers stand in for PostgREST (see mock.hpp).
using MockAnswers = Result<UpstreamReply> (*)(const http::URL& url, std::string_view method, std::string_view body);

// One call to PostgREST as a route makes it, and how it is logged.
struct UpstreamCall {
    http::ClientRequest request;
    // What answers when the target's scheme is "mock".
    MockAnswers mock = handleMockRequest;
    // The line logged before the request goes out (with "method", "url" and
    // "headers", and "bodySize" when `logsBodySize`).
    std::string_view sendingMessage = logline::kUpstreamRequestStarting;
    bool logsBodySize = false;
    // Whether the answer and a failure to get it are logged here ("ℹ️ HTTP
    // response received", "❌ HTTP request failed", "❌ Failed to read
    // response body"); a route that logs them in its own words says no.
    bool logsOutcome = true;
};

// Why a call gave no reply, and at which step.
struct UpstreamFailure {
    enum class Step {
        Address,  // the target is not a URL; `error` wraps the parser's error
        Mock,     // the canned answer could not be made
        Send,     // no answer came
        Body,     // the answer's body could not be read (`status` is the answer's)
    };
    Error error;  // for Send and Body, its text with the API key masked
    Step step = Step::Send;
    long status = 0;
};

// What to do with PostgREST's body and status (a 4xx or 5xx answer is a
// reply, not an error), or with the failure to get them.
using ReplyHandler = std::function<http::Response(std::expected<UpstreamReply, UpstreamFailure>)>;

// Sends `call` to its target, or answers from canned data when the target's
// scheme is "mock" (then `then` runs at once).
http::Answer performRequest(UpstreamCall call, const SharedGatewayContext& gateway, ReplyHandler then);

// The call a GET route makes: the incoming request's method, body and headers
// to `target`, logged as the gateway always has.
UpstreamCall forwardedCall(const http::Request& incoming, const std::string& target);

}  // namespace tavrin::gateway
