#include "common/http/async_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <boost/asio.hpp>

#include "common/http/curl_transfer.hpp"

namespace tavrin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A descriptor curl wants to hear about. Connections curl opens are made as
// Asio sockets (so Asio learns of their closing before the number is reused);
// anything else curl watches (a resolver's wake-up pipe) is borrowed.
struct Watch {
    explicit Watch(asio::io_context& ioc) : socket(ioc), borrowed(ioc) {}
    tcp::socket socket;
    asio::posix::stream_descriptor borrowed;
    bool owned = false;
    bool gone = false;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool readArmed = false;
    bool writeArmed = false;
};

struct Call {
    AsyncHTTPClient::CallID id = 0;
    ClientRequest request;
    std::optional<detail::CurlTransfer> transfer;
    CURL* easy = nullptr;
    AsyncHTTPClient::Callback done;
};

}  // namespace

struct AsyncHTTPClient::Impl {
    Impl(asio::io_context& context, AsyncClientOptions o) : ioc(context), options(o), timer(context) {
        detail::initCurlOnce();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.maxIdleConnections);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.maxConnectionsPerHost);
    }

    ~Impl() {
        for (auto& [id, call] : calls) {
            curl_multi_remove_handle(multi, call->easy);
            curl_easy_cleanup(call->easy);
        }
        calls.clear();
        for (CURL* easy : idle) curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);  // closes the pooled connections through onClose
        timer.cancel();
        for (auto& [fd, watch] : watches) forget(*watch);
    }

    static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        static_cast<Impl*>(self)->watch(fd, what);
        return 0;
    }

    static int onTimer(CURLM*, long ms, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const std::uint64_t generation = ++impl->timerGeneration;
        if (ms < 0) {
            impl->timer.cancel();
            return 0;
        }
        if (ms == 0) {
            // "As soon as possible": a posted call costs no timer update.
            impl->timer.cancel();
            asio::post(impl->ioc, [impl, generation, alive = std::weak_ptr<bool>(impl->alive)] {
                if (alive.expired() || generation != impl->timerGeneration) return;
                impl->act(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }
        impl->timer.expires_after(std::chrono::milliseconds(ms));
        impl->timer.async_wait([impl](const boost::system::error_code& ec) {
            if (ec) return;
            impl->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static curl_socket_t onOpen(void* self, curlsocktype, curl_sockaddr* address) {
        auto* impl = static_cast<Impl*>(self);
        auto w = std::make_shared<Watch>(impl->ioc);
        boost::system::error_code ec;
        if (address->family == AF_INET) {
            w->socket.open(tcp::v4(), ec);
        } else if (address->family == AF_INET6) {
            w->socket.open(tcp::v6(), ec);
        } else {
            return ::socket(address->family, address->socktype, address->protocol);
        }
        if (ec) return CURL_SOCKET_BAD;
        w->owned = true;
        const curl_socket_t fd = w->socket.native_handle();
        impl->watches[fd] = std::move(w);
        return fd;
    }

    static int onClose(void* self, curl_socket_t fd) {
        auto* impl = static_cast<Impl*>(self);
        const auto found = impl->watches.find(fd);
        if (found == impl->watches.end() || !found->second->owned) return ::close(fd);
        std::shared_ptr<Watch> w = std::move(found->second);
        impl->watches.erase(found);
        impl->forget(*w);
        return 0;
    }

    void forget(Watch& w) {
        w.gone = true;
        boost::system::error_code ignored;
        if (w.owned) {
            w.socket.close(ignored);
        } else if (w.borrowed.is_open()) {
            w.borrowed.cancel(ignored);
            w.borrowed.release();
        }
    }

    void watch(curl_socket_t fd, int what) {
        auto found = watches.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found == watches.end()) return;
            found->second->wanted = 0;
            if (!found->second->owned) {
                forget(*found->second);
                watches.erase(found);
            }
            return;
        }
        if (found == watches.end()) {
            auto w = std::make_shared<Watch>(ioc);
            boost::system::error_code ec;
            w->borrowed.assign(fd, ec);
            if (ec) return;
            found = watches.emplace(fd, std::move(w)).first;
        }
        found->second->wanted = what;
        arm(found->second);
    }

    template <class Handler>
    void waitOn(Watch& w, asio::socket_base::wait_type type, Handler&& handler) {
        if (w.owned) {
            w.socket.async_wait(type, std::forward<Handler>(handler));
        } else {
            w.borrowed.async_wait(type == asio::socket_base::wait_read ? asio::posix::descriptor_base::wait_read
                                                                       : asio::posix::descriptor_base::wait_write,
                                  std::forward<Handler>(handler));
        }
    }

    void arm(const std::shared_ptr<Watch>& w) {
        armFor(w, CURL_POLL_IN, w->readArmed);
        armFor(w, CURL_POLL_OUT, w->writeArmed);
    }

    // Waits once for the readiness curl wants in `direction` (CURL_POLL_IN or
    // CURL_POLL_OUT), unless a wait for it is already armed.
    void armFor(const std::shared_ptr<Watch>& w, int direction, bool& armed) {
        if (!(w->wanted & direction) || armed) return;
        armed = true;
        const curl_socket_t fd = w->owned ? w->socket.native_handle() : w->borrowed.native_handle();
        const bool reading = direction == CURL_POLL_IN;
        waitOn(*w, reading ? asio::socket_base::wait_read : asio::socket_base::wait_write,
               [this, w, fd, direction, &armed, reading](const boost::system::error_code& ec) {
                   armed = false;
                   if (w->gone || ec == asio::error::operation_aborted || !(w->wanted & direction)) return;
                   act(fd, ec ? CURL_CSELECT_ERR : (reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
                   if (!w->gone) arm(w);
               });
    }

    // Lets curl work on `fd` (or its timers), then hands out what finished.
    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        std::vector<std::pair<Call*, CURLcode>> finished;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Call* call = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &call);
            if (call != nullptr) finished.emplace_back(call, msg->data.result);
        }
        for (auto [call, code] : finished) complete(call->id, code);
    }

    void complete(CallID id, CURLcode code) {
        const auto found = calls.find(id);
        if (found == calls.end()) return;
        Call& current = *found->second;
        curl_multi_remove_handle(multi, current.easy);
        // A redirect to follow: the same handle goes round again.
        std::optional<CURLMcode> readded;
        if (current.transfer->followRedirect(current.easy, code)) {
            readded = curl_multi_add_handle(multi, current.easy);
            if (*readded == CURLM_OK) return;
        }
        std::unique_ptr<Call> call = std::move(found->second);
        calls.erase(found);
        Outcome outcome =
            readded ? Outcome(std::unexpected(ClientError{
                          Error(call->transfer->what() + ": " + curl_multi_strerror(*readded)), 0, std::nullopt}))
                    : call->transfer->finish(call->easy, code);
        recycle(call->easy);
        call->done(std::move(outcome));
    }

    // An idle handle, or a new one (null when curl cannot make one).
    CURL* takeHandle() {
        if (idle.empty()) return curl_easy_init();
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
    }

    // Starts `call` on `easy`; a handle the multi handle refuses fails the
    // call from the loop, never from inside send().
    void start(std::unique_ptr<Call> call, CURL* easy) {
        const CallID id = call->id;
        call->easy = easy;
        std::optional<std::chrono::milliseconds> limit;
        if (options.request.timeout.count() > 0) limit = options.request.timeout;
        call->transfer->prepare(easy, limit);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, call.get());
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        calls.emplace(id, std::move(call));
        if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
            asio::post(ioc, [this, id, added, living = std::weak_ptr<bool>(alive)] {
                if (living.expired()) return;
                const auto found = calls.find(id);
                if (found == calls.end()) return;
                std::unique_ptr<Call> c = std::move(found->second);
                calls.erase(found);
                recycle(c->easy);
                c->done(std::unexpected(
                    ClientError{Error(c->transfer->what() + ": " + curl_multi_strerror(added)), 0, std::nullopt}));
            });
        }
    }

    void recycle(CURL* easy) {
        curl_easy_reset(easy);
        if (idle.size() < static_cast<std::size_t>(options.maxIdleConnections)) {
            idle.push_back(easy);
        } else {
            curl_easy_cleanup(easy);
        }
    }

    asio::io_context& ioc;
    AsyncClientOptions options;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::unordered_map<CallID, std::unique_ptr<Call>> calls;
    std::vector<CURL*> idle;
    CallID nextID = 1;
    std::uint64_t timerGeneration = 0;
    // Expires with the client: posted work that outlives it does nothing.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

AsyncHTTPClient::AsyncHTTPClient(asio::io_context& ioc, AsyncClientOptions options)
    : impl_(std::make_unique<Impl>(ioc, options)) {}

AsyncHTTPClient::~AsyncHTTPClient() = default;

AsyncHTTPClient::CallID AsyncHTTPClient::send(ClientRequest request, Callback done) {
    Impl& impl = *impl_;
    auto call = std::make_unique<Call>();
    call->id = impl.nextID++;
    call->request = std::move(request);
    call->done = std::move(done);
    call->transfer.emplace(call->request, impl.options.request, nullptr);
    const CallID id = call->id;

    CURL* easy = impl.takeHandle();
    if (easy == nullptr) {
        // Answered from the loop, never from inside send().
        std::shared_ptr<Call> failed(std::move(call));
        asio::post(impl.ioc, [failed] {
            failed->done(std::unexpected(
                ClientError{Error(failed->transfer->what() + ": cannot create a transfer"), 0, std::nullopt}));
        });
        return id;
    }
    impl.start(std::move(call), easy);
    return id;
}

void AsyncHTTPClient::cancel(CallID id) {
    Impl& impl = *impl_;
    const auto found = impl.calls.find(id);
    if (found == impl.calls.end()) return;
    std::unique_ptr<Call> call = std::move(found->second);
    impl.calls.erase(found);
    // Removing a transfer under way closes its connection.
    curl_multi_remove_handle(impl.multi, call->easy);
    impl.recycle(call->easy);
}

}  // namespace tavrin::http
