#include "common/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text/unicode.hpp"
#include "common/thread/worker_pool.hpp"

namespace tavrin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a refused client is given to read the answer before the socket is
// closed; without it, unread request bytes make the kernel send a reset and the
// client never sees the 413 or 431.
constexpr auto kDrainTime = std::chrono::seconds(2);

bool isParseError(const beast::error_code& ec) {
    static const auto& httpCategory = bhttp::make_error_code(bhttp::error::bad_method).category();
    return ec.category() == httpCategory && ec != bhttp::error::end_of_stream &&
           ec != bhttp::error::partial_message;
}

// The reason phrase of a status line. A status without a standard phrase (one
// passed on from an upstream, 299 or 599) gets the name of its class, never
// an empty phrase: the HTTP writer would put a made-up text there.
std::string_view statusLinePhrase(unsigned status) {
    if (const std::string_view standard = reasonPhrase(status); !standard.empty()) return standard;
    switch (status / 100) {
        case 1: return "Informational";
        case 2: return "Success";
        case 3: return "Redirection";
        case 4: return "Client Error";
        default: return "Server Error";
    }
}

// "http://host:port/path?q" (absolute form) is routed like "/path?q".
std::string_view originForm(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && text::equalsIgnoreCaseAscii(target.substr(0, scheme.size()), scheme)) {
            const auto slash = target.find_first_of("/?", scheme.size());
            return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    return target;
}

Request toRequest(bhttp::request<bhttp::string_body>&& in) {
    Request r;
    r.method = std::string(in.method_string());
    r.target = std::string(in.target());
    const std::string_view origin = originForm(r.target);
    const auto q = origin.find('?');
    r.path = std::string(origin.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(origin.substr(q + 1));
    r.headers.reserve(std::distance(in.begin(), in.end()));
    for (const auto& field : in) {
        r.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    r.body = std::move(in.body());
    return r;
}

class Session;

}  // namespace

struct HttpServer::Impl {
    Impl(Router r, log::Logger l, ServerOptions o)
        : router(std::move(r)), logger(std::move(l)), options(o), workers(options.maxWorkers) {}

    void accept();
    Response runGuarded(const Router::Handler& handler, const Request& request) const;

    Router router;
    log::Logger logger;
    ServerOptions options;
    // The open connections, for a graceful stop. Declared before the
    // io_context: a session that its destruction drops still finds them.
    std::atomic<bool> draining{false};
    std::mutex sessionsMu;
    std::condition_variable_any sessionsChanged;
    std::unordered_set<Session*> sessions;
    void closeIdleSessions();

    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retryTimer{ioc};
    // Declared after the io_context so that it is destroyed (and its threads
    // joined) first: a running task holds a session bound to the io_context.
    WorkerPool workers;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {}

    ~Session() {
        {
            std::lock_guard lock(server_.sessionsMu);
            server_.sessions.erase(this);
        }
        server_.sessionsChanged.notify_all();
    }

    void start() {
        {
            std::lock_guard lock(server_.sessionsMu);
            server_.sessions.insert(this);
        }
        asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::readHeader, shared_from_this()));
    }

    void answer(Response response) {
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
        res->version(version_);
        res->result(response.status);
        const std::string_view reason = statusLinePhrase(response.status);
        res->reason(beast::string_view(reason.data(), reason.size()));
        if (!response.contentType.empty()) res->set(bhttp::field::content_type, response.contentType);
        for (const Header& h : response.headers) res->insert(h.name, h.value);
        // While the server stops, a connection closes after its answer.
        if (server_.draining) keepAlive_ = false;
        res->keep_alive(keepAlive_);
        const unsigned status = response.status;
        if (status < 200 || status == 204 || status == 304) {
            // These answers never carry a body nor a length.
        } else {
            res->body() = std::move(response.body);
            res->prepare_payload();
        }
        if (isHead_) res->body().clear();  // the length stays, the bytes do not travel
        response_ = res;
        bhttp::async_write(stream_, *res, beast::bind_front_handler(&Session::onWritten, shared_from_this()));
    }

    // A graceful stop closes a connection that waits for its next request;
    // one with a request under way closes after the answer.
    void closeIfIdle() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            if (self->waitingForRequest_) self->close();
        });
    }

