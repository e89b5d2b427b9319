/*
 * Runs one blocking request at a time per caller on pooled curl handles. perform() builds a
 * CurlTransfer, takes a handle, works out the time limit, and repeats the transfer while
 * followRedirect() asks for it; finish() then turns the result into a response or an error. The
 * mutex guards only the list of idle handles, so requests on different threads run side by side.
 */
#include "common/http/client.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "common/http/curl_transfer.hpp"
#include "common/http/url.hpp"
#include "common/json/document.hpp"
#include "common/text/secrets.hpp"

namespace tavrin::http {

namespace {

// Idle handles kept for reuse; more may exist while many requests run at once.
constexpr std::size_t kMaxIdleHandles = 64;

}  // namespace

std::string ClientResponse::headersJSON() const {
    std::vector<std::string> names;
    names.reserve(headers.size());
    for (const Header& h : headers) names.push_back(canonicalHeaderName(h.name));
    std::vector<NamedText> pairs;
    pairs.reserve(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const Header& h = headers[i];
        // The secret check goes by the name as received, while the JSON key is the canonical form.
        pairs.push_back(NamedText{names[i], text::isSecretHeader(h.name) ? text::kSecretMask : h.value});
    }
    return encodeNamedLists(std::move(pairs));
}

std::string ClientResponse::statusText() const {
    std::string out = std::to_string(status);
    const std::string_view phrase = reason.empty() ? reasonPhrase(static_cast<unsigned>(status)) : reason;
    if (!phrase.empty()) out.append(" ").append(phrase);
    return out;
}

struct HTTPClient::Pool {
    std::mutex mu;
    std::vector<CURL*> idle;

    CURL* take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    // The reset also drops the options that point into the finished CurlTransfer, so it has to
    // come before another thread can take the handle.
    void give(CURL* handle) {
        // Reset options but keep the handle's live connections.
        curl_easy_reset(handle);
        std::lock_guard lock(mu);
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(handle);
            return;
        }
        curl_easy_cleanup(handle);
    }

    ~Pool() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }
};

HTTPClient::HTTPClient(ClientOptions options) : options_(options), pool_(std::make_unique<Pool>()) {
    detail::initCurlOnce();
}

HTTPClient::~HTTPClient() = default;

std::expected<ClientResponse, ClientError> HTTPClient::perform(const ClientRequest& request, const Context& ctx) const {
    detail::CurlTransfer transfer(request, options_, &ctx);
    // A context that has already stopped ends here, before a handle is taken or anything is sent.
    if (ctx.stopRequested()) return std::unexpected(transfer.abandoned(ctx.stopReason()));

    CURL* handle = pool_->take();
    if (handle == nullptr)
        return std::unexpected(ClientError{Error(transfer.what() + ": cannot create a transfer"), 0, std::nullopt});

    // The tighter of the client's limit and the context's deadline.
    std::optional<std::chrono::milliseconds> limit;
    if (options_.timeout.count() > 0) limit = options_.timeout;
    if (const auto left = ctx.remaining()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
        // curl reads a timeout of 0 as no limit, so a deadline already passed becomes 1 ms. With a
        // client limit of 5000 ms and 1200.3 ms left, the limit is 1201.
        if (ms.count() < 1) ms = std::chrono::milliseconds(1);
        if (!limit || ms < *limit) limit = ms;
    }
    transfer.prepare(handle, limit);
    CURLcode code = curl_easy_perform(handle);
    while (transfer.followRedirect(handle, code)) code = curl_easy_perform(handle);
    // finish() reads the status from the handle, so it must run before give() resets it.
    auto outcome = transfer.finish(handle, code);
    pool_->give(handle);
    return outcome;
}

}  // namespace tavrin::http
