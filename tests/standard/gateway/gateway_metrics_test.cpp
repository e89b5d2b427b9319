// The gateway's counts as an operator's scraper sees them: the real router
// and listener, PostgREST played by a stand-in, "/metrics" served on the API
// port without credentials, and the scrape checked by promtool.

#include "standard/gateway/gateway_metrics.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/server.hpp"
#include "common/metrics/process_metrics.hpp"
#include "standard/gateway/server.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"

namespace tavrin::gateway {
namespace {

using ::testing::HasSubstr;

constexpr const char* kID = "his-client";
constexpr const char* kKey = "s3cret-key";
// The order has to pass validation, or the gateway would answer it itself and the upstream counts
// checked below would not move.
constexpr const char* kOrder =
    R"({"PatientID":"P-001","PatientName":"Siti Aminah","OrderControl":"NW","AccessionNumber":"ACC-1",)"
    R"("StudyName":"CT Thorax","Modality":"CT"})";

// Runs a complete gateway on its own thread for each test. Declaration order matters: metrics_ is
// built from registry_, and server_ holds a pointer to metrics_, so each must be declared after
// what it uses and is then destroyed before it.
class GatewayMetricsScrape : public ::testing::Test {
protected:
    void SetUp() override {
        metrics::registerProcessMetrics(registry_);
        APIGatewayConfig cfg;
        cfg.postgrestURL = upstream_.baseURL();
        cfg.postgrestAnonKey = "anon";
        cfg.authXID = kID;
        cfg.authXKey = kKey;
        // The router receives the registry, the listener the observer; both lead to the same
        // counts, which lets a scrape through the router show what the listener has observed.
        server_ = std::make_unique<http::HTTPServer>(gatewayRouter(log_.logger(), cfg, &registry_), log_.logger(),
                                                     http::ServerOptions{.observer = &metrics_});
        // The callback dereferences server_, so it can be installed only once the server exists.
        metrics_.watchConnections([this] { return server_->openConnections(); });
        // Port 0 lets the system pick a free port, which keeps parallel test runs apart; port()
        // then tells the requests where to go.
        ASSERT_TRUE(server_->listen("0"));
        runner_ = std::jthread([this] { server_->run(); });
    }
    void TearDown() override {
        // The callback goes first, so that nothing asks a server that is shutting down for its
        // connections. stop() must come before join(), since the thread ends only when run()
        // returns.
        metrics_.watchConnections({});
        server_->stop();
        runner_.join();
    }

    // Sends the configured credentials with every request; tests that need a refusal call
    // testing::request directly.
    std::optional<testing::HTTPReply> call(std::string_view method, std::string_view target,
                                           std::string_view body = {}) {
        return testing::request(server_->port(), method, target, {{"x-id", kID}, {"x-key", kKey}}, body);
    }
    std::string scrape() {
        auto reply = testing::request(server_->port(), "GET", "/metrics");
        EXPECT_TRUE(reply);
        // A fatal ASSERT cannot be used in a function that returns a value, so a missing reply is
        // recorded above and an empty text returned; sample() then finds nothing in it.
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return reply->body;
    }

