#include "common/http/client.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/raw_peer.hpp"

namespace tavrin::http {
namespace {

// Whether an answer arrived decides between "the request failed" and "the
// answer's body broke off"; a redirect being followed is not an answer.
TEST(HTTPClient, TellsAnAnswerThatBrokeOffFromNoAnswer) {
    const HTTPClient client(ClientOptions{.timeout = std::chrono::seconds(5)});
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/x";

    testing::RawPeer brokenOff("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"resourceType\"");
    auto broken = client.perform(ClientRequest{"GET", brokenOff.baseURL(), {}, {}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().status, 200);
    ASSERT_TRUE(broken.error().partial);
    EXPECT_EQ(broken.error().partial->status, 200);
    EXPECT_EQ(broken.error().partial->body, "{\"resourceType\"");

    testing::RawPeer redirecting("HTTP/1.1 302 Found\r\nLocation: " + refused + "\r\nContent-Length: 0\r\n\r\n");
    auto redirected = client.perform(ClientRequest{"POST", redirecting.baseURL(), {}, "{}"});
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().status, 0) << redirected.error().error.message();
    EXPECT_FALSE(redirected.error().partial);

    // The peer closes every connection after its answer and says so, so
    // that no redirect is sent on a connection it is about to close.
    testing::RawPeer looping(
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto loop = client.perform(ClientRequest{"GET", looping.baseURL(), {}, {}});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().status, 0) << loop.error().error.message();
    EXPECT_EQ(looping.requests(), 11);  // the first request and ten redirects
}

}  // namespace
}  // namespace tavrin::http
