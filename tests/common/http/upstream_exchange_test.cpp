// Requests forwarded upstream from the server's I/O threads: connections kept
// alive and reused, replaced when the upstream closes them, a request with a
// body never sent twice, and an upstream call cancelled when its client goes
// away.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/http/server.hpp"
#include "common/log_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/keep_alive_peer.hpp"
#include "tests/support/log_capture.hpp"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using Behaviour = testing::KeepAlivePeer::Behaviour;
using testing::RawConnection;

// Every request is forwarded to the peer with its method and body; the
// answer is the peer's body, or 502 with the error.
class UpstreamExchange : public ::testing::Test {
protected:
    void SetUp() override {
        Router router;
        router.fallback([this](const Request& r) -> Answer {
            if (r.path == "/throw") {
                return Forward{ClientRequest{"GET", peer_.baseURL(), {}, {}},
                               [](auto) -> Response { throw std::runtime_error("reply broke"); }};
            }
            return Forward{ClientRequest{r.method, peer_.baseURL() + "x", {}, r.body}, [](auto outcome) {
                               if (!outcome) return Response::text(502, outcome.error().error.message());
                               return Response::text(static_cast<unsigned>(outcome->status), outcome->body);
                           }};
        });
        // One I/O thread, so that every request shares one pool.
        server_ = std::make_unique<HTTPServer>(std::move(router), log_.logger(), ServerOptions{.ioThreads = 1});
        ASSERT_TRUE(server_->listen("0"));
        port_ = server_->port();
        runner_ = std::jthread([this] { server_->run(); });
    }

    void TearDown() override { server_->stop(); }

    std::optional<testing::HTTPReply> call(std::string_view method, std::string_view body = {}) const {
        return testing::request(port_, method, "/", {}, body);
    }

    testing::KeepAlivePeer peer_;
    testing::LogCapture log_;
    std::unique_ptr<HTTPServer> server_;
    std::jthread runner_;
    unsigned short port_ = 0;
};

TEST_F(UpstreamExchange, ConnectionsAreReusedAndReplacedWhenTheUpstreamClosesThem) {
    for (int i = 0; i < 20; ++i) {
        auto reply = call(i % 2 == 0 ? "GET" : "POST", "{}");
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, "ok") << i;
    }
    EXPECT_EQ(peer_.connections(), 1) << "one kept-alive connection serves requests one after the other";

    // Each connection closed by the upstream after its answer (as by a short
    // keep-alive time-out) is noticed before reuse, and a new one carries the
    // next request, the POST included.
    peer_.behave(Behaviour::AnswerThenClose);
    for (int i = 0; i < 10; ++i) {
        auto reply = call(i % 2 == 0 ? "GET" : "POST", "{}");
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200) << i << ": " << reply->body;
        ASSERT_TRUE(testing::eventually([&] { return peer_.closed() == i + 1; }, 5s));
    }
    EXPECT_EQ(peer_.requests(), 30);
    EXPECT_GE(peer_.connections(), 10) << "closed connections were not replaced";
}

TEST_F(UpstreamExchange, ARequestWithABodyThatReachedTheUpstreamIsNotSentAgain) {
    ASSERT_TRUE(call("GET"));  // a pooled connection to reuse
    peer_.behave(Behaviour::CloseWithoutAnswer);
    auto reply = call("POST", R"({"order":1})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(peer_.requests(), 2) << "the POST went out more than once";
}

TEST_F(UpstreamExchange, AClientThatGoesAwayCancelsItsUpstreamCall) {
    peer_.behave(Behaviour::Hold);
    {
        RawConnection c(port_);
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(testing::eventually([&] { return peer_.requests() == 1; }, 10s));
    }
    EXPECT_TRUE(testing::eventually([&] { return peer_.abandoned() == 1; }, 5s))
        << "the upstream call outlived its client";
    EXPECT_TRUE(testing::eventually([&] { return server_->openConnections() == 0; }, 5s));
}

TEST_F(UpstreamExchange, AnExceptionInTheReplyBecomesA500) {
    auto reply = testing::request(port_, "GET", "/throw");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{tavrin::logline::kRequestHandlerFaulted});
    auto next = call("GET");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
}

}  // namespace
}  // namespace tavrin::http
