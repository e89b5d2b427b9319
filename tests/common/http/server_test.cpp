/*
 * Runs a real HTTPServer on a free port and talks to it over sockets, checking size limits,
 * keep-alive, error answers and blocking handlers. The fixture starts run() on its own thread and
 * stops it after the test. The /slow route and the test thread share mu_, changed_, waiting_ and
 * open_: handlers count themselves in and wait, and the test opens the gate. The last test needs
 * no running server, since listen alone binds the port.
 */
#include "common/http/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/health_server.hpp"
#include "common/log_lines.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"

namespace tavrin::http {
namespace {

using testing::RawConnection;
using testing::sendRaw;

constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

// A server on a free port with a health route, an echo of the request, and a
// blocking route that waits until the test opens its gate.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Router router = healthRouter();
        router.handle("/echo", {}, [](const Request& r) {
            // Answers with the size rather than the body, so a test with a 4 MiB request gets a
            // short reply.
            return Response::text(200, r.method + " " + std::to_string(r.body.size()));
        });
        router.handle(
            "/slow", {"GET"},
            [this](const Request&) {
                std::unique_lock lock(mu_);
                ++waiting_;
                // The test and the handlers wait on the same condition variable for different
                // things, so notify_all is needed: notify_one could wake another handler instead
                // of the test.
                changed_.notify_all();
                // With the predicate, a handler that arrives after the gate has opened goes
                // straight on.
                changed_.wait(lock, [this] { return open_; });
                return Response::text(200, "done");
            },
            Router::Mode::Blocking);
        // The query is the status to answer with, so "/status?299" gives 299.
        router.handle("/status", {"GET"},
                      [](const Request& r) { return Response::text(static_cast<unsigned>(std::stoi(r.query)), ""); });
        router.handle(
            "/throw", {"GET"}, [](const Request&) -> Response { throw std::runtime_error("boom"); },
            Router::Mode::Blocking);
        server_ = std::make_unique<HTTPServer>(std::move(router), log_.logger());
        ASSERT_TRUE(server_->listen("0"));
        port_ = server_->port();
        runner_ = std::jthread([this] { server_->run(); });
    }

    void TearDown() override {
        // The gate opens first, so that no handler is left waiting in /slow when the server stops.
        // The join comes last because run() returns only after stop.
        openGate();
        server_->stop();
        runner_.join();
    }

    void openGate() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }

    // Each line in extra must bring its own CRLF; the one added here is the blank line that ends
    // the head.
    static std::string get(std::string_view path, std::string_view extra = "") {
        return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
    }

    testing::LogCapture log_;
    std::unique_ptr<HTTPServer> server_;
    std::jthread runner_;
    unsigned short port_ = 0;
    std::mutex mu_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST_F(ServerTest, HeaderBlockLimitIs4096Bytes) {
    const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    const auto withBlockSize = [&](std::size_t total) {
        // The total counts the request line and the closing four bytes. start is 38 bytes long, so
        // 4096 needs 4096 - 38 - 4 = 4054 bytes of padding. A total below 42 would wrap around, as
        // the sizes are unsigned.
        return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    };
    auto fits = sendRaw(port_, withBlockSize(4096));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);

    // The limit is passed in three ways: by a single byte, by one long header, and by the request
    // line alone.
    for (const std::string& tooLarge :
         {withBlockSize(4097), get("/health", "X-Big: " + std::string(10000, 'b') + "\r\n"),
          "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"}) {
        auto refused = sendRaw(port_, tooLarge);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 431);
        EXPECT_EQ(refused->reason, "Request Header Fields Too Large");
        EXPECT_EQ(refused->body, "Request Header Fields Too Large");
        EXPECT_EQ(refused->header("Connection"), "close");
    }
}

TEST_F(ServerTest, BodyLimitIsExact) {
    const auto post = [&](std::size_t size) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
               std::string(size, 'b');
    };
    auto fits = sendRaw(port_, post(kBodyLimit));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    EXPECT_EQ(fits->body, "POST " + std::to_string(kBodyLimit));

    auto refused = sendRaw(port_, post(kBodyLimit + 1));
    ASSERT_TRUE(refused) << "the client must see the answer, not a reset";
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body, "Request Entity Too Large");

    // Without a declared length the limit applies while reading.
    const std::string chunk(1024 * 1024, 'c');
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 100000 is 1048576 bytes, the size of chunk. Four chunks reach
    // the limit of 4194304 exactly, and the fifth goes over it.
    for (int i = 0; i < 5; ++i) chunked += "100000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    auto refusedChunked = sendRaw(port_, chunked);
    ASSERT_TRUE(refusedChunked);
    EXPECT_EQ(refusedChunked->status, 413);
}

