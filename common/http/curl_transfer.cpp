#include "common/http/curl_transfer.hpp"

#include <algorithm>
#include <mutex>

#include "common/text/unicode.hpp"

namespace tavrin::http::detail {

namespace {

// "POST" -> "Post", as the error texts write the method.
std::string methodWord(std::string_view method) {
    std::string word = text::toLowerAscii(method);
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

bool isOwnHeader(std::string_view name) {
    return text::equalsIgnoreCaseAscii(name, "Host") || text::equalsIgnoreCaseAscii(name, "Content-Length") ||
           text::equalsIgnoreCaseAscii(name, "Transfer-Encoding");
}

}  // namespace

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransfer::CurlTransfer(const ClientRequest& request, const ClientOptions& options, const Context* ctx)
    : request_(request), options_(options), ctx_(ctx) {
    what_ = methodWord(request.method);
    what_ += " \"";
    what_ += request.url;
    what_ += '"';
}

CurlTransfer::~CurlTransfer() { curl_slist_free_all(headers_); }

std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    t->response_.body.append(data, size * count);
    return size * count;
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim answer):
        // "HTTP/1.1 201 Created\r\n".
        t->sentWithoutAnswer_ = false;
        t->response_.headers.clear();
        t->response_.reason.clear();
        const auto code = line.find(' ');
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

// Runs before every request curl sends on a connection: the first one, one
// after a redirect, and one after a reused connection broke before any answer
// came. That last resend is refused for a request that is not repeatable (see
// ClientOptions::resendAfterBrokenConnection).
int CurlTransfer::onPrerequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<CurlTransfer*>(user);
    if (t->sentWithoutAnswer_ && !t->repeatable_) {
        t->resendRefused_ = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t->sentWithoutAnswer_ = true;
    return CURL_PREREQFUNC_OK;
}

int CurlTransfer::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<CurlTransfer*>(user);
    return t->ctx_ != nullptr && t->ctx_->cancelled() ? 1 : 0;
}

void CurlTransfer::prepare(CURL* handle, std::optional<std::chrono::milliseconds> limit) {
    for (const Header& h : request_.headers) {
        if (isOwnHeader(h.name)) continue;
        // "Name;" is how curl sends a header with an empty value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        headers_ = curl_slist_append(headers_, line.c_str());
    }
    // No "Expect: 100-continue" of curl's own: it would stall large bodies.
    const bool callerSetsExpect = std::any_of(request_.headers.begin(), request_.headers.end(), [](const Header& h) {
        return text::equalsIgnoreCaseAscii(h.name, "Expect");
    });
    if (!callerSetsExpect) headers_ = curl_slist_append(headers_, "Expect:");

    curl_easy_setopt(handle, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options_.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options_.maxRedirects);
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

    if (request_.method == "GET" && request_.body.empty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request_.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (!request_.body.empty() || request_.method == "POST" || request_.method == "PUT") {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request_.body.data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
        }
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }

    if (limit) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (options_.connectTimeout.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    }
}

ClientError CurlTransfer::abandoned(const Error& why) const { return ClientError{wrap(what_, why), 0, std::nullopt}; }

std::expected<ClientResponse, ClientError> CurlTransfer::finish(CURL* handle, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
        response_.status = status;
        return std::move(response_);
    }
    Error err = resendRefused_ ? Error(what_ + ": the connection closed before an answer came; the request is not sent again")
                : code == CURLE_ABORTED_BY_CALLBACK && ctx_ != nullptr
                    ? wrap(what_, ctx_->err())
                    : Error(what_ + ": " +
                            (errorText_[0] != '\0' ? std::string(errorText_) : std::string(curl_easy_strerror(code))));
    if (code == CURLE_OPERATION_TIMEDOUT) err.tag(kTimeoutTag);
    // A redirect that was being followed is not the answer: the failure came
    // before the final answer's head.
    const bool following = options_.maxRedirects > 0 && (status == 301 || status == 302 || status == 303 ||
                                                          status == 307 || status == 308);
    const bool hasLocation = std::any_of(response_.headers.begin(), response_.headers.end(),
                                         [](const Header& h) { return text::equalsIgnoreCaseAscii(h.name, "Location"); });
    if (code == CURLE_TOO_MANY_REDIRECTS || (following && hasLocation)) status = 0;
    ClientError failed{std::move(err), status, std::nullopt};
    if (status != 0) {
        response_.status = status;
        failed.partial = std::move(response_);
    }
    return std::unexpected(std::move(failed));
}

}  // namespace tavrin::http::detail
