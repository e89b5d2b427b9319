#include "common/http/async_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/http/request_rules.hpp"
#include "common/text/percent_encoding.hpp"
#include "common/text/secrets.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using detail::URLTarget;

namespace {

// Response heads as large as curl accepted.
constexpr std::uint32_t kResponseHeaderLimit = 100 * 1024;
// How far past its deadline the time-out check may run: deadlines this close
// together share one timer expiry.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(5);
// What one read of a plain connection may take.
constexpr std::size_t kReadChunk = 16 * 1024;

using Parser = bhttp::response_parser<bhttp::string_body>;

// One kept-alive connection to an upstream origin, plain or over TLS.
struct Connection {
    explicit Connection(asio::io_context& ioc) : socket(ioc) {}

    tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

    // Runs `f` with the stream the HTTP bytes travel on.
    template <class F>
    void withStream(F&& f) {
        if (tls) {
            f(*tls);
        } else {
            f(socket);
        }
    }

    std::string key;     // "scheme://host:port"
    tcp::socket socket;  // plain http
    std::optional<ssl::stream<tcp::socket>> tls;
    std::shared_ptr<ssl::context> tlsContext;  // outlives the stream
    std::optional<tcp::resolver> resolver;
    beast::flat_buffer buffer;  // reused for every answer
    // Changes whenever the connection changes hands or closes, so that the
    // completion of an operation started before finds itself stale.
    std::uint64_t generation = 0;
    bool carried = false;              // has carried a request before: a reused one
    bool reading = false;              // a plain connection's read is under way
    AsyncHTTPClient::CallID call = 0;  // whose exchange it carries; 0 when idle
    bool idle = false;
    bool closed = false;
    std::list<std::shared_ptr<Connection>>::iterator idleAt;
};

using ConnectionPtr = std::shared_ptr<Connection>;

enum class Phase { Waiting, Connecting, Exchanging };

struct Call {
    AsyncHTTPClient::CallID id = 0;
    ClientRequest request;
    AsyncHTTPClient::Callback done;
    std::string what;  // "Post \"url\""
    std::string url;   // where the current request of a redirect chain goes
    URLTarget target;
    bool sendsBody = false;
    bool sameOriginAsFirst = true;
    bool repeatable = false;
    bool freshOnly = false;  // a resend after a reused connection broke
    long redirects = 0;
    Phase phase = Phase::Waiting;
    Clock::time_point started;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> connectDeadline;
    ConnectionPtr connection;
    std::string wire;  // the request's bytes, head and body
    std::optional<Parser> parser;
};

struct Pool {
    std::vector<ConnectionPtr> idle;  // the last one given back is reused first
    std::size_t open = 0;             // connections of this origin, idle or busy or connecting
    std::deque<AsyncHTTPClient::CallID> waiting;
};

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return text::equalsIgnoreCaseASCII(h.name, name); });
}

