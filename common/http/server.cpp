#include "common/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/http/request_head.hpp"
#include "common/log_lines.hpp"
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

// A connection whose request waits on an upstream and whose client should be
// watched for going away.
struct UpstreamWaiter {
    virtual ~UpstreamWaiter() = default;
    virtual void watchIfStillWaiting() = 0;
};

// One I/O thread's event loop and the upstream client that lives on it. The
// server makes both when it is made and owns them for its whole life.
struct IOLoop {
    // Most upstream answers come within a few milliseconds; a client is
    // watched for going away only when its answer takes longer than this,
    // which spares every quick request a watch of its own.
    static constexpr auto kWatchAfter = std::chrono::milliseconds(50);

    explicit IOLoop(const AsyncClientOptions& upstreamOptions)
        : client(std::make_unique<AsyncHTTPClient>(ioc, upstreamOptions)) {}

    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(ioc);
    // Used from this loop's thread alone, so the request path takes no lock.
    std::unique_ptr<AsyncHTTPClient> client;
    asio::steady_timer watchTimer{ioc};
    bool watchTimerArmed = false;
    std::vector<std::weak_ptr<UpstreamWaiter>> waiting;  // since the timer was armed

    AsyncHTTPClient& upstream() { return *client; }

    // Answers held until the lines logged about their requests are written:
    // the lines of every request answered in one round of events then leave
    // in one write, and each answer still leaves after its own lines.
    std::vector<std::function<void()>> heldAnswers;
    std::vector<std::function<void()>> sendingAnswers;  // kept for its capacity

    void holdUntilLinesWritten(std::function<void()> send) { heldAnswers.push_back(std::move(send)); }

    // Posted when a round's first line is gathered, so it runs after the
    // events already waiting.
    void writeLinesThenAnswers() {
        log::flushGatheredLines();
        sendingAnswers.swap(heldAnswers);
        for (auto& send : sendingAnswers) send();
        sendingAnswers.clear();
    }

    void awaitsUpstream(std::weak_ptr<UpstreamWaiter> waiter) {
        waiting.push_back(std::move(waiter));
        if (watchTimerArmed) return;
        watchTimerArmed = true;
        watchTimer.expires_after(kWatchAfter);
        watchTimer.async_wait([this](const boost::system::error_code& ec) {
            watchTimerArmed = false;
            if (ec) return;
            auto due = std::move(waiting);
            waiting.clear();
            for (const auto& entry : due) {
                if (auto waiter = entry.lock()) waiter->watchIfStillWaiting();
            }
        });
    }
};

class Session;

}  // namespace

struct HTTPServer::Impl {
    Impl(Router r, log::Logger l, ServerOptions o)
        : router(std::move(r)), logger(std::move(l)), options(std::move(o)), workers(options.maxWorkers) {
        std::size_t count = options.ioThreads;
        if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
        for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<IOLoop>(options.upstream));
        acceptor.emplace(loops.front()->ioc);
        retryTimer.emplace(loops.front()->ioc);
    }

    ~Impl() {
        // Sessions and their upstream calls go before the loops they live on.
        acceptor.reset();
        retryTimer.reset();
        for (auto& loop : loops) loop->client.reset();
    }

    void accept();
    void refuseOverCap(tcp::socket& socket);
    Answer runGuarded(const Router::Handler& handler, const Request& request) const;
    void logFault(std::string_view what, const Request& request) const {
        logger.error(logline::kRequestHandlerFaulted, "panic", what, "method", request.method, "path", request.path);
    }

    Router router;
    log::Logger logger;
    ServerOptions options;
    // The open connections, for a graceful stop. Declared before the loops:
    // a session that their destruction drops still finds them.
    std::atomic<bool> draining{false};
    std::mutex sessionsMu;
    std::condition_variable_any sessionsChanged;
    std::unordered_set<Session*> sessions;
    std::atomic<std::size_t> open{0};
    std::atomic<std::int64_t> capLoggedAt{0};
    void closeIdleSessions();

    std::vector<std::unique_ptr<IOLoop>> loops;
    std::size_t nextLoop = 0;  // touched by the accepting loop only
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retryTimer;
    // Declared after the loops so that it is destroyed (and its threads
    // joined) first: a running task holds a session bound to a loop.
    WorkerPool workers;
};

