#pragma once

// Routing shared by both listeners: middleware first, then the routes in the
// order they were added, then the fallback. Paths match without regard to
// ASCII letter case and with or without one trailing slash ("/ORDER/" is
// "/order"); a path below a route ("/order/5") is not that route.
//
// Middleware sees the request head alone (no body yet): the server runs it as
// soon as the head has arrived, before it reads or acknowledges a body, so a
// refused client never gets to send one.
//
// A handler gives back either an answer or an exchange with an upstream
// described as data (`Forward`): the request to send and what to answer once
// the upstream has answered. The server sends it asynchronously on the
// connection's I/O thread, so no thread waits for a peer. Routes marked
// Blocking (test peers that must wait on a gate) run on a worker pool instead.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.hpp"
#include "common/http/message.hpp"

namespace tavrin::http {

// An exchange with an upstream: `reply` turns its outcome (an answer with any
// status, or a failure) into the answer for the client. It runs on the
// connection's I/O thread and must not block.
struct Forward {
    ClientRequest request;
    std::function<Response(std::expected<ClientResponse, ClientError>)> reply;
};

// What a handler gives back: an answer now, or an exchange to run first.
struct Answer {
    Answer(Response r) : response(std::move(r)) {}  // NOLINT: a handler returns a Response as its Answer
    Answer(Forward f) : forward(std::move(f)) {}    // NOLINT
    std::optional<Response> response;
    std::optional<Forward> forward;
};

class Router {
public:
    using Handler = std::function<Answer(const Request&)>;
    // Returns a response to answer at once, or nothing to go on to the routes.
    using Middleware = std::function<std::optional<Response>(const Request&)>;
    enum class Mode { Inline, Blocking };

    void use(Middleware middleware);
    // `methods` empty means every method.
    void handle(std::string_view path, std::vector<std::string> methods, Handler handler, Mode mode = Mode::Inline);
    void fallback(Handler handler, Mode mode = Mode::Inline);
    // A route the middleware does not judge (no credentials asked, nothing
    // logged by it): for a scraper that cannot send the API's headers.
    void handleOpen(std::string_view path, std::vector<std::string> methods, Handler handler);

    // The middleware's verdict on a request head: a refusal, or nothing.
    std::optional<Response> admit(const Request& head) const;

    // What to do with a request: answer (or forward) now, or run `deferred`
    // on a worker.
    struct Dispatch {
        std::optional<Answer> answer;
        const Handler* deferred = nullptr;
    };
    // The routes alone (the middleware has admitted the request).
    Dispatch route(const Request& request) const;
    // admit() and then route().
    Dispatch dispatch(const Request& request) const;

    // The form paths are compared in: lower case, one trailing "/" dropped.
    static std::string routeKey(std::string_view path);

private:
    struct Route {
        std::string key;
        std::vector<std::string> methods;
        Handler handler;
        Mode mode;
        bool open = false;
    };
    const Route* find(const Request& request) const;
    std::vector<Middleware> middleware_;
    std::vector<Route> routes_;
    Handler fallback_;
    Mode fallbackMode_ = Mode::Inline;
};

}  // namespace tavrin::http
