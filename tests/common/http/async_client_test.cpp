// The upstream client of the I/O threads against raw peers: the bytes it
// sends are those of the blocking client, its time limit holds and names
// itself as a time-out, and requests beyond the connections an origin may
// have wait their turn.

#include "common/http/async_client.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/http/client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/keep_alive_peer.hpp"
#include "tests/support/raw_peer.hpp"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using Outcome = std::expected<ClientResponse, ClientError>;

// Sends every request at once on one client and runs its loop until each has
// its outcome.
std::vector<Outcome> sendAll(const std::vector<ClientRequest>& requests, AsyncClientOptions options) {
    boost::asio::io_context ioc;
    AsyncHTTPClient client(ioc, options);
    std::vector<std::optional<Outcome>> outcomes(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        client.send(requests[i], [&outcomes, i](Outcome o) { outcomes[i] = std::move(o); });
    }
    const auto done = [&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
    };
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < until) ioc.run_one_for(100ms);
    std::vector<Outcome> out;
    for (auto& o : outcomes) {
        out.push_back(o ? std::move(*o) : std::unexpected(ClientError{Error("no outcome"), 0, std::nullopt}));
    }
    return out;
}

// PostgREST must see the requests it saw before: the same header set in the
// same order, the same body, for every shape of request the gateway sends.
TEST(AsyncClient, SendsTheBytesOfTheBlockingClient) {
    testing::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string base = peer.baseURL();
    const std::string withUser = "http://his:p%40ss@127.0.0.1:" + std::to_string(peer.port()) + "/d";
    const std::vector<Header> gatewayHeaders = {
        {"Host", "his.example"},
        {"x-id", "his"},
        {"x-key", "k"},
        {"Content-Type", "application/json"},
        {"Prefer", "return=representation"},
        {"X-Empty", ""},
        {"Content-Length", "999"},
    };
    const ClientRequest cases[] = {
        {"POST", base + "examorder?apikey=a", gatewayHeaders, R"({"AccessionNumber":"A1"})"},
        {"GET", base + "examreport?apikey=a&accession_number=eq.A1", gatewayHeaders, ""},
        {"POST", base + "empty", {}, ""},
        {"PATCH", base + "p", {{"Accept", "application/json"}}, "x=1"},
        {"DELETE", withUser, {}, ""},
        {"HEAD", base + "h?q#fragment", {}, ""},
    };
    const HTTPClient blocking(ClientOptions{.timeout = 5s});
    for (const ClientRequest& request : cases) {
        SCOPED_TRACE(request.method + " " + request.url);
        ASSERT_TRUE(blocking.perform(request));
        const std::string expected = peer.lastRequest();
        auto outcome = sendAll({request}, AsyncClientOptions{.request = ClientOptions{.timeout = 5s}});
        ASSERT_TRUE(outcome[0]) << outcome[0].error().error.message();
        EXPECT_EQ(peer.lastRequest(), expected);
    }
}

TEST(AsyncClient, TheTimeLimitHoldsAndIsATimeOut) {
    testing::KeepAlivePeer peer;
    peer.behave(testing::KeepAlivePeer::Behaviour::Hold);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = sendAll({ClientRequest{"GET", peer.baseURL() + "slow", {}, {}}},
                           AsyncClientOptions{.request = ClientOptions{.timeout = 300ms}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome[0]);
    EXPECT_TRUE(is(outcome[0].error().error, kTimeoutTag));
    EXPECT_THAT(outcome[0].error().error.message(),
                MatchesRegex("Get \"http://127\\.0\\.0\\.1:[0-9]+/slow\": Operation timed out after [0-9]+ "
                             "milliseconds with 0 bytes received"));
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(testing::eventually([&] { return peer.abandoned() == 1; }, 5s)) << "the connection stayed open";
}

TEST(AsyncClient, RequestsBeyondTheConnectionsOfAnOriginWaitTheirTurn) {
    testing::KeepAlivePeer peer;
    AsyncClientOptions options{.request = ClientOptions{.timeout = 5s}, .maxConnectionsPerHost = 1};
    std::vector<ClientRequest> requests(5, ClientRequest{"POST", peer.baseURL() + "x", {}, "{}"});
    for (const Outcome& outcome : sendAll(requests, options)) {
        ASSERT_TRUE(outcome) << outcome.error().error.message();
        EXPECT_EQ(outcome->body, "ok");
    }
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.requests(), 5);
}

}  // namespace
}  // namespace tavrin::http