namespace {

std::chrono::steady_clock::duration clampTimeout(std::chrono::nanoseconds d) {
    // A duration Asio's timers can hold whatever the setting says.
    constexpr auto kLongest = std::chrono::hours(24 * 365);
    return d > kLongest ? std::chrono::duration_cast<std::chrono::nanoseconds>(kLongest) : d;
}

class Session : public std::enable_shared_from_this<Session>, public UpstreamWaiter {
public:
    Session(tcp::socket&& socket, HTTPServer::Impl& server, IOLoop& loop)
        : stream_(std::move(socket)), server_(server), loop_(loop) {}

    ~Session() {
        {
            std::lock_guard lock(server_.sessionsMu);
            server_.sessions.erase(this);
            server_.open.fetch_sub(1, std::memory_order_relaxed);
        }
        server_.sessionsChanged.notify_all();
    }

    void start() {
        {
            std::lock_guard lock(server_.sessionsMu);
            server_.sessions.insert(this);
        }
        asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::readHead, shared_from_this()));
    }

    // A graceful stop closes a connection that waits for its next request;
    // one with a request under way closes after the answer.
    void closeIfIdle() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            if (self->waitingForRequest_) self->close();
        });
    }

    // Goes on with a handler's answer (from a worker, posted to this loop).
    void proceed(Answer answer) {
        if (answer.forward) return forward(std::move(*answer.forward));
        this->answer(std::move(*answer.response));
    }