    testing::LogCapture log_;
    testing::FakeUpstream upstream_;
    metrics::Registry registry_;
    GatewayMetrics metrics_{registry_};
    std::unique_ptr<http::HTTPServer> server_;
    std::jthread runner_;
};

// The value of the sample that begins with `series` ("name{labels}").
std::optional<double> sample(const std::string& text, const std::string& series) {
    // The newline before and the space after pin the complete series at the start of a line, so
    // neither a longer name nor a HELP line matches. A series on the very first line of the text
    // would not be found.
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    // The 2 skips the newline and the space; stod then stops at the end of the line.
    return std::stod(text.substr(at + series.size() + 2));
}

TEST_F(GatewayMetricsScrape, AnswersAreCountedByRouteMethodAndStatusAndUpstreamLatencyIsObserved) {
    const std::string order = R"(tavrinmiddle_http_requests_total{route="/order",method="POST",status="201"})";
    const std::string before = scrape();
    // The series must already exist with value 0 before any order arrives. An absent one gives
    // nullopt, which does not equal 0.
    ASSERT_EQ(sample(before, order), 0);

    upstream_.answer(201, "");
    ASSERT_EQ(call("POST", "/order", kOrder)->status, 201);
    ASSERT_EQ(call("POST", "/ORDER/", kOrder)->status, 201);  // the same route
    upstream_.answer(409, R"({"code":"23505","message":"duplicate key"})");
    ASSERT_EQ(call("POST", "/order", kOrder)->status, 409);
    // Sent without credentials, so it is refused with 401 and does not reach the upstream.
    ASSERT_EQ(testing::request(server_->port(), "GET", "/report?acc=1")->status, 401);
    ASSERT_EQ(call("GET", "/patients/12345")->status, 204);  // raw paths never become label values

    const std::string after = scrape();
    EXPECT_EQ(sample(after, order), 2);
    EXPECT_EQ(sample(after, R"(tavrinmiddle_http_requests_total{route="/order",method="POST",status="409"})"), 1);
    EXPECT_EQ(sample(after, R"(tavrinmiddle_http_requests_total{route="/report",method="GET",status="401"})"), 1);
    EXPECT_EQ(sample(after, R"(tavrinmiddle_http_requests_total{route="other",method="GET",status="204"})"), 1);
    EXPECT_THAT(after, ::testing::Not(HasSubstr("patients")));
    // Three, for the orders answered 201, 201 and 409; the refused request and the unknown path
    // add nothing.
    EXPECT_EQ(sample(after, R"(tavrinmiddle_upstream_request_duration_seconds_count{route="/order"})"), 3);
    // This is the scrape taken before the orders. The current one is counted after its text is
    // written, so it is not in there yet.
    EXPECT_EQ(sample(after, R"(tavrinmiddle_http_requests_total{route="/metrics",method="GET",status="200"})"), 1);
    // The scrape's own connection is open while it is answered.
    EXPECT_GE(sample(after, "tavrinmiddle_http_connections_open"), 1);
    // value_or(0) makes an absent series fail the comparison just as a zero would.
    EXPECT_GT(sample(after, "process_resident_memory_bytes").value_or(0), 0);
    EXPECT_GT(sample(after, "process_open_fds").value_or(0), 0);
    // Served without credentials, and the auth middleware logs nothing for it.
    for (const auto& line : log_.lines()) EXPECT_NE(line.value("path", ""), "/metrics") << line.dump();
}

// Two further servers report to the fixture's metrics_, one after the other, and the fixture's own
// server is scraped at the end. That shows both counts in one text.
TEST_F(GatewayMetricsScrape, UpstreamTimeoutsAndFailuresAreCountedApart) {
    // Nothing listens on this port, so the connection is refused at once: a failure, not a
    // timeout.
    const unsigned short closed = testing::freePort();
    APIGatewayConfig cfg;
    cfg.postgrestURL = "http://127.0.0.1:" + std::to_string(closed) + "/";
    cfg.authXID = kID;
    cfg.authXKey = kKey;
    http::HTTPServer refused(gatewayRouter(log_.logger(), cfg), log_.logger(),
                             http::ServerOptions{.observer = &metrics_});
    ASSERT_TRUE(refused.listen("0"));
    std::jthread serving([&] { refused.run(); });
    EXPECT_EQ(testing::request(refused.port(), "POST", "/order", {{"x-id", kID}, {"x-key", kKey}}, kOrder)->status,
              502);
    refused.stop();
    serving.join();

    // The answer takes 3 s and the limit set below is 200 ms, so the request runs into the
    // timeout. The caller sees 502 in both cases; only the counters tell them apart.
    upstream_.delayAnswers(std::chrono::seconds(3));
    http::ServerOptions quick{.observer = &metrics_};
    quick.upstream.request.timeout = std::chrono::milliseconds(200);
    cfg.postgrestURL = upstream_.baseURL();
    http::HTTPServer slow(gatewayRouter(log_.logger(), cfg), log_.logger(), quick);
    ASSERT_TRUE(slow.listen("0"));
    std::jthread servingSlow([&] { slow.run(); });
    EXPECT_EQ(testing::request(slow.port(), "POST", "/order", {{"x-id", kID}, {"x-key", kKey}}, kOrder)->status, 502);
    slow.stop();
    servingSlow.join();

    const std::string text = scrape();
    // One each: a timeout must not be counted as a failure as well.
    EXPECT_EQ(sample(text, "tavrinmiddle_upstream_failures_total"), 1);
    EXPECT_EQ(sample(text, "tavrinmiddle_upstream_timeouts_total"), 1);
}

TEST_F(GatewayMetricsScrape, PromtoolAcceptsTheScrapeAfterTraffic) {
    upstream_.answer(201, "");
    for (int i = 0; i < 5; ++i) call("POST", "/order", kOrder);
    call("GET", "/order?acc=ACC-1");
    ASSERT_EQ(testing::request(server_->port(), "HEAD", "/metrics")->status, 200);

    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const auto file = std::filesystem::temp_directory_path() / ("scrape-" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // promtool opens it.
    std::ofstream(file) << scrape();
    // promtool is a test dependency (Debian package prometheus): missing, the test fails.
    const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string verdict;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) verdict += buffer;
    // pclose waits for the command and returns its exit status. The output has been read to its
    // end by then, so the command cannot block on a full pipe.
    const int status = ::pclose(pipe);
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0) << verdict;
    EXPECT_EQ(verdict, "") << "promtool's findings";
}

}  // namespace
}  // namespace tavrin::gateway
