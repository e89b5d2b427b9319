#pragma once

// Calls from the gateway to PostgREST: the headers passed on from the HIS, the
// way they are logged, and the forwarding of a query.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/http/message.hpp"
#include "common/log/logger.hpp"
#include "standard/gateway/upstream_reply.hpp"

namespace tavrin::gateway {

// The headers of an outgoing request: `defaults` first, then every header of
// the incoming request with its name in canonical form, a later value
// replacing an earlier one. Host, Content-Length and Transfer-Encoding belong
// to the outgoing request itself and are not copied.
std::vector<http::Header> forwardedHeaders(const http::Request& incoming, std::vector<http::Header> defaults = {});

// A header collection as logged: {"Name":["value"]}, "x-key" masked.
nlohmann::json headersForLog(const std::vector<http::Header>& headers);

// Forwards the incoming request's method, body and headers to `target` (or
// answers from canned data when its scheme is "mock") and returns PostgREST's
// body and status; a 4xx or 5xx answer is a reply, not an error. `apiKey` is
// only used to keep the key out of log lines.
Result<UpstreamReply> performRequest(const http::Request& incoming, const log::Logger& logger,
                                     const std::string& target, std::string_view apiKey);

}  // namespace tavrin::gateway