private:
    void readHeader() {
        if (server_.draining) return close();
        waitingForRequest_ = true;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.headerLimit));
        parser_->body_limit(server_.options.bodyLimit);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Session::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t headerBytes) {
        waitingForRequest_ = false;
        if (ec) return onReadError(ec);
        // The parser bounds the request line and the fields one by one; the
        // limit is for the whole block.
        if (headerBytes > server_.options.headerLimit) return refuse(431);
        if (parser_->is_done()) return onRequest();
        const auto& req = parser_->get();
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            continue_.emplace(bhttp::status::continue_, req.version());
            bhttp::async_write(stream_, *continue_, beast::bind_front_handler(&Session::onContinueSent, shared_from_this()));
            return;
        }
        readBody();
    }

    void onContinueSent(beast::error_code ec, std::size_t) {
        if (ec) return close();
        readBody();
    }

    void readBody() {
        bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onBody, shared_from_this()));
    }

    void onBody(beast::error_code ec, std::size_t) {
        if (ec) return onReadError(ec);
        onRequest();
    }

    void onReadError(const beast::error_code& ec) {
        if (ec == bhttp::error::header_limit) return refuse(431);
        if (ec == bhttp::error::body_limit) return refuse(413);
        if (isParseError(ec)) return refuse(400);
        close();  // the peer went away or the connection broke
    }

    void onRequest() {
        auto beastRequest = parser_->release();
        keepAlive_ = beastRequest.keep_alive();
        version_ = beastRequest.version();
        isHead_ = beastRequest.method() == bhttp::verb::head;
        Request request = toRequest(std::move(beastRequest));

        Router::Dispatch dispatch;
        try {
            dispatch = server_.router.dispatch(request);
        } catch (const std::exception& e) {
            server_.logger.error("❌ Recovered from panic in request handler", "panic", e.what(), "method",
                                 request.method, "path", request.path);
            dispatch.response = Response::text(500, std::string(reasonPhrase(500)));
        }
        if (dispatch.response) return answer(std::move(*dispatch.response));

        server_.workers.submit([self = shared_from_this(), handler = dispatch.deferred,
                                request = std::move(request)]() mutable {
            // No operation is outstanding on this connection while its handler
            // runs, so the worker may start the write itself; completions run
            // on the connection's strand as usual.
            self->answer(self->server_.runGuarded(*handler, request));
        });
    }

    void onWritten(beast::error_code ec, std::size_t) {
        response_.reset();
        if (ec) return close();
        if (refused_) return drain();
        if (!keepAlive_) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return close();
        }
        readHeader();
    }

    // Answers a request the HTTP layer itself refuses, then closes.
    void refuse(unsigned status) {
        refused_ = true;
        keepAlive_ = false;
        isHead_ = false;
        answer(Response::text(status, std::string(reasonPhrase(status))));
    }

    void drain() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kDrainTime);
        drainSome();
    }

    void drainSome() {
        stream_.async_read_some(asio::buffer(drainBuffer_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drainSome();
        });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<bhttp::response<bhttp::empty_body>> continue_;
    std::shared_ptr<void> response_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool isHead_ = false;
    bool refused_ = false;
    bool waitingForRequest_ = false;
    char drainBuffer_[4096];
};

}  // namespace

void HttpServer::Impl::closeIdleSessions() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(sessionsMu);
        for (Session* session : sessions) {
            if (auto alive = session->weak_from_this().lock()) open.push_back(std::move(alive));
        }
    }
    for (const auto& session : open) session->closeIfIdle();
}

Response HttpServer::Impl::runGuarded(const Router::Handler& handler, const Request& request) const {
    try {
        return handler(request);
    } catch (const std::exception& e) {
        logger.error("❌ Recovered from panic in request handler", "panic", e.what(), "method", request.method,
                     "path", request.path);
    } catch (...) {
        logger.error("❌ Recovered from panic in request handler", "panic", "unknown exception", "method",
                     request.method, "path", request.path);
    }
    return Response::text(500, std::string(reasonPhrase(500)));
}

void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: the listener stays up and
            // tries again shortly.
            logger.warn("⚠️ accepting a connection failed", "error", ec.message());
            retryTimer.expires_after(std::chrono::milliseconds(100));
            retryTimer.async_wait([this](beast::error_code waitError) {
                if (!waitError) accept();
            });
            return;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), *this)->start();
        accept();
    });
}

HttpServer::HttpServer(Router router, log::Logger logger, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(logger), options)) {}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::listen(std::string_view portText) {
    const std::string where = "listen tcp :" + std::string(portText);
    unsigned short port = 0;
    const auto [end, parseError] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (parseError != std::errc() || end != portText.data() + portText.size()) {
        return fail(where + ": unknown port");
    }

    auto& acceptor = impl_->acceptor;
    beast::error_code ec;
    // All interfaces, IPv6 and IPv4 alike where the host has IPv6.
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
    if (ec) {
        if (acceptor.is_open()) acceptor.close();
        ec.clear();
        acceptor.open(tcp::v4(), ec);
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    }
    if (ec) return fail(where + ": socket: " + ec.message());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
        acceptor.close();
        return fail(where + ": bind: " + ec.message());
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close();
        return fail(where + ": listen: " + ec.message());
    }
    return {};
}

unsigned short HttpServer::port() const {
    beast::error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void HttpServer::run() {
    if (!impl_->acceptor.is_open()) return;
    impl_->accept();
    std::size_t threads = impl_->options.ioThreads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

    auto serve = [this] {
        while (true) {
            try {
                impl_->ioc.run();
                return;
            } catch (const std::exception& e) {
                impl_->logger.error("❌ Recovered from panic in HTTP server", "panic", e.what());
            }
        }
    };
    std::vector<std::jthread> extra;
    for (std::size_t i = 1; i < threads; ++i) extra.emplace_back(serve);
    serve();
}

void HttpServer::shutdown(const Context& until) {
    impl_->draining = true;
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    impl_->closeIdleSessions();
    {
        std::unique_lock lock(impl_->sessionsMu);
        const auto allClosed = [this] { return impl_->sessions.empty(); };
        if (const auto deadline = until.deadline()) {
            impl_->sessionsChanged.wait_until(lock, until.stopToken(), *deadline, allClosed);
        } else {
            impl_->sessionsChanged.wait(lock, until.stopToken(), allClosed);
        }
    }
    stop();
}

void HttpServer::stop() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    impl_->ioc.stop();
}

}  // namespace tavrin::http
