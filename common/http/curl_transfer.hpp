#pragma once

// One libcurl transfer of the blocking client: the request's options on an
// easy handle, the answer collected by the callbacks, redirects followed, and
// the outcome turned into a response or a client error. The rules it shares
// with the client on the server's I/O threads (how errors name a request,
// origins, which redirects are refused) are in request_rules.hpp.
//
// Redirects are followed here rather than by curl, which would send the
// request's own headers to wherever a redirect points. The credential headers
// (text::isSecretHeader) go only to the origin (scheme, host and port) the
// request was made for; a redirect from https to anything but https is
// refused. The method and body follow curl's rules: after 301, 302 or 303 a
// request with a body is sent again without it (under its own method word),
// after 307 and 308 as it was.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "common/context.hpp"
#include "common/http/client.hpp"
#include "common/http/request_rules.hpp"

namespace tavrin::http::detail {

void initCurlOnce();

class CurlTransfer {
public:
    // `ctx` may be null (no cancellation of the caller's own); it must outlive
    // the transfer otherwise.
    CurlTransfer(const ClientRequest& request, const ClientOptions& options, const Context* ctx);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Sets every option of the request on `handle` (a fresh or reset handle);
    // `limit` is the overall time limit, if any.
    void prepare(CURL* handle, std::optional<std::chrono::milliseconds> limit);

    // After a transfer on `handle` ended with `code`: when its answer is a
    // redirect to follow, sets `handle` up for the next request and returns
    // true (perform it again); otherwise false, and finish() gives the
    // outcome.
    bool followRedirect(CURL* handle, CURLcode code);

    // The outcome of a finished transfer on `handle`.
    std::expected<ClientResponse, ClientError> finish(CURL* handle, CURLcode code);

    // The error of a transfer given up before it finished (the caller went away).
    ClientError abandoned(const Error& why) const;

    // "Post \"url\"": how errors name the request (the URL's user
    // information masked).
    const std::string& what() const { return what_; }

private:
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int onPrerequest(void* user, char*, char*, int, int);
    // The steps of prepare: the header lists (for the request's origin, and
    // without the secret ones for another), and the method with its body.
    void buildHeaderLists();
    void setMethod(CURL* handle);

    const ClientRequest& request_;
    const ClientOptions& options_;
    const Context* ctx_;
    std::string what_;
    curl_slist* headers_ = nullptr;      // every header of the request
    curl_slist* otherOrigin_ = nullptr;  // the same without credentials
    std::string url_;                    // where the current request goes
    bool sendsBody_ = false;
    long redirects_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<Error> notFollowed_;  // a redirect refused, and why
    ClientResponse response_;
    char errorText_[CURL_ERROR_SIZE] = {0};
    // Whether a request went out and no answer has begun since; a second
    // request in that state is a resend after a broken connection.
    bool sentWithoutAnswer_ = false;
    bool repeatable_ = false;
    bool resendRefused_ = false;
};

}  // namespace tavrin::http::detail
