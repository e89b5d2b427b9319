// What the HTTP clients let out of the process: credential headers only to
// the origin they were set for, never downgraded from https, and no user
// information of a URL in an error text or credentials in logged headers.
// Both clients follow the same rules (common/http/request_rules), and each case
// is run through both.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/http/async_client.hpp"
#include "common/http/client.hpp"
#include "common/http/request_rules.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_peer.hpp"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = std::expected<ClientResponse, ClientError>;

Outcome viaBlockingClient(const ClientRequest& request) {
    const HTTPClient client(ClientOptions{.timeout = 5s});
    return client.perform(request);
}

Outcome viaAsyncClient(const ClientRequest& request) {
    boost::asio::io_context ioc;
    AsyncHTTPClient client(ioc, AsyncClientOptions{.request = ClientOptions{.timeout = 5s}});
    std::optional<Outcome> outcome;
    client.send(request, [&](Outcome o) { outcome = std::move(o); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!outcome && std::chrono::steady_clock::now() < until) ioc.run_one_for(100ms);
    if (!outcome) return std::unexpected(ClientError{Error("the async client never answered"), 0, std::nullopt});
    return std::move(*outcome);
}

const struct {
    const char* name;
    std::function<Outcome(const ClientRequest&)> perform;
} kClients[] = {{"blocking client", viaBlockingClient}, {"async client", viaAsyncClient}};

std::optional<std::string> headerOf(const Request& request, std::string_view name) {
    if (auto value = request.header(name)) return std::string(*value);
    return std::nullopt;
}

const std::vector<Header> kCredentials = {
    {"x-key", "K-xkey"},      {"X-Api-Key", "K-api"}, {"apikey", "K-anon"}, {"Authorization", "Bearer K-auth"},
    {"Cookie", "c=K-cookie"},
};

// Where redirects point, and what each place receives.
class Redirects : public ::testing::Test {
protected:
    void SetUp() override {
        origin_.script([this](const Request& r) -> Response {
            const auto to = [](unsigned status, std::string location) {
                return Response{status, "text/plain", "moved", {{"Location", std::move(location)}}};
            };
            if (r.path == "/elsewhere") return to(302, other_.baseURL() + "final");
            if (r.path == "/back") return to(307, origin_.baseURL() + "final");
            if (r.path.starts_with("/same")) return to(static_cast<unsigned>(std::stoi(r.path.substr(5))), "/final");
            return Response{200, "text/plain", "origin final", {}};
        });
        other_.script([this](const Request&) -> Response {
            return Response{307, "text/plain", "", {{"Location", origin_.baseURL() + "final"}}};
        });
    }

    ClientRequest request(std::string method, std::string path, std::string body = {}) const {
        std::vector<Header> headers = kCredentials;
        headers.push_back({"x-id", "his-client"});
        headers.push_back({"Content-Type", "application/json"});
        return ClientRequest{std::move(method), origin_.baseURL() + path, std::move(headers), std::move(body)};
    }

    testing::FakeUpstream origin_;
    testing::FakeUpstream other_;  // another port: another origin
};

// Over to another origin and back: the credentials stay behind while the
// request is elsewhere and come back with it; other headers travel along.
TEST_F(Redirects, CredentialHeadersGoOnlyToTheirOwnOrigin) {
    for (const auto& client : kClients) {
        SCOPED_TRACE(client.name);
        const std::size_t before = origin_.requests().size();
        auto outcome = client.perform(request("GET", "elsewhere"));
        ASSERT_TRUE(outcome) << outcome.error().error.message();
        EXPECT_EQ(outcome->status, 200);
        EXPECT_EQ(outcome->body, "origin final");

        const Request away = other_.requests().back();
        for (const Header& credential : kCredentials) {
            EXPECT_EQ(headerOf(away, credential.name), std::nullopt) << credential.name;
        }
        EXPECT_EQ(headerOf(away, "x-id"), "his-client");
        EXPECT_EQ(headerOf(away, "Content-Type"), "application/json");

        const auto atOrigin = origin_.requests();
        ASSERT_EQ(atOrigin.size(), before + 2);
        for (const Request& r : {atOrigin[before], atOrigin[before + 1]}) {
            for (const Header& credential : kCredentials) {
                EXPECT_EQ(headerOf(r, credential.name), credential.value) << r.path << " " << credential.name;
            }
        }
    }
}

// On the same origin the request goes on as curl would have sent it: after
// 301, 302 and 303 without its body under the same method word, after 307
// and 308 as it was.
TEST_F(Redirects, SameOriginRedirectsKeepHeadersMethodAndBodyAsBefore) {
    const struct {
        unsigned status;
        std::string method;
        std::string body;
        std::string sentBody;
    } cases[] = {
        {302, "POST", "{\"a\":1}", ""},          {303, "PUT", "{\"a\":1}", ""},          {301, "GET", "", ""},
        {307, "POST", "{\"a\":1}", "{\"a\":1}"}, {308, "PUT", "{\"a\":1}", "{\"a\":1}"},
    };
    for (const auto& client : kClients) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(client.name) + " " + c.method + " " + std::to_string(c.status));
            auto outcome = client.perform(request(c.method, "same" + std::to_string(c.status), c.body));
            ASSERT_TRUE(outcome) << outcome.error().error.message();
            EXPECT_EQ(outcome->body, "origin final");
            const Request followed = origin_.requests().back();
            EXPECT_EQ(followed.path, "/final");
            EXPECT_EQ(followed.method, c.method);
            EXPECT_EQ(followed.body, c.sentBody);
            EXPECT_EQ(headerOf(followed, "x-key"), "K-xkey");
        }
    }
}