private:
    const ListenerLimits& limits() const { return server_.options.limits; }

    // The next request: on a kept-alive connection with nothing buffered, wait
    // for its first bytes within the idle time-out, then for the rest of the
    // head within the head time-out.
    void readHead() {
        if (server_.draining) return close();
        waitingForRequest_ = true;
        if (firstRequest_ || buffer_.size() > 0) return startHead();
        // An idle connection keeps as little as it can: many may wait at once.
        buffer_.shrink_to_fit();
        request_ = Request{};
        stream_.expires_after(clampTimeout(limits().idleTimeout));
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) return self->close();  // idle time-out, or the client closed
                                    self->startHead();
                                });
    }

    void startHead() {
        firstRequest_ = false;
        request_ = Request{};
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.headerLimit));
        parser_->body_limit(server_.options.bodyLimit);
        stream_.expires_after(clampTimeout(limits().headTimeout));
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Session::onHead, shared_from_this()));
    }

    void onHead(beast::error_code ec, std::size_t headBytes) {
        waitingForRequest_ = false;
        if (ec == beast::error::timeout) return timedOut("request head");
        if (ec) return onReadError(ec);
        // The parser bounds the request line and the fields one by one; the
        // limit is for the whole block.
        if (headBytes > server_.options.headerLimit) return refuse(431, "request head too large");
        const auto& head = parser_->get();
        if (auto problem = framingProblem(head)) return refuse(400, *problem);
        keepAlive_ = head.keep_alive();
        version_ = head.version();
        isHead_ = head.method() == bhttp::verb::head;
        request_ = headOf(head);

        std::optional<Response> refusal;
        try {
            refusal = server_.router.admit(request_);
        } catch (const std::exception& e) {
            server_.logFault(e.what(), request_);
            refusal = Response::text(500, std::string(reasonPhrase(500)));
        } catch (...) {
            server_.logFault("unknown exception", request_);
            refusal = Response::text(500, std::string(reasonPhrase(500)));
        }
        if (refusal) {
            // The body, if any, is never read: the connection ends after the
            // answer.
            if (!parser_->is_done()) {
                keepAlive_ = false;
                refused_ = true;
            }
            return answer(std::move(*refusal));
        }
        if (parser_->is_done()) return onRequest();
        stream_.expires_after(clampTimeout(limits().bodyTimeout));
        if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
            continue_.emplace(bhttp::status::continue_, head.version());
            bhttp::async_write(stream_, *continue_,
                               beast::bind_front_handler(&Session::onContinueSent, shared_from_this()));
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
        if (ec == beast::error::timeout) return timedOut("request body");
        if (ec) return onReadError(ec);
        onRequest();
    }

    void onReadError(const beast::error_code& ec) {
        if (const unsigned status = refusalStatus(ec)) return refuse(status, ec.message());
        if (ec == bhttp::error::partial_message || (parser_ && parser_->got_some())) {
            server_.logger.warn(logline::kRequestCutByClient, "error", ec.message(), "remote", remote());
        }
        close();  // the peer went away or the connection broke
    }

    void timedOut(std::string_view what) {
        server_.logger.warn(logline::kSlowClientDisconnected, "waitingFor", what, "remote", remote());
        close();
    }

    void onRequest() {
        stream_.expires_never();
        request_.body = std::move(parser_->get().body());
        parser_.reset();

        Router::Dispatch dispatch;
        try {
            dispatch = server_.router.route(request_);
        } catch (const std::exception& e) {
            server_.logFault(e.what(), request_);
            dispatch.answer = Response::text(500, std::string(reasonPhrase(500)));
        } catch (...) {
            server_.logFault("unknown exception", request_);
            dispatch.answer = Response::text(500, std::string(reasonPhrase(500)));
        }
        if (dispatch.answer) return proceed(std::move(*dispatch.answer));

        server_.workers.submit(
            [self = shared_from_this(), handler = dispatch.deferred, request = std::move(request_)]() mutable {
                Answer answer = self->server_.runGuarded(*handler, request);
                asio::post(self->stream_.get_executor(),
                           [self, answer = std::move(answer)]() mutable { self->proceed(std::move(answer)); });
            });
    }

    // Sends the exchange's request upstream from this loop; while it waits,
    // a client that goes away cancels it.
    void forward(Forward exchange) {
        AsyncHTTPClient& client = loop_.upstream();
        if (server_.options.observer) upstreamStarted_ = std::chrono::steady_clock::now();
        call_ = client.send(std::move(exchange.request), [self = shared_from_this(), reply = std::move(exchange.reply)](
                                                             AsyncHTTPClient::Outcome outcome) {
            self->call_.reset();
            if (ServerObserver* observer = self->server_.options.observer) {
                observer->upstreamEnded(self->request_, std::chrono::steady_clock::now() - self->upstreamStarted_,
                                        outcome ? nullptr : &outcome.error());
            }
            self->stopWatchingPeer();
            Response response = Response::text(500, std::string(reasonPhrase(500)));
            try {
                response = reply(std::move(outcome));
            } catch (const std::exception& e) {
                self->server_.logFault(e.what(), self->request_);
            } catch (...) {
                self->server_.logFault("unknown exception", self->request_);
            }
            self->answer(std::move(response));
        });
        loop_.awaitsUpstream(std::weak_ptr<UpstreamWaiter>(shared_from_this()));
    }

    void watchIfStillWaiting() override {
        if (call_ && !watching_) watchPeer();
    }

    void watchPeer() {
        const std::uint64_t generation = ++watchGeneration_;
        watching_ = true;
        stream_.socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this(), generation](beast::error_code ec) {
                if (generation != self->watchGeneration_) return;
                self->watching_ = false;
                if (ec || !self->call_) return;
                char byte = 0;
                const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0) return;  // the next request, pipelined: it waits its turn
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watchPeer();
                self->loop_.upstream().cancel(*self->call_);
                self->call_.reset();
                self->server_.logger.info(logline::kClientGoneUpstreamCancelled, "method", self->request_.method,
                                          "path", self->request_.path);
                self->close();
            });
    }

    void stopWatchingPeer() {
        if (!watching_) return;
        watching_ = false;
        ++watchGeneration_;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
    }

    void answer(Response response) {
        try {
            write(std::move(response));
        } catch (const std::exception& e) {
            // An answer that cannot be written as given (a header the wire
            // cannot carry) becomes a plain 500.
            server_.logFault(e.what(), request_);
            write(Response::text(500, std::string(reasonPhrase(500))));
        }
    }

    void write(Response response) {
        if (ServerObserver* observer = server_.options.observer) observer->answered(request_, response.status);
        // While the server stops, a connection closes after its answer.
        if (server_.draining) keepAlive_ = false;
        wire_ = encodeResponse(response, ResponseFraming{version_, keepAlive_, isHead_});
        // What was logged about a request is written before its answer leaves.
        if (log::gatheredLinesWaiting())
            return loop_.holdUntilLinesWritten([self = shared_from_this()] { self->send(); });
        send();
    }

    // Most answers fit the socket's buffer and leave with one call; the rest
    // of a larger one goes when there is room, within the body time-out.
    void send() {
        beast::error_code ec;
        const std::size_t sent = stream_.socket().send(asio::buffer(wire_), 0, ec);
        if (ec && ec != asio::error::would_block) return onWritten(ec, 0);
        if (sent == wire_.size()) {
            // Goes on from the loop, after the events already waiting: the
            // client's next request has then often arrived and is read at
            // once, where a read started right away would find nothing.
            return asio::post(stream_.get_executor(), [self = shared_from_this(), sent] { self->onWritten({}, sent); });
        }
        stream_.expires_after(clampTimeout(limits().bodyTimeout));
        asio::async_write(stream_, asio::buffer(wire_.data() + sent, wire_.size() - sent),
                          beast::bind_front_handler(&Session::onWritten, shared_from_this()));
    }

    void onWritten(beast::error_code ec, std::size_t) {
        // A large answer's room is not kept by the connection.
        if (wire_.capacity() > kKeptAnswerRoom) {
            std::string().swap(wire_);
        } else {
            wire_.clear();
        }
        if (ec) return close();
        if (refused_) return drain();
        if (!keepAlive_) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return close();
        }
        readHead();
    }

    // Answers a request the HTTP layer itself refuses, then closes.
    void refuse(unsigned status, std::string_view why) {
        server_.logger.warn(logline::kRequestRefused, "status", status, "error", why, "remote", remote());
        refused_ = true;
        keepAlive_ = false;
        isHead_ = false;
        answer(Response::text(status, std::string(reasonPhrase(status))));
    }

    void drain() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kDrainTime);
        drainBuffer_ = std::make_unique<char[]>(kDrainChunk);
        drainSome();
    }

    void drainSome() {
        stream_.async_read_some(asio::buffer(drainBuffer_.get(), kDrainChunk),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->drainSome();
                                });
    }

    void close() {
        if (call_) {
            loop_.upstream().cancel(*call_);
            call_.reset();
        }
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    std::string remote() {
        beast::error_code ec;
        const auto endpoint = stream_.socket().remote_endpoint(ec);
        return ec ? std::string() : endpoint.address().to_string();
    }

    static constexpr std::size_t kFirstRead = 512;
    static constexpr std::size_t kDrainChunk = 4096;
    static constexpr std::size_t kKeptAnswerRoom = 4096;

    beast::tcp_stream stream_;
    HTTPServer::Impl& server_;
    IOLoop& loop_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<bhttp::response<bhttp::empty_body>> continue_;
    std::string wire_;  // the answer's bytes while they are written
    Request request_;
    std::optional<AsyncHTTPClient::CallID> call_;
    std::chrono::steady_clock::time_point upstreamStarted_{};
    std::uint64_t watchGeneration_ = 0;
    bool watching_ = false;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool isHead_ = false;
    bool refused_ = false;
    bool firstRequest_ = true;
    bool waitingForRequest_ = false;
    std::unique_ptr<char[]> drainBuffer_;  // only while draining
};

}  // namespace