// The request's bytes as the blocking client sends them: Host, the
// credentials of the URL's user information, "Accept: */*" unless the caller
// gives one, the caller's headers in order (credentials only to the origin
// they were set for), then the body's length and a form type when the caller
// names no type.
std::string serialise(const Call& call) {
    const URLTarget& t = call.target;
    std::string out;
    out.reserve(256 + call.request.body.size());
    out.append(call.request.method).append(" ").append(t.target).append(" HTTP/1.1\r\nHost: ");
    const bool ipv6 = t.host.find(':') != std::string::npos;
    if (ipv6) out += '[';
    out += t.host;
    if (ipv6) out += ']';
    if (!t.defaultPort) out.append(":").append(t.port);
    out += "\r\n";
    const auto& headers = call.request.headers;
    if (!t.userInfo.empty() && !hasHeader(headers, "Authorization")) {
        const std::size_t colon = t.userInfo.find(':');
        const std::string user = text::percentDecode(t.userInfo.substr(0, colon), false);
        const std::string password =
            colon == std::string::npos ? std::string() : text::percentDecode(t.userInfo.substr(colon + 1), false);
        out.append("Authorization: Basic ").append(base64(user + ":" + password)).append("\r\n");
    }
    if (!hasHeader(headers, "Accept")) out += "Accept: */*\r\n";
    for (const Header& h : headers) {
        if (detail::isOwnHeader(h.name)) continue;
        if (!call.sameOriginAsFirst && text::isSecretHeader(h.name)) continue;
        out.append(h.name).append(":");
        if (!h.value.empty()) out.append(" ").append(h.value);
        out += "\r\n";
    }
    if (call.sendsBody) {
        out.append("Content-Length: ").append(std::to_string(call.request.body.size())).append("\r\n");
        if (!hasHeader(headers, "Content-Type")) out += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    out += "\r\n";
    if (call.sendsBody) out += call.request.body;
    return out;
}

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

struct AsyncHTTPClient::Impl {
    Impl(asio::io_context& context, AsyncClientOptions o) : ioc(context), options(o), timer(context) {}

    ~Impl() {
        alive.reset();
        for (auto& [id, call] : calls) {
            if (call->connection) shut(*call->connection);
        }
        calls.clear();
        for (auto& [key, pool] : pools) {
            for (auto& c : pool.idle) shut(*c);
        }
        boost::system::error_code ignored;
        timer.cancel(ignored);
    }

    // --- calls ---------------------------------------------------------

    Call* find(CallID id) {
        const auto found = calls.find(id);
        return found == calls.end() ? nullptr : found->second.get();
    }

    // Hands `call` its outcome and forgets it; its connection (if any) is
    // already given back or closed.
    void finish(CallID id, Outcome outcome) {
        const auto found = calls.find(id);
        if (found == calls.end()) return;
        std::unique_ptr<Call> call = std::move(found->second);
        calls.erase(found);
        call->done(std::move(outcome));
    }

    void fail(CallID id, std::string reason, bool timedOut = false) {
        Call* call = find(id);
        if (call == nullptr) return;
        Error err(call->what + ": " + text::maskURLCredentials(reason));
        if (timedOut) err.tag(kTimeoutTag);
        ClientError failed{std::move(err), 0, std::nullopt};
        // An answer whose head came: its status and what arrived of it,
        // unless it was a redirect that would have been followed.
        if (call->parser && call->parser->is_header_done()) {
            const auto& message = call->parser->get();
            const unsigned status = message.result_int();
            const bool following = options.request.maxRedirects > 0 && status >= 300 && status < 400 &&
                                   message.find(bhttp::field::location) != message.end();
            if (!following) {
                failed.status = status;
                failed.partial = responseOf(*call);
            }
        }
        if (call->connection) close(call->connection);
        finish(id, std::unexpected(std::move(failed)));
    }

    ClientResponse responseOf(Call& call) {
        auto& message = call.parser->get();
        ClientResponse out;
        out.status = message.result_int();
        out.reason = std::string(message.reason());
        for (const auto& field : message) {
            out.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
        }
        out.body = std::move(message.body());
        return out;
    }

    // Sends the call's current request: on an idle connection of its origin,
    // on a new one, or in its turn when the origin has all it may have.
    void dispatch(Call& call) {
        const std::string key = call.target.scheme + "://" + call.target.host + ":" + call.target.port;
        Pool& pool = pools[key];
        call.phase = Phase::Waiting;
        if (!call.freshOnly && !pool.idle.empty()) {
            ConnectionPtr c = std::move(pool.idle.back());
            pool.idle.pop_back();
            unidle(*c);
            exchange(call, std::move(c));
            return;
        }
        if (pool.open < static_cast<std::size_t>(std::max(options.maxConnectionsPerHost, 1L))) {
            connect(call, pool, key);
            return;
        }
        if (call.freshOnly && !pool.idle.empty()) {
            // Room for the new connection: the oldest idle one goes.
            ConnectionPtr oldest = pool.idle.front();
            close(oldest);
            connect(call, pool, key);
            return;
        }
        pool.waiting.push_back(call.id);
    }

    // A connection of `key` became free or went away: the next call waiting
    // for that origin goes ahead.
    void wakeWaiting(const std::string& key) {
        const auto found = pools.find(key);
        if (found == pools.end()) return;
        Pool& pool = found->second;
        while (!pool.waiting.empty()) {
            Call* call = find(pool.waiting.front());
            pool.waiting.pop_front();
            if (call == nullptr) continue;
            dispatch(*call);
            return;
        }
    }

    // --- connections ---------------------------------------------------

    void connect(Call& call, Pool& pool, const std::string& key) {
        auto c = std::make_shared<Connection>(ioc);
        c->key = key;
        ++pool.open;
        call.connection = c;
        call.phase = Phase::Connecting;
        if (options.request.connectTimeout.count() > 0) {
            call.connectDeadline = Clock::now() + options.request.connectTimeout;
            watchDeadline(*call.connectDeadline);
        }
        if (call.target.scheme == "https") {
            if (!tlsContext) tlsContext = makeTLSContext();
            c->tlsContext = tlsContext;
            c->tls.emplace(ioc, *tlsContext);
        }
        const CallID id = call.id;
        const std::uint64_t generation = c->generation;
        boost::system::error_code literal;
        const auto address = asio::ip::make_address(call.target.host, literal);
        const unsigned short port = static_cast<unsigned short>(std::stoul(call.target.port));
        if (!literal) {
            connectTo(id, c, generation, std::vector<tcp::endpoint>{tcp::endpoint(address, port)});
            return;
        }
        c->resolver.emplace(ioc);
        c->resolver->async_resolve(
            call.target.host, call.target.port,
            [this, id, c, generation, living = std::weak_ptr<bool>(alive)](const boost::system::error_code& ec,
                                                                           const tcp::resolver::results_type& results) {
                if (living.expired() || c->generation != generation) return;
                Call* call = find(id);
                if (call == nullptr) return;
                if (ec) return fail(id, "Could not resolve host: " + call->target.host);
                std::vector<tcp::endpoint> endpoints;
                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                connectTo(id, c, generation, std::move(endpoints));
            });
    }

    void connectTo(CallID id, const ConnectionPtr& c, std::uint64_t generation, std::vector<tcp::endpoint> endpoints) {
        auto shared = std::make_shared<std::vector<tcp::endpoint>>(std::move(endpoints));
        asio::async_connect(
            c->lowest(), *shared,
            [this, id, c, generation, shared, living = std::weak_ptr<bool>(alive)](const boost::system::error_code& ec,
                                                                                   const tcp::endpoint&) {
                if (living.expired() || c->generation != generation) return;
                Call* call = find(id);
                if (call == nullptr) return;
                if (ec) {
                    return fail(id, "Failed to connect to " + call->target.host + " port " + call->target.port +
                                        " after " + std::to_string(elapsedMs(call->started)) + " ms: " + ec.message());
                }
                boost::system::error_code ignored;
                c->lowest().set_option(tcp::no_delay(true), ignored);
                // The request is sent without waiting (see exchange()).
                if (!c->tls) c->socket.non_blocking(true, ignored);
                if (c->tls) return handshake(id, c, generation);
                connected(*call, c);
            });
    }

    void handshake(CallID id, const ConnectionPtr& c, std::uint64_t generation) {
        Call* call = find(id);
        SSL* native = c->tls->native_handle();
        boost::system::error_code literal;
        asio::ip::make_address(call->target.host, literal);
        if (literal) SSL_set_tlsext_host_name(native, call->target.host.c_str());
        c->tls->set_verify_mode(ssl::verify_peer);
        c->tls->set_verify_callback(ssl::host_name_verification(call->target.host));
        c->tls->async_handshake(
            ssl::stream_base::client,
            [this, id, c, generation, living = std::weak_ptr<bool>(alive)](const boost::system::error_code& ec) {
                if (living.expired() || c->generation != generation) return;
                Call* call = find(id);
                if (call == nullptr) return;
                if (ec) {
                    const long verdict = SSL_get_verify_result(c->tls->native_handle());
                    if (verdict != X509_V_OK) {
                        return fail(id,
                                    std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verdict));
                    }
                    return fail(id, "SSL connect error: " + ec.message());
                }
                connected(*call, c);
            });
    }

    static std::shared_ptr<ssl::context> makeTLSContext() {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ignored;
        // SSL_CERT_FILE and SSL_CERT_DIR move these, as anywhere OpenSSL is used.
        context->set_default_verify_paths(ignored);
        context->set_verify_mode(ssl::verify_peer, ignored);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        return context;
    }

    void connected(Call& call, const ConnectionPtr& c) {
        call.connectDeadline.reset();
        exchange(call, c);
    }

    static void freshParser(Call& call) {
        call.parser.emplace();
        call.parser->eager(true);
        call.parser->header_limit(kResponseHeaderLimit);
        call.parser->body_limit(boost::none);
        if (call.request.method == "HEAD") call.parser->skip(true);
    }

    static bool interim(const Parser& parser) {
        const unsigned status = parser.get().result_int();
        return status >= 100 && status < 200 && status != 101;
    }

    // Writes the whole request at once, then reads the answer.
    void exchange(Call& call, ConnectionPtr c) {
        ++c->generation;
        c->call = call.id;
        call.connection = c;
        call.phase = Phase::Exchanging;
        call.wire = serialise(call);
        freshParser(call);
        const CallID id = call.id;
        const std::uint64_t generation = c->generation;
        std::size_t sent = 0;
        if (!c->tls) {
            // Sent at once on a plain connection; the connection's read under
            // way carries the answer.
            boost::system::error_code ec;
            sent = c->socket.send(asio::buffer(call.wire), 0, ec);
            if (ec && ec != asio::error::would_block) {
                // Reported from the loop: this may run inside send().
                asio::post(ioc, [this, id, c, generation, why = "Send failure: " + ec.message(),
                                 living = std::weak_ptr<bool>(alive)] {
                    if (!living.expired() && c->generation == generation) broken(id, c, why);
                });
                return;
            }
            keepReading(c);
            if (sent == call.wire.size()) return;
        }
        c->withStream([&](auto& stream) {
            asio::async_write(stream, asio::buffer(call.wire.data() + sent, call.wire.size() - sent),
                              [this, id, c, generation, living = std::weak_ptr<bool>(alive)](
                                  const boost::system::error_code& ec, std::size_t) {
                                  if (living.expired() || c->generation != generation) return;
                                  if (ec) return broken(id, c, "Send failure: " + ec.message());
                                  if (c->tls) readAnswer(id, c, generation);
                              });
        });
    }

    // A plain connection has one read under way from its first request on:
    // it carries the answers, and while the connection is idle it notices the
    // upstream closing it (or sending what no request asked for), a close
    // that came right behind an answer included. No wait is set up for an
    // answer and no check is made before reuse.
    //
    // The read starts from the loop, after the events already waiting: by
    // then the upstream has often answered and the read takes the answer at
    // once, where a read started right after sending would first find
    // nothing and cost a system call for it.
    void keepReading(const ConnectionPtr& c) {
        if (c->reading || c->closed) return;
        c->reading = true;
        asio::post(ioc, [this, c, living = std::weak_ptr<bool>(alive)] {
            if (living.expired()) return;
            if (c->closed) {
                c->reading = false;
                return;
            }
            c->socket.async_read_some(c->buffer.prepare(kReadChunk),
                                      [this, c, living](const boost::system::error_code& ec, std::size_t n) {
                                          if (living.expired()) return;
                                          c->reading = false;
                                          if (c->closed) return;
                                          c->buffer.commit(n);
                                          if (c->call == 0) return close(c);
                                          took(c->call, c, ec);
                                      });
        });
    }

    // Bytes (or the end) came on a plain connection for call `id`.
    void took(CallID id, const ConnectionPtr& c, const boost::system::error_code& readError) {
        Call* call = find(id);
        if (call == nullptr) return;
        boost::system::error_code ec;
        while (c->buffer.size() > 0 && !call->parser->is_done()) {
            const std::size_t used = call->parser->put(c->buffer.data(), ec);
            c->buffer.consume(used);
            if (ec == bhttp::error::need_more) {
                ec = {};
                break;
            }
            if (ec) break;
            // An interim answer: the final one follows.
            if (call->parser->is_done() && interim(*call->parser)) freshParser(*call);
        }
        if (ec) return answered(id, c, 0, ec, 1);
        if (call->parser->is_done()) return answered(id, c, 0, {}, 1);
        if (!readError) return keepReading(c);
        const bool gotSome = call->parser->got_some() || c->buffer.size() > 0;
        if (readError == asio::error::eof) {
            if (!gotSome) return broken(id, c, "Empty reply from server");
            call->parser->put_eof(ec);
            if (!ec && call->parser->is_done()) return answered(id, c, 0, {}, 1);
            return answered(id, c, 0, bhttp::error::partial_message, 1);
        }
        if (!gotSome) return broken(id, c, "Recv failure: " + readError.message());
        return fail(id, "Recv failure: " + readError.message());
    }

    void readAnswer(CallID id, const ConnectionPtr& c, std::uint64_t generation) {
        Call* call = find(id);
        if (call == nullptr) return;
        c->withStream([&](auto& stream) {
            bhttp::async_read(stream, c->buffer, *call->parser,
                              [this, id, c, generation, living = std::weak_ptr<bool>(alive)](
                                  const boost::system::error_code& ec, std::size_t bytes) {
                                  if (living.expired() || c->generation != generation) return;
                                  answered(id, c, generation, ec, bytes);
                              });
        });
    }

    void answered(CallID id, const ConnectionPtr& c, std::uint64_t generation, const boost::system::error_code& ec,
                  std::size_t bytes) {
        Call* call = find(id);
        if (call == nullptr) return;
        if (ec) {
            if (bytes == 0 && !call->parser->got_some()) {
                if (ec == bhttp::error::end_of_stream) return broken(id, c, "Empty reply from server");
                return broken(id, c, "Recv failure: " + ec.message());
            }
            if (ec == bhttp::error::partial_message) {
                if (const auto left = call->parser->content_length_remaining(); left && *left > 0) {
                    return fail(id, "transfer closed with " + std::to_string(*left) + " bytes remaining to read");
                }
                return fail(id, "transfer closed with outstanding read data remaining");
            }
            if (ec == bhttp::error::header_limit) return fail(id, "Too large response headers");
            if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
                return fail(id, "Weird server reply (" + ec.message() + ")");
            }
            return fail(id, "Recv failure: " + ec.message());
        }
        if (interim(*call->parser)) {
            // An interim answer: the final one follows on the same connection.
            freshParser(*call);
            return readAnswer(id, c, generation);
        }
        const bool keep = call->parser->keep_alive() && c->buffer.size() == 0;
        c->call = 0;
        call->connection.reset();
        ClientResponse response = responseOf(*call);
        call->parser.reset();
        if (keep) {
            giveBack(c);
        } else {
            close(c);
        }
        if (followRedirect(*call, response)) return;
        finish(id, std::move(response));
    }

    // The request failed before any answer came. On a reused connection the
    // upstream may have closed it just before the request reached it: a
    // request safe to repeat goes again on a new connection; another is not
    // sent again, since its bytes may have reached the upstream.
    void broken(CallID id, const ConnectionPtr& c, std::string reason) {
        Call* call = find(id);
        if (call == nullptr) return;
        const bool reused = c->carried;
        if (!reused || call->freshOnly) return fail(id, std::move(reason));
        if (!call->repeatable) {
            return fail(id, "the connection closed before an answer came; the request is not sent again");
        }
        call->connection.reset();
        call->parser.reset();
        close(c);
        call->freshOnly = true;
        dispatch(*call);
    }

    bool followRedirect(Call& call, const ClientResponse& response) {
        const long status = response.status;
        if (options.request.maxRedirects <= 0 || status < 300 || status >= 400) return false;
        const auto location = std::find_if(response.headers.begin(), response.headers.end(), [](const Header& h) {
            return text::equalsIgnoreCaseASCII(h.name, "Location");
        });
        if (location == response.headers.end() || location->value.empty()) return false;
        std::string next = detail::resolveLocation(call.url, location->value);
        if (call.redirects >= options.request.maxRedirects) {
            finish(call.id, std::unexpected(ClientError{
                                Error(call.what + ": Maximum (" + std::to_string(options.request.maxRedirects) +
                                      ") redirects followed"),
                                0, std::nullopt}));
            return true;
        }
        if (const std::string refusal = detail::redirectRefusal(call.url, next); !refusal.empty()) {
            finish(call.id, std::unexpected(ClientError{Error(call.what + ": " + refusal), 0, std::nullopt}));
            return true;
        }
        auto target = detail::splitURL(next);
        if (!target || (target->scheme != "http" && target->scheme != "https")) {
            finish(call.id,
                   std::unexpected(ClientError{
                       Error(call.what + ": " + text::maskURLCredentials("Unsupported redirect to \"" + next + "\"")),
                       0, std::nullopt}));
            return true;
        }
        ++call.redirects;
        // After 301, 302 and 303 the method word stays and the body goes.
        if (status == 301 || status == 302 || status == 303) call.sendsBody = false;
        call.url = std::move(next);
        call.target = std::move(*target);
        call.sameOriginAsFirst = detail::sameOrigin(call.request.url, call.url);
        call.freshOnly = false;
        dispatch(call);
        return true;
    }

    // --- the pool ------------------------------------------------------

    void giveBack(const ConnectionPtr& c) {
        c->carried = true;
        ++c->generation;
        Pool& pool = pools[c->key];
        // A call waiting for this origin takes it at once.
        while (!pool.waiting.empty()) {
            Call* call = find(pool.waiting.front());
            pool.waiting.pop_front();
            if (call == nullptr) continue;
            exchange(*call, c);
            return;
        }
        if (options.maxIdleConnections <= 0) return close(c);
        c->call = 0;
        pool.idle.push_back(c);
        c->idle = true;
        idleOrder.push_back(c);
        c->idleAt = std::prev(idleOrder.end());
        if (idleOrder.size() > static_cast<std::size_t>(options.maxIdleConnections)) close(idleOrder.front());
        if (!c->tls) return keepReading(c);
        // An idle TLS connection that becomes readable was closed by the
        // upstream (or holds bytes no request asked for): it is not reused.
        // The wait also sees a close that came right behind the answer: the
        // reactor asks the socket's state afresh when a wait is started.
        const std::uint64_t generation = c->generation;
        c->lowest().async_wait(tcp::socket::wait_read, [this, c, generation, living = std::weak_ptr<bool>(alive)](
                                                           const boost::system::error_code& ec) {
            if (living.expired() || ec == asio::error::operation_aborted || c->generation != generation) return;
            close(c);
        });
    }

    // Takes `c` off the idle lists (its idle wait ends as stale).
    void unidle(Connection& c) {
        if (!c.idle) return;
        c.idle = false;
        idleOrder.erase(c.idleAt);
        if (!c.tls) return;  // its read goes on and carries the next answer
        boost::system::error_code ignored;
        c.lowest().cancel(ignored);
    }

    static void shut(Connection& c) {
        ++c.generation;
        c.closed = true;
        boost::system::error_code ignored;
        if (c.resolver) c.resolver->cancel();
        c.lowest().close(ignored);
    }

    void close(ConnectionPtr c) {
        if (c->closed) return;
        const bool wasIdle = c->idle;
        unidle(*c);
        shut(*c);
        const auto found = pools.find(c->key);
        if (found == pools.end()) return;
        Pool& pool = found->second;
        if (wasIdle) std::erase(pool.idle, c);
        if (pool.open > 0) --pool.open;
        // A call waiting for this origin may open a connection now; it goes
        // from the loop, never from inside the step that closed this one.
        if (!pool.waiting.empty()) {
            asio::post(ioc, [this, key = c->key, living = std::weak_ptr<bool>(alive)] {
                if (!living.expired()) wakeWaiting(key);
            });
        }
    }

    // --- deadlines -----------------------------------------------------

    // One timer serves every call: it is moved only when a deadline comes
    // before its expiry, and when it fires it expires what is due and waits
    // for the next deadline.
    void watchDeadline(Clock::time_point deadline) {
        if (timerArmed && deadline >= timerExpiry) return;
        timerArmed = true;
        timerExpiry = deadline + kDeadlineSlack;
        timer.expires_at(timerExpiry);
        timer.async_wait([this, living = std::weak_ptr<bool>(alive)](const boost::system::error_code& ec) {
            if (living.expired() || ec == asio::error::operation_aborted) return;
            timerArmed = false;
            expire();
        });
    }

    void expire() {
        const auto now = Clock::now();
        std::vector<std::pair<CallID, bool>> due;  // and whether it was connecting
        std::optional<Clock::time_point> next;
        for (const auto& [id, call] : calls) {
            const bool connecting =
                call->phase == Phase::Connecting && call->connectDeadline && *call->connectDeadline <= now;
            if (connecting || (call->deadline && *call->deadline <= now)) {
                due.emplace_back(id, connecting || call->phase != Phase::Exchanging);
                continue;
            }
            for (const auto& d : {call->deadline, call->connectDeadline}) {
                if (d && (!next || *d < *next)) next = d;
            }
        }
        for (const auto& [id, connecting] : due) {
            Call* call = find(id);
            if (call == nullptr) continue;
            const long ms = elapsedMs(call->started);
            if (call->phase == Phase::Waiting) dropWaiting(*call);
            if (connecting) {
                fail(id, "Connection timed out after " + std::to_string(ms) + " milliseconds", true);
            } else {
                const std::size_t got = call->parser ? call->parser->get().body().size() : 0;
                fail(id,
                     "Operation timed out after " + std::to_string(ms) + " milliseconds with " + std::to_string(got) +
                         " bytes received",
                     true);
            }
        }
        if (next) watchDeadline(*next);
    }

    void dropWaiting(Call& call) {
        const auto found = pools.find(call.target.scheme + "://" + call.target.host + ":" + call.target.port);
        if (found != pools.end()) std::erase(found->second.waiting, call.id);
    }

    asio::io_context& ioc;
    AsyncClientOptions options;
    asio::steady_timer timer;
    bool timerArmed = false;
    Clock::time_point timerExpiry{};
    std::shared_ptr<ssl::context> tlsContext;
    std::unordered_map<std::string, Pool> pools;
    std::list<ConnectionPtr> idleOrder;  // every idle connection, the oldest first
    std::unordered_map<CallID, std::unique_ptr<Call>> calls;
    CallID nextID = 1;
    // Expires with the client: work that outlives it does nothing.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