TEST_F(ServerTest, SendsContinueBeforeReadingTheBody) {
    RawConnection c(port_);
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    // The body is held back until the interim answer arrives; a server that waited for the body
    // first would leave both sides waiting.
    auto interim = c.readUntil("\r\n\r\n");
    ASSERT_TRUE(interim) << "no 100 Continue";
    EXPECT_TRUE(interim->starts_with("HTTP/1.1 100 Continue")) << *interim;
    ASSERT_TRUE(c.send("abc"));
    auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "POST 3");
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
    RawConnection c(port_);
    // All three requests go out in one send, so the server must keep the bytes it has read beyond
    // the first request and answer in order.
    ASSERT_TRUE(c.send(get("/health") + "HEAD /ready HTTP/1.1\r\nHost: x\r\n\r\n" + get("/nope")));
    auto first = c.readReply();
    // The HEAD reply announces 18 bytes that never follow. Without noBody the client would take
    // the start of the third reply for its body.
    auto second = c.readReply(/*noBody=*/true);
    auto third = c.readReply();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, R"({"status":"healthy"})");
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->header("Content-Length"), "18");
    EXPECT_EQ(second->body, "");
    EXPECT_EQ(third->status, 404);
    EXPECT_EQ(third->body, "Not Found");
}

TEST_F(ServerTest, StatusLinesCarryAPhraseEvenForUnusualStatuses) {
    // 201 and 418 have phrases of their own; 299, 460 and 599 get one for their class.
    const std::vector<std::pair<int, std::string>> cases{
        {201, "Created"}, {418, "I'm a teapot"}, {299, "Success"}, {460, "Client Error"}, {599, "Server Error"}};
    RawConnection c(port_);
    for (const auto& [status, phrase] : cases) {
        ASSERT_TRUE(c.send(get("/status?" + std::to_string(status))));
        auto reply = c.readReply();
        ASSERT_TRUE(reply) << status;
        EXPECT_EQ(reply->status, status);
        EXPECT_EQ(reply->reason, phrase);
    }
}

TEST_F(ServerTest, BadInputGetsAnAnswerOrAClosedConnectionAndTheServerGoesOn) {
    // The fourth entry gives its length, 36, because the literal contains a NUL byte at which the
    // string would otherwise end.
    const std::string malformed[] = {
        "GARBAGE\r\n\r\n",
        "GET /health HTTP/9.9\r\n\r\n",
        "GET /health HTTP/1.1\r\nBad Header Line\r\n\r\n",
        std::string("GET /health HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n", 36),
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const std::string& raw : malformed) {
        auto reply = sendRaw(port_, raw);
        ASSERT_TRUE(reply) << raw;
        EXPECT_EQ(reply->status, 400) << raw;
        EXPECT_EQ(reply->body, "Bad Request");
    }
    {
        // Leaving the block closes the connection with 9 of the 100 announced bytes sent; the next
        // block does the same in the middle of a head.
        RawConnection vanishing(port_);
        vanishing.send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
    }
    {
        RawConnection vanishing(port_);
        vanishing.send("GET /hea");
    }
    // An unknown method and header bytes outside ASCII are not malformed: /echo takes every method
    // and answers.
    auto unknownMethod = sendRaw(port_, "BREW /echo HTTP/1.1\r\nX-Bytes: \xff\xfe\r\n\r\n");
    ASSERT_TRUE(unknownMethod);
    EXPECT_EQ(unknownMethod->body, "BREW 0");
    auto thrown = sendRaw(port_, get("/throw"));
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    const auto messages = log_.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), tavrin::logline::kRequestHandlerFaulted), 1);
    // Only the five malformed requests count as refused, not the two clients that vanished. ssize
    // is signed, like the result of count.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), tavrin::logline::kRequestRefused), std::ssize(malformed));
    auto health = sendRaw(port_, get("/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(ServerTest, HealthAnswersWhileAHundredHandlersWait) {
    constexpr int kWaiting = 100;
    std::vector<std::future<std::optional<testing::HTTPReply>>> slow;
    for (int i = 0; i < kWaiting; ++i) {
        // launch::async gives each request its own thread; a deferred call would not start until
        // get(), and the wait below would time out.
        slow.push_back(std::async(std::launch::async, [this] { return sendRaw(port_, get("/slow")); }));
    }
    {
        std::unique_lock lock(mu_);
        // The health request must not go out before all 100 handlers are blocked, or it would
        // prove nothing. The lock is released at the end of this block because openGate takes mu_
        // again.
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return waiting_ == kWaiting; }))
            << "only " << waiting_ << " handlers started";
    }
    auto health = sendRaw(port_, get("/health"), false, std::chrono::seconds(5));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // Opened only after the health reply is in, so that reply cannot have depended on a handler
    // finishing.
    openGate();
    for (auto& f : slow) {
        auto reply = f.get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "done");
    }
}

TEST(ServerListen, ReportsAPortInUseAndAnUnusablePort) {
    testing::LogCapture log;
    HTTPServer first(healthRouter(), log.logger());
    ASSERT_TRUE(first.listen("0"));
    // first is still in scope and holds the port, so this bind has to fail.
    HTTPServer second(healthRouter(), log.logger());
    const auto taken = second.listen(std::to_string(first.port()));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(),
              "listen tcp :" + std::to_string(first.port()) + ": bind: Address already in use");
    HTTPServer third(healthRouter(), log.logger());
    // A port that is not usable is reported by the name it was given, without a bind error.
    EXPECT_EQ(third.listen("http-alt").error().message(), "listen tcp :http-alt: unknown port");
}

}  // namespace
}  // namespace tavrin::http
