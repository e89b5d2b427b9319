/*
 * Carries one request through curl: prepare() sets the options, the static callbacks collect the
 * answer through the `user` pointer, and followRedirect() sets the same handle up again for each
 * hop. finish() comes last, since it moves the collected response out. The handle holds pointers
 * to this object, its strings and its header lists, so the object must stay in place until the
 * handle is reset or done with. Flags set in the callbacks tell finish() why a transfer was
 * aborted.
 */
#include "common/http/curl_transfer.hpp"

#include <algorithm>
#include <mutex>

#include "common/text/secrets.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::http::detail {

void initCurlOnce() {
    static std::once_flag once;
    // call_once makes threads that construct clients at the same moment wait until curl's global
    // set-up is complete.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The request and the options are kept by reference, so both must outlive the transfer; curl also
// reads the body straight from the request.
CurlTransfer::CurlTransfer(const ClientRequest& request, const ClientOptions& options, const Context* ctx)
    : request_(request), options_(options), ctx_(ctx) {
    what_ = describeRequest(request.method, request.url);
}

CurlTransfer::~CurlTransfer() {
    // curl does not copy a header list, so both lists live until here; freeing a null list does
    // nothing.
    curl_slist_free_all(headers_);
    curl_slist_free_all(otherOrigin_);
}

std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    t->response_.body.append(data, size * count);
    // Returning any other count than the one handed over would make curl fail the transfer.
    return size * count;
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim answer):
        // "HTTP/1.1 201 Created\r\n".
        t->sentWithoutAnswer_ = false;
        // Headers of an interim answer such as 103 are dropped here, so only those of the latest
        // answer remain.
        t->response_.headers.clear();
        t->response_.reason.clear();
        const auto code = line.find(' ');
        // The reason starts after the second space: in "HTTP/1.1 201 Created" the spaces are at 8
        // and 12, so the text from 13 on is kept. A status line without a second space leaves the
        // reason empty.
        const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (reason != std::string_view::npos) {
            t->response_.reason = std::string(text::trimSpace(line.substr(reason + 1)));
        }
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response_.headers.push_back(
            Header{std::string(line.substr(0, colon)), std::string(text::trimSpace(line.substr(colon + 1)))});
    }
    return size * count;
}

// Runs before every request curl sends on a connection: the first one (of
// each request of a redirect chain) and one after a reused connection broke
// before any answer came. That last resend is refused for a request that is
// not repeatable (see ClientOptions::resendAfterBrokenConnection).
int CurlTransfer::onPrerequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<CurlTransfer*>(user);
    // A POST with resending switched off: the first call sets sentWithoutAnswer_; if the reused
    // connection breaks, the second call finds it still set and aborts. A status line in between
    // clears the flag in onHeader().
    if (t->sentWithoutAnswer_ && !t->repeatable_) {
        t->resendRefused_ = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t->sentWithoutAnswer_ = true;
    return CURL_PREREQFUNC_OK;
}

int CurlTransfer::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<CurlTransfer*>(user);
    // A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which finish() reports
    // with the context's stop reason.
    return t->ctx_ != nullptr && t->ctx_->cancelled() ? 1 : 0;
}

void CurlTransfer::prepare(CURL* handle, std::optional<std::chrono::milliseconds> limit) {
    buildHeaderLists();
    url_ = request_.url;
    // Kept as a point in time so that followRedirect() can give later hops only what is left of
    // the limit.
    if (limit) deadline_ = std::chrono::steady_clock::now() + *limit;

    curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
    // Without this curl may use signals for time-outs, which does not work with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by followRedirect(), never by curl itself.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, schemeOf(url_) == "https" ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    if (ctx_ != nullptr) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_);
    repeatable_ = options_.resendAfterBrokenConnection || request_.method == "GET" || request_.method == "HEAD";
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onPrerequest);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, this);
    setMethod(handle);

    if (limit) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (options_.connectTimeout.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    }
}

void CurlTransfer::buildHeaderLists() {
    for (const Header& h : request_.headers) {
        if (isOwnHeader(h.name)) continue;
        // "Name;" is how curl sends a header with an empty value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        headers_ = curl_slist_append(headers_, line.c_str());
        // Headers left out here are the ones withheld when a redirect leads to another origin.
        if (!text::isSecretHeader(h.name)) otherOrigin_ = curl_slist_append(otherOrigin_, line.c_str());
    }
    // No "Expect: 100-continue" of curl's own: it would stall large bodies.
    const bool callerSetsExpect = std::any_of(request_.headers.begin(), request_.headers.end(), [](const Header& h) {
        return text::equalsIgnoreCaseASCII(h.name, "Expect");
    });
    if (!callerSetsExpect) {
        // A name with a colon and no value tells curl to leave out its own header of that name.
        // Both lists need it, as either may be in use.
        headers_ = curl_slist_append(headers_, "Expect:");
        otherOrigin_ = curl_slist_append(otherOrigin_, "Expect:");
    }
}

