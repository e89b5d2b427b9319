#include "common/http/client.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "common/http/url.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::http {

namespace {

// Idle handles kept for reuse; more may exist while many requests run at once.
constexpr std::size_t kMaxIdleHandles = 64;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const Context* ctx;
    ClientResponse* response;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response->body.append(data, size * count);
    return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim answer):
        // "HTTP/1.1 201 Created\r\n".
        t->response->headers.clear();
        t->response->reason.clear();
        const auto code = line.find(' ');
        const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (reason != std::string_view::npos) {
            t->response->reason = std::string(text::trimSpace(line.substr(reason + 1)));
        }
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response->headers.push_back(
            Header{std::string(line.substr(0, colon)), std::string(text::trimSpace(line.substr(colon + 1)))});
    }
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->ctx->cancelled() ? 1 : 0;
}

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

nlohmann::json ClientResponse::headersJson() const {
    nlohmann::json out = nlohmann::json::object();
    for (const Header& h : headers) out[canonicalHeaderName(h.name)].push_back(h.value);
    return out;
}

std::string ClientResponse::statusText() const {
    std::string out = std::to_string(status);
    const std::string_view phrase = reason.empty() ? reasonPhrase(static_cast<unsigned>(status)) : reason;
    if (!phrase.empty()) out.append(" ").append(phrase);
    return out;
}

struct HttpClient::Pool {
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

HttpClient::HttpClient(ClientOptions options) : options_(options), pool_(std::make_unique<Pool>()) { initCurlOnce(); }

HttpClient::~HttpClient() = default;

std::expected<ClientResponse, ClientError> HttpClient::perform(const ClientRequest& request, const Context& ctx) const {
    const std::string what = methodWord(request.method) + " \"" + request.url + "\": ";
    const auto failure = [](Error err, long status = 0) { return std::unexpected(ClientError{std::move(err), status, std::nullopt}); };
    if (ctx.done()) return failure(wrap(what.substr(0, what.size() - 2), ctx.err()));

    CURL* handle = pool_->take();
    if (handle == nullptr) return failure(Error(what + "cannot create a transfer"));

    ClientResponse response;
    Transfer transfer{&ctx, &response};
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const Header& h : request.headers) {
        if (isOwnHeader(h.name)) continue;
        // "Name;" is how curl sends a header with an empty value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" of curl's own: it would stall large bodies.
    const bool callerSetsExpect = std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) {
        return text::equalsIgnoreCaseAscii(h.name, "Expect");
    });
    if (!callerSetsExpect) headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options_.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options_.maxRedirects);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The tighter of the client's limit and the context's deadline.
    std::optional<std::chrono::milliseconds> limit;
    if (options_.timeout.count() > 0) limit = options_.timeout;
    if (const auto left = ctx.remaining()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
        if (ms.count() < 1) ms = std::chrono::milliseconds(1);
        if (!limit || ms < *limit) limit = ms;
    }
    if (limit) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (options_.connectTimeout.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    }

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    pool_->give(handle);

    if (code == CURLE_OK) {
        response.status = status;
        return response;
    }
    Error err = code == CURLE_ABORTED_BY_CALLBACK
                    ? wrap(what.substr(0, what.size() - 2), ctx.err())
                    : Error(what + (errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code))));
    if (code == CURLE_OPERATION_TIMEDOUT) err.tag(kTimeoutTag);
    // A redirect that was being followed is not the answer: the failure came
    // before the final answer's head.
    const bool following = options_.maxRedirects > 0 && (status == 301 || status == 302 || status == 303 ||
                                                          status == 307 || status == 308);
    const bool hasLocation = std::any_of(response.headers.begin(), response.headers.end(),
                                         [](const Header& h) { return text::equalsIgnoreCaseAscii(h.name, "Location"); });
    if (code == CURLE_TOO_MANY_REDIRECTS || (following && hasLocation)) status = 0;
    ClientError failed{std::move(err), status, std::nullopt};
    if (status != 0) {
        response.status = status;
        failed.partial = std::move(response);
    }
    return std::unexpected(std::move(failed));
}

HttpClient& httpClient() {
    static HttpClient client(ClientOptions{.timeout = std::chrono::seconds(10)});
    return client;
}

}  // namespace tavrin::http