AsyncHTTPClient::AsyncHTTPClient(asio::io_context& ioc, AsyncClientOptions options)
    : impl_(std::make_unique<Impl>(ioc, options)) {}

AsyncHTTPClient::~AsyncHTTPClient() = default;

AsyncHTTPClient::CallID AsyncHTTPClient::send(ClientRequest request, Callback done) {
    Impl& impl = *impl_;
    auto owned = std::make_unique<Call>();
    Call& call = *owned;
    call.id = impl.nextID++;
    call.request = std::move(request);
    call.done = std::move(done);
    call.what = detail::describeRequest(call.request.method, call.request.url);
    call.url = call.request.url;
    call.started = Clock::now();
    const std::string& method = call.request.method;
    call.repeatable = impl.options.request.resendAfterBrokenConnection || method == "GET" || method == "HEAD";
    call.sendsBody = method != "HEAD" && (!call.request.body.empty() || method == "POST" || method == "PUT");
    if (impl.options.request.timeout.count() > 0) call.deadline = call.started + impl.options.request.timeout;
    const CallID id = call.id;
    impl.calls.emplace(id, std::move(owned));

    std::optional<std::string> refusal;
    if (auto target = detail::splitURL(call.url); !target) {
        refusal = "URL using bad/illegal format or missing URL";
    } else if (target->scheme != "http" && target->scheme != "https") {
        refusal = "Protocol \"" + target->scheme + "\" not supported";
    } else {
        call.target = std::move(*target);
    }
    if (refusal) {
        // Answered from the loop, never from inside send().
        asio::post(impl.ioc, [&impl, id, why = std::move(*refusal), living = std::weak_ptr<bool>(impl.alive)] {
            if (!living.expired()) impl.fail(id, why);
        });
        return id;
    }
    if (call.deadline) impl.watchDeadline(*call.deadline);
    impl.dispatch(call);
    return id;
}

void AsyncHTTPClient::cancel(CallID id) {
    Impl& impl = *impl_;
    const auto found = impl.calls.find(id);
    if (found == impl.calls.end()) return;
    std::unique_ptr<Call> call = std::move(found->second);
    impl.calls.erase(found);
    if (call->phase == Phase::Waiting) impl.dropWaiting(*call);
    if (call->connection) impl.close(call->connection);
}

}  // namespace tavrin::http