void CurlTransfer::setMethod(CURL* handle) {
    if (request_.method == "GET" && request_.body.empty()) {
        // A GET with a body takes the last branch instead, where the body is set and the method
        // word is kept by CURLOPT_CUSTOMREQUEST.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request_.method == "HEAD") {
        // HEAD must use NOBODY: with only a custom method word curl would wait for a body that
        // never comes.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (!request_.body.empty() || request_.method == "POST" || request_.method == "PUT") {
            // curl keeps this pointer without copying, and the explicit size lets the body contain
            // zero bytes. POST and PUT come here even when empty, so that a length of 0 is sent.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request_.body.data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
            sendsBody_ = true;
        }
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
}

bool CurlTransfer::followRedirect(CURL* handle, CURLcode code) {
    // With maxRedirects at 0 or below, a redirect answer is returned to the caller as the
    // response.
    if (code != CURLE_OK || options_.maxRedirects <= 0) return false;
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return false;  // not a redirect, or one without a usable Location
    // Copied because the string belongs to the handle, which is about to be changed.
    std::string next(location);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    // With a limit of 10, ten redirects are followed and the eleventh ends in an error.
    if (redirects_ >= options_.maxRedirects) {
        notFollowed_ = Error(what_ + ": Maximum (" + std::to_string(options_.maxRedirects) + ") redirects followed");
        return false;
    }
    if (const std::string refusal = redirectRefusal(url_, next); !refusal.empty()) {
        notFollowed_ = Error(what_ + ": " + refusal);
        return false;
    }
    ++redirects_;
    if ((status == 301 || status == 302 || status == 303) && sendsBody_) {
        // The method word stays (CURLOPT_CUSTOMREQUEST); the body goes.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        sendsBody_ = false;
    }
    url_ = std::move(next);
    curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
    // Compared with the original URL, not the previous hop, so credentials are withheld on another
    // origin and sent again if the chain returns to the first.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, sameOrigin(request_.url, url_) ? headers_ : otherOrigin_);
    if (deadline_) {
        // The overall limit covers every request of the chain.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        // With 10 s overall and 4 s used, the next hop gets 6000 ms. The floor of 1 keeps a spent
        // deadline from becoming 0, which curl takes as no limit.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
    }
    // The redirect's own answer is not kept.
    response_ = ClientResponse{};
    sentWithoutAnswer_ = false;
    // Cleared so that finish() cannot report a message left from an earlier hop.
    errorText_[0] = '\0';
    return true;
}

ClientError CurlTransfer::abandoned(const Error& why) const { return ClientError{wrap(what_, why), 0, std::nullopt}; }

std::expected<ClientResponse, ClientError> CurlTransfer::finish(CURL* handle, CURLcode code) {
    // Comes first because the transfer itself ended with CURLE_OK; otherwise the refused redirect
    // would be returned as a normal response.
    if (notFollowed_) return std::unexpected(ClientError{*notFollowed_, 0, std::nullopt});
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
        response_.status = status;
        return std::move(response_);
    }
    // curl's own words may quote a URL.
    const std::string_view curlText =
        errorText_[0] != '\0' ? std::string_view(errorText_) : std::string_view(curl_easy_strerror(code));
    // The refused resend is tested first, since it too ends with CURLE_ABORTED_BY_CALLBACK and
    // would otherwise be taken for a cancellation.
    Error err = resendRefused_
                    ? Error(what_ + ": the connection closed before an answer came; the request is not sent again")
                : code == CURLE_ABORTED_BY_CALLBACK && ctx_ != nullptr
                    ? wrap(what_, ctx_->stopReason())
                    : Error(what_ + ": " + text::maskURLCredentials(curlText));
    if (code == CURLE_OPERATION_TIMEDOUT) err.tag(kTimeoutTag);
    // A redirect that would have been followed is not the answer: the
    // failure came before the final answer's head.
    const bool following = options_.maxRedirects > 0 &&
                           (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    const bool hasLocation = std::any_of(response_.headers.begin(), response_.headers.end(), [](const Header& h) {
        return text::equalsIgnoreCaseASCII(h.name, "Location");
    });
    // A 302 with a Location whose body broke off counts as no answer: status 0 and no partial. A
    // 500 cut off in its body keeps its status and the bytes read.
    if (following && hasLocation) status = 0;
    ClientError failed{std::move(err), status, std::nullopt};
    if (status != 0) {
        response_.status = status;
        failed.partial = std::move(response_);
    }
    return std::unexpected(std::move(failed));
}

}  // namespace tavrin::http::detail
