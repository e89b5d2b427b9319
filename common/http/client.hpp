#pragma once

// Outgoing HTTP on libcurl. A client keeps a pool of curl handles: a request
// takes an idle handle (or makes one), uses it alone, and gives it back, so
// connections are reused across requests and threads without two threads ever
// sharing one connection cache. Redirects are followed (at most 10; never
// from https to http, and credential headers only to the origin they were
// meant for), cookies are never kept, and the whole response body is read
// before a call returns.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/message.hpp"

namespace tavrin::http {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order. Host, Content-Length and Transfer-Encoding here are
    // ignored: the request's own are sent.
    std::vector<Header> headers;
    std::string body;
};

struct ClientResponse {
    long status = 0;
    std::string reason;           // the reason phrase of the status line, as received
    std::vector<Header> headers;  // of the final response, names as received
    std::string body;

    // The headers as the encoded JSON object of canonical name -> list of
    // values, for a log line: the values of credential headers (Set-Cookie,
    // ...) masked.
    std::string headersJSON() const;
    // "201 Created": the code and the reason phrase (the standard one when the
    // peer sent none).
    std::string statusText() const;
};

struct ClientError {
    Error error;
    // The status of an answer whose head arrived but whose body could not be
    // read whole; 0 when no answer arrived at all.
    long status = 0;
    // That answer as far as it arrived (status, headers, the body bytes read),
    // for callers that go by the status alone.
    std::optional<ClientResponse> partial;
};

struct ClientOptions {
    // Overall limit of one request: connecting, sending, waiting, reading the
    // whole body. Zero means no limit of the client's own.
    std::chrono::milliseconds timeout{0};
    // Limit of establishing the connection alone (curl's own default when zero).
    std::chrono::milliseconds connectTimeout{0};
    long maxRedirects = 10;
    // When a reused connection breaks before any answer arrived, curl sends
    // the request again on a new one. False: only GET and HEAD are sent again;
    // anything else fails, since its bytes may have reached the peer.
    bool resendAfterBrokenConnection = true;
};

// A client is made by its owner (once, at start) and handed to those that
// send with it; it may be used from several threads at once.
class HTTPClient {
public:
    explicit HTTPClient(ClientOptions options = {});
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Sends the request and reads the whole answer. Any HTTP status is a
    // response, not an error. Errors read like
    //   Post "http://host/x": Failed to connect to host port 80 after 0 ms: Couldn't connect to server
    // quoting the URL as given but for its user information, which is
    // masked (mask other secrets, such as an "apikey" parameter, before
    // logging them); a time-out (the client's limit or the context's
    // deadline) is tagged kTimeoutTag, a cancellation kCancelledTag.
    std::expected<ClientResponse, ClientError> perform(const ClientRequest& request, const Context& ctx = {}) const;

private:
    struct Pool;
    ClientOptions options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace tavrin::http
