// What a client that only reaches the port can hold of a listener: time-outs
// for the head, the body and an idle keep-alive connection, the connection
// cap, refusals on the head alone, and framing that could be read two ways.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/server.hpp"
#include "common/log_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::sendRaw;

// Sends no x-key, so the middleware answers 401. That is enough where a test only needs proof that
// the connection was served.
std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// A server with short limits: an echo route, and middleware that refuses
// every request without "x-key: k".
class ServerLimits : public ::testing::Test {
protected:
    void start(ListenerLimits limits) {
        Router router;
        router.use([](const Request& r) -> std::optional<Response> {
            if (r.header("x-key").value_or("") != "k") return Response::text(401, "no");
            return std::nullopt;
        });
        router.handle("/echo", {}, [](const Request& r) { return Response::text(200, r.method + " " + r.body); });
        server_ = std::make_unique<HTTPServer>(std::move(router), log_.logger(),
                                               ServerOptions{.ioThreads = 2, .limits = limits});
        // Port "0" lets the system choose a free port, so port() is read only after listen has
        // succeeded.
        ASSERT_TRUE(server_->listen("0"));
        port_ = server_->port();
        runner_ = std::jthread([this] { server_->run(); });
    }

    void TearDown() override {
        // run() has to be told to return before the fixture is destroyed, because the destructor
        // of runner_ joins its thread and would otherwise wait for ever. server_ is null when
        // start was not called.
        if (server_) server_->stop();
    }

    // Whether the server closed `c` (end of stream, nothing more to read).
    static bool closedByServer(RawConnection& c, std::chrono::milliseconds within) {
        return !c.readUntil("\n", within).has_value();
    }

    std::size_t linesWith(std::string_view msg) const {
        const auto all = log_.messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), msg));
    }

    testing::LogCapture log_;
    std::unique_ptr<HTTPServer> server_;
    // Declared after server_ and log_, so it is destroyed, and its thread joined, before the
    // objects that thread uses.
    std::jthread runner_;
    unsigned short port_ = 0;
};