void HTTPServer::Impl::closeIdleSessions() {
    std::vector<std::shared_ptr<Session>> openSessions;
    {
        std::lock_guard lock(sessionsMu);
        for (Session* session : sessions) {
            if (auto alive = session->weak_from_this().lock()) openSessions.push_back(std::move(alive));
        }
    }
    for (const auto& session : openSessions) session->closeIfIdle();
}

Answer HTTPServer::Impl::runGuarded(const Router::Handler& handler, const Request& request) const {
    try {
        return handler(request);
    } catch (const std::exception& e) {
        logFault(e.what(), request);
    } catch (...) {
        logFault("unknown exception", request);
    }
    return Response::text(500, std::string(reasonPhrase(500)));
}

void HTTPServer::Impl::refuseOverCap(tcp::socket& socket) {
    beast::error_code ignored;
    socket.close(ignored);
    // One line a second at most, however many are refused.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::int64_t last = capLoggedAt.load(std::memory_order_relaxed);
    if (now > last && capLoggedAt.compare_exchange_strong(last, now)) {
        logger.warn(logline::kConnectionLimitReached, "open", open.load(), "maxConnections",
                    options.limits.maxConnections);
    }
}

void HTTPServer::Impl::accept() {
    IOLoop& loop = *loops[nextLoop];
    nextLoop = (nextLoop + 1) % loops.size();
    acceptor->async_accept(loop.ioc, [this, &loop](beast::error_code ec, tcp::socket socket) {
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: the listener stays up and
            // tries again shortly.
            logger.warn(logline::kAcceptFailed, "error", ec.message());
            retryTimer->expires_after(std::chrono::milliseconds(100));
            retryTimer->async_wait([this](beast::error_code waitError) {
                if (!waitError) accept();
            });
            return;
        }
        if (open.fetch_add(1, std::memory_order_relaxed) >= options.limits.maxConnections) {
            open.fetch_sub(1, std::memory_order_relaxed);
            refuseOverCap(socket);
        } else {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // Answers are sent without waiting (Session::send).
            socket.non_blocking(true, ignored);
            std::make_shared<Session>(std::move(socket), *this, loop)->start();
        }
        accept();
    });
}

