#pragma once

// Routing shared by both listeners: middleware first, then the routes in the
// order they were added, then the fallback. Paths match without regard to
// ASCII letter case and with or without one trailing slash ("/ORDER/" is
// "/order"); a path below a route ("/order/5") is not that route.
//
// A route either answers on the I/O thread (cheap, never blocks: health,
// refusals) or is marked Blocking and runs on the server's worker pool, so a
// handler that waits on an upstream never holds up the listener.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.hpp"

namespace tavrin::http {

class Router {
public:
    using Handler = std::function<Response(const Request&)>;
    // Returns a response to answer at once, or nothing to go on to the routes.
    using Middleware = std::function<std::optional<Response>(const Request&)>;
    enum class Mode { Inline, Blocking };

    void use(Middleware middleware);
    // `methods` empty means every method.
    void handle(std::string_view path, std::vector<std::string> methods, Handler handler, Mode mode = Mode::Inline);
    void fallback(Handler handler, Mode mode = Mode::Inline);

    // What to do with a request: answer now, or run `deferred` on a worker.
    struct Dispatch {
        std::optional<Response> response;
        const Handler* deferred = nullptr;
    };
    Dispatch dispatch(const Request& request) const;

    // The form paths are compared in: lower case, one trailing "/" dropped.
    static std::string routeKey(std::string_view path);

private:
    struct Route {
        std::string key;
        std::vector<std::string> methods;
        Handler handler;
        Mode mode;
    };
    std::vector<Middleware> middleware_;
    std::vector<Route> routes_;
    Handler fallback_;
    Mode fallbackMode_ = Mode::Inline;
};

}  // namespace tavrin::http
