/*
 * Checks how Router picks a handler for a request and in which form dispatch hands back the
 * result. Handlers answer with different statuses, so the status tells which one was chosen. A
 * result holds either a finished answer or, for a blocking route, a pointer to the handler, which
 * the caller runs itself.
 */
#include "common/http/router.hpp"

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

Request make(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
}

Router::Handler answer(unsigned status) {
    return [status](const Request&) { return Response::empty(status); };
}

TEST(Router, MatchesPathsWithoutCaseAndWithOneTrailingSlash) {
    Router router;
    router.handle("/order", {"GET"}, answer(200));
    router.handle("/", {}, answer(201));
    router.fallback(answer(204));
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
    };
    // Paths ignore case but methods do not, so "get" ends at the fallback with 204. An empty
    // method list takes PUT on "/".
    const Case cases[] = {
        {"GET", "/order", 200},   {"GET", "/ORDER", 200},   {"GET", "/Order/", 200},
        {"GET", "/order//", 204}, {"GET", "/order/5", 204}, {"GET", "/orders", 204},
        {"POST", "/order", 204},  {"get", "/order", 204},   {"PUT", "/", 201},
    };
    for (const Case& c : cases) {
        const auto d = router.dispatch(make(c.method, c.path));
        ASSERT_TRUE(d.answer && d.answer->response) << c.method << ' ' << c.path;
        EXPECT_EQ(d.answer->response->status, c.status) << c.method << ' ' << c.path;
    }
}

TEST(Router, MiddlewareRunsFirstAndRoutesInOrder) {
    Router router;
    int seen = 0;
    router.use([&](const Request& r) -> std::optional<Response> {
        ++seen;
        if (r.path == "/blocked") return Response::empty(401);
        return std::nullopt;
    });
    router.handle("/x", {"GET"}, answer(200), Router::Mode::Blocking);
    // Registered second, so it gets only what the GET route above leaves: POST gives 405.
    router.handle("/x", {}, answer(405));

    EXPECT_EQ(router.dispatch(make("GET", "/blocked")).answer->response->status, 401u);
    const auto deferred = router.dispatch(make("GET", "/x"));
    EXPECT_FALSE(deferred.answer);
    ASSERT_NE(deferred.deferred, nullptr);
    EXPECT_EQ((*deferred.deferred)(make("GET", "/x")).response->status, 200u);
    EXPECT_EQ(router.dispatch(make("POST", "/x")).answer->response->status, 405u);
    EXPECT_EQ(router.dispatch(make("GET", "/none")).answer->response->status, 404u);  // no fallback set
    // Four dispatches, four middleware calls; running the deferred handler directly did not add a
    // fifth.
    EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace tavrin::http