HTTPServer::HTTPServer(Router router, log::Logger logger, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(logger), std::move(options))) {}

HTTPServer::~HTTPServer() = default;

Result<void> HTTPServer::listen(std::string_view portText, std::string_view address) {
    const std::string where = "listen tcp " + std::string(address) + ":" + std::string(portText);
    unsigned short port = 0;
    const auto [end, parseError] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (parseError != std::errc() || end != portText.data() + portText.size()) {
        return fail(where + ": unknown port");
    }

    auto& acceptor = *impl_->acceptor;
    beast::error_code ec;
    tcp::endpoint endpoint;
    if (!address.empty()) {
        const auto ip = asio::ip::make_address(std::string(address), ec);
        if (ec) return fail(where + ": unknown address");
        endpoint = tcp::endpoint(ip, port);
        acceptor.open(endpoint.protocol(), ec);
    } else {
        // All interfaces, IPv6 and IPv4 alike where the host has IPv6.
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
        if (ec) {
            if (acceptor.is_open()) acceptor.close();
            ec.clear();
            acceptor.open(tcp::v4(), ec);
            endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
        }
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

unsigned short HTTPServer::port() const {
    beast::error_code ec;
    const auto endpoint = impl_->acceptor->local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::size_t HTTPServer::openConnections() const { return impl_->open.load(); }

void HTTPServer::probe(std::function<void()> answered) {
    struct Countdown {
        std::atomic<std::size_t> left;
        std::function<void()> answered;
    };
    auto countdown = std::make_shared<Countdown>(impl_->loops.size(), std::move(answered));
    for (auto& loop : impl_->loops) {
        asio::post(loop->ioc, [countdown] {
            if (countdown->left.fetch_sub(1, std::memory_order_acq_rel) == 1) countdown->answered();
        });
    }
}

void HTTPServer::run() {
    if (!impl_->acceptor->is_open()) return;
    asio::post(impl_->loops.front()->ioc, [impl = impl_.get()] { impl->accept(); });

    auto serve = [this](IOLoop& loop) {
        // The lines of one round of events leave in one write.
        const log::LineGathering gathering(
            [&loop] { asio::post(loop.ioc, [&loop] { loop.writeLinesThenAnswers(); }); });
        while (true) {
            try {
                loop.ioc.run();
                return;
            } catch (const std::exception& e) {
                impl_->logger.error(logline::kHTTPServerLoopFaulted, "panic", e.what());
            }
        }
    };
    std::vector<std::jthread> extra;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i) extra.emplace_back(serve, std::ref(*impl_->loops[i]));
    serve(*impl_->loops.front());
}

void HTTPServer::shutdown(const Context& until) {
    impl_->draining = true;
    asio::post(impl_->loops.front()->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor->close(ignored);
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

void HTTPServer::stop() {
    asio::post(impl_->loops.front()->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor->close(ignored);
    });
    for (auto& loop : impl_->loops) {
        loop->keepRunning.reset();
        loop->ioc.stop();
    }
}

}  // namespace tavrin::http
