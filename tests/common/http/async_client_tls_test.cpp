// The upstream client over TLS: the peer's certificate is checked against the
// default trust store (SSL_CERT_FILE moves it) and against the host name, and
// a refused certificate is an error, never an answer. The peer is the openssl
// command's test server with a certificate authority made for the test.

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/http/async_client.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = std::expected<ClientResponse, ClientError>;

class AsyncClientTLS : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        const std::string d = dir_->path().string();
        dir_->write("server.ext", "subjectAltName=DNS:localhost\n");
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "cd '" + d + "' && openssl req -x509" + ec +
            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' && openssl req" + ec +
            " -keyout other.key -out other.pem -x509 -days 2 -subj '/CN=Other CA' && openssl req" + ec +
            " -keyout server.key -out server.csr -subj '/CN=localhost' && openssl x509 -req -in server.csr -CA ca.pem"
            " -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext";
        ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0) << script;
        port_ = testing::freePort();
        peer_ = new testing::ChildProcess("/usr/bin/openssl", dir_->path(), {},
                                          {"s_server", "-accept", std::to_string(port_), "-cert", d + "/server.pem",
                                           "-key", d + "/server.key", "-www", "-quiet"});
        ASSERT_TRUE(testing::waitForPort(port_));
    }

    static void TearDownTestSuite() {
        delete peer_;
        delete dir_;
        ::unsetenv("SSL_CERT_FILE");
    }

    // One request through a client whose trust store is `caFile`.
    static Outcome get(const std::string& url, const std::string& caFile) {
        ::setenv("SSL_CERT_FILE", (dir_->path() / caFile).c_str(), 1);
        boost::asio::io_context ioc;
        AsyncHTTPClient client(ioc, AsyncClientOptions{.request = ClientOptions{.timeout = 10s}});
        std::optional<Outcome> outcome;
        client.send(ClientRequest{"GET", url, {}, {}}, [&](Outcome o) { outcome = std::move(o); });
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (!outcome && std::chrono::steady_clock::now() < until) ioc.run_one_for(100ms);
        if (!outcome) return std::unexpected(ClientError{Error("no outcome"), 0, std::nullopt});
        return std::move(*outcome);
    }

    static std::string url(const std::string& host) { return "https://" + host + ":" + std::to_string(port_) + "/"; }

    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::ChildProcess* peer_ = nullptr;
    static inline unsigned short port_ = 0;
};

TEST_F(AsyncClientTLS, ATrustedCertificateForTheHostGivesTheAnswer) {
    auto outcome = get(url("localhost"), "ca.pem");
    ASSERT_TRUE(outcome) << outcome.error().error.message();
    EXPECT_EQ(outcome->status, 200);
    // The test server's page ends with the connection: a body read to its end.
    EXPECT_THAT(outcome->body, HasSubstr("</HTML>"));
}

TEST_F(AsyncClientTLS, ARefusedCertificateIsAnErrorWithoutAnAnswer) {
    const struct {
        const char* host;
        const char* caFile;
        const char* why;
    } cases[] = {
        {"127.0.0.1", "ca.pem", "the certificate names another host"},
        {"localhost", "other.pem", "the certificate's authority is not trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto outcome = get(url(c.host), c.caFile);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().status, 0);
        EXPECT_FALSE(outcome.error().partial);
        EXPECT_THAT(outcome.error().error.message(),
                    StartsWith("Get \"" + url(c.host) + "\": SSL certificate problem: "));
    }
}

}  // namespace
}  // namespace tavrin::http
