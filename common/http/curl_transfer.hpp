#pragma once

// One libcurl transfer as both clients set it up and read it back: the
// request's options on an easy handle, the answer collected by the callbacks,
// and the outcome turned into a response or a client error. Shared by the
// blocking client and the one on the server's I/O threads, so both send the
// same bytes and report failures in the same words.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "common/context.hpp"
#include "common/http/client.hpp"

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

    // The outcome of a finished transfer on `handle`.
    std::expected<ClientResponse, ClientError> finish(CURL* handle, CURLcode code);

    // The error of a transfer given up before it finished (the caller went away).
    ClientError abandoned(const Error& why) const;

    // "Post \"url\"": how errors name the request.
    const std::string& what() const { return what_; }

private:
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int onPrerequest(void* user, char*, char*, int, int);

    const ClientRequest& request_;
    const ClientOptions& options_;
    const Context* ctx_;
    std::string what_;
    curl_slist* headers_ = nullptr;
    ClientResponse response_;
    char errorText_[CURL_ERROR_SIZE] = {0};
    // Whether a request went out and no answer has begun since; a second
    // request in that state is a resend after a broken connection.
    bool sentWithoutAnswer_ = false;
    bool repeatable_ = false;
    bool resendRefused_ = false;
};

}  // namespace tavrin::http::detail
