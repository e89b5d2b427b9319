/*
 * Matches requests to handlers by normalised path and method, after middleware has had its chance
 * to refuse them. Inline handlers run during the call, while Blocking ones are handed back as a
 * pointer for the caller to run. Those pointers lead into the router's own storage and nothing
 * here is locked, so all registration must be finished before requests are served, and the router
 * must outlive deferred work.
 */
#include "common/http/router.hpp"

#include <algorithm>
#include <utility>

#include "common/text/unicode.hpp"

namespace tavrin::http {

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::handle(std::string_view path, std::vector<std::string> methods, Handler handler, Mode mode) {
    routes_.push_back(Route{routeKey(path), std::move(methods), std::move(handler), mode});
}

void Router::handleOpen(std::string_view path, std::vector<std::string> methods, Handler handler) {
    routes_.push_back(Route{routeKey(path), std::move(methods), std::move(handler), Mode::Inline, true});
}

void Router::fallback(Handler handler, Mode mode) {
    fallback_ = std::move(handler);
    fallbackMode_ = mode;
}

std::string Router::routeKey(std::string_view path) {
    // The size check keeps the root path "/" from becoming empty.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return text::toLowerASCII(path);
}

const Router::Route* Router::find(const Request& request) const {
    const std::string key = routeKey(request.path);
    for (const Route& route : routes_) {
        if (route.key != key) continue;
        // A wrong method does not end the search, so one path may be registered several times with
        // different methods. Methods are compared exactly, letter case included. When none fits,
        // the request ends at the fallback or a 404.
        if (!route.methods.empty() &&
            std::find(route.methods.begin(), route.methods.end(), request.method) == route.methods.end()) {
            continue;
        }
        return &route;
    }
    return nullptr;
}

std::optional<Response> Router::admit(const Request& head) const {
    // Open routes are few (none on most routers): they are looked for without
    // building the route key of every request.
    for (const Route& route : routes_) {
        if (!route.open) continue;
        std::string_view path = head.path;
        if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (!text::equalsIgnoreCaseASCII(path, route.key)) continue;
        if (route.methods.empty() ||
            std::find(route.methods.begin(), route.methods.end(), head.method) != route.methods.end()) {
            return std::nullopt;
        }
    }
    for (const Middleware& m : middleware_) {
        // Middleware runs in the order it was added, and the first refusal keeps the later ones
        // from running.
        if (auto refused = m(head)) return refused;
    }
    return std::nullopt;
}

Router::Dispatch Router::route(const Request& request) const {
    if (const Route* route = find(request)) {
        if (route->mode == Mode::Blocking) return {std::nullopt, &route->handler};
        return {route->handler(request), nullptr};
    }
    if (fallback_ && fallbackMode_ == Mode::Blocking) return {std::nullopt, &fallback_};
    if (fallback_) return {fallback_(request), nullptr};
    return {Response::text(404, "Not Found"), nullptr};
}

Router::Dispatch Router::dispatch(const Request& request) const {
    if (auto refused = admit(request)) return {std::move(*refused), nullptr};
    return route(request);
}

}  // namespace tavrin::http