TEST(RedirectRules, HTTPSNeverContinuesOverAnythingElse) {
    const struct {
        const char* from;
        const char* to;
        bool refused;
    } cases[] = {
        {"https://a/x", "http://a/y", true},  {"HTTPS://a/x", "HTTP://a/y", true},
        {"https://a/x", "ftp://a/y", true},   {"https://a/x", "https://b:8443/y", false},
        {"http://a/x", "https://a/y", false}, {"http://a/x", "http://b/y", false},
    };
    for (const auto& c : cases) {
        const std::string refusal = detail::redirectRefusal(c.from, c.to);
        EXPECT_EQ(!refusal.empty(), c.refused) << c.from << " -> " << c.to << ": " << refusal;
    }
    EXPECT_EQ(detail::redirectRefusal("https://u:secret@a/x", "http://u:secret@a/y"),
              "redirect from https to http refused");

    const struct {
        const char* a;
        const char* b;
        bool same;
    } origins[] = {
        {"http://h/x", "http://H:80/y?z", true},
        {"https://h/x", "https://h:443/", true},
        {"http://h/x", "https://h/x", false},
        {"http://h:8080/", "http://h:8081/", false},
        {"http://127.0.0.1/", "http://localhost/", false},
        {"http://h/", "not a url", false},
    };
    for (const auto& o : origins) EXPECT_EQ(detail::sameOrigin(o.a, o.b), o.same) << o.a << " / " << o.b;
}

TEST(ClientSecrets, ErrorsAndLoggedHeadersHoldNoCredentials) {
    const std::string closed = "http://user:S3cret@127.0.0.1:" + std::to_string(testing::freePort()) + "/x";
    testing::RawPeer looping("HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    for (const auto& client : kClients) {
        SCOPED_TRACE(client.name);
        auto refused = client.perform(ClientRequest{"POST", closed, {}, "{}"});
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().error.message(), Not(HasSubstr("S3cret")));
        EXPECT_THAT(refused.error().error.message(), HasSubstr("Post \"http://****@127.0.0.1:"));

        const int before = looping.requests();
        auto loop = client.perform(ClientRequest{"GET", looping.baseURL(), {}, {}});
        ASSERT_FALSE(loop);
        EXPECT_EQ(loop.error().status, 0);
        EXPECT_THAT(loop.error().error.message(), HasSubstr("Maximum (10) redirects followed"));
        EXPECT_EQ(looping.requests() - before, 11) << "the first request and ten redirects";
    }

    const ClientResponse answer{200, "OK", {{"Set-Cookie", "session=abc"}, {"content-type", "text/plain"}}, ""};
    EXPECT_EQ(answer.headersJSON(), R"({"Content-Type":["text/plain"],"Set-Cookie":["****"]})");
}

}  // namespace
}  // namespace tavrin::http