TEST_F(ServerLimits, ATricklingHeadOrBodyIsCutAtItsTimeOut) {
    // The idle limit is far longer than the test, so a cut within seconds can only come from the
    // head or body limit.
    start(ListenerLimits{.headTimeout = 300ms, .bodyTimeout = 300ms, .idleTimeout = 60s});

    // One byte every 100 ms: the head would take 4 s.
    RawConnection trickle(port_);
    const std::string head = "GET /echo HTTP/1.1\r\nHost: x\r\nx-key: k\r\n\r\n";
    bool cut = false;
    for (char byte : head) {
        // The gaps of 100 ms are shorter than the 300 ms limit. A timer restarted by each byte
        // would never fire, so the limit has to cover the head as a whole. A send may still
        // succeed after the server has closed, which is why the check below also looks for the end
        // of the stream.
        if (!trickle.send(std::string(1, byte))) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(cut || closedByServer(trickle, 5s)) << "a trickling head was served";

    // A body shorter than its Content-Length.
    RawConnection shortBody(port_);
    ASSERT_TRUE(shortBody.send("POST /echo HTTP/1.1\r\nHost: x\r\nx-key: k\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(closedByServer(shortBody, 5s));

    // One line for the trickling head and one for the short body. They are logged on the server's
    // threads, so the test polls for them.
    EXPECT_TRUE(testing::eventually([&] { return linesWith(tavrin::logline::kSlowClientDisconnected) == 2; }, 5s));
    auto healthy = sendRaw(port_, "GET /echo HTTP/1.1\r\nHost: x\r\nx-key: k\r\n\r\n");
    ASSERT_TRUE(healthy);
    // The echo is the method, a space and the body, which is empty here.
    EXPECT_EQ(healthy->body, "GET ");
}

TEST_F(ServerLimits, AKeptAliveConnectionWaitsTheIdleTimeOutNotTheHeadTimeOut) {
    // The pause of 600 ms below is three times the head limit but less than half the idle limit,
    // so only a connection held to the wrong limit would be cut.
    start(ListenerLimits{.headTimeout = 200ms, .bodyTimeout = 200ms, .idleTimeout = 1500ms});
    RawConnection c(port_);
    const std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\nx-key: k\r\n\r\n";
    ASSERT_TRUE(c.send(request));
    ASSERT_TRUE(c.readReply());
    std::this_thread::sleep_for(600ms);  // well past the head time-out
    ASSERT_TRUE(c.send(request));
    auto second = c.readReply();
    ASSERT_TRUE(second) << "an idle connection was cut at the head time-out";
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(closedByServer(c, 10s)) << "the idle time-out never closed the connection";
}

TEST_F(ServerLimits, ConnectionsOverTheCapAreClosedAndLoggedOnceASecond) {
    start(ListenerLimits{.maxConnections = 3});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(held.back()->send(get("/echo")));
        // Waiting for the reply makes sure this connection is counted before the next one is
        // opened. The 401 it gets leaves the connection open.
        ASSERT_TRUE(held.back()->readReply()) << i;  // accepted and served
    }
    for (int i = 0; i < 5; ++i) {
        RawConnection extra(port_);
        // The result of send is ignored because the server may already have closed the connection.
        extra.send(get("/echo"));
        EXPECT_TRUE(closedByServer(extra, 5s)) << "connection over the cap was served";
    }
    // Five connections were turned away but only one line is written, as long as the loop above
    // finishes within a second. The refused ones do not add to openConnections.
    EXPECT_EQ(linesWith(tavrin::logline::kConnectionLimitReached), 1u);
    EXPECT_EQ(server_->openConnections(), 3u);

    held.pop_back();
    // The server learns of the closed client on its own threads, so the count drops from 3 to 2 a
    // little later.
    EXPECT_TRUE(testing::eventually([&] { return server_->openConnections() == 2; }, 5s));
    auto again = sendRaw(port_, get("/echo"));
    ASSERT_TRUE(again) << "a freed place was not given to a new connection";
    EXPECT_EQ(again->status, 401);
}

TEST_F(ServerLimits, TheHeadIsJudgedBeforeAnyBodyIsReadOrAcknowledged) {
    start(ListenerLimits{});
    RawConnection big(port_);
    // There is no x-key, so the middleware refuses the request. The 4000000 bytes announced are
    // below the 4 MiB (4194304) body limit, so the size is not the reason.
    ASSERT_TRUE(big.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4000000\r\n\r\n"));
    auto refused = big.readReply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << "no 100 Continue may come first";
    // The announced body was never read, so the server could not tell where a next request would
    // begin and has to close.
    EXPECT_EQ(refused->header("Connection"), "close");

    // Without a body to skip, a refused request keeps its connection.
    RawConnection plain(port_);
    ASSERT_TRUE(plain.send(get("/echo")));
    auto first = plain.readReply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 401);
    ASSERT_TRUE(plain.send("GET /echo HTTP/1.1\r\nHost: x\r\nx-key: k\r\n\r\n"));
    auto second = plain.readReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
}

TEST_F(ServerLimits, FramingThatCouldBeReadTwoWaysIsRefused) {
    start(ListenerLimits{});
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nx-key: k\r\n";
    // The head carries a valid x-key, so a 400 can come only from the framing. Two equal
    // Content-Length fields are refused just as two different ones are. In the first row, bytes
    // that look like a second request follow the head; they must not be answered as one.
    const std::string ambiguous[] = {
        head + "Transfer-Encoding: gzip\r\n\r\nGET /echo HTTP/1.1\r\n\r\n",
        head + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n",
        head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
        head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    };
    for (const std::string& raw : ambiguous) {
        auto reply = sendRaw(port_, raw);
        ASSERT_TRUE(reply) << raw;
        EXPECT_EQ(reply->status, 400) << raw;
        EXPECT_EQ(reply->header("Connection"), "close") << raw;
    }
    // One line for each of the six rows.
    EXPECT_EQ(linesWith(tavrin::logline::kRequestRefused), std::size(ambiguous));

    // A single "chunked" without a Content-Length is clear, so it is accepted and the handler sees
    // the decoded "abc".
    auto chunked = sendRaw(port_, head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, "POST abc");
}

}  // namespace
}  // namespace tavrin::http
