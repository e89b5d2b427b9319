// Hostile "x-id" / "x-key" headers against the gateway's own router on a real
// socket: what the HTTP layer refuses, what authentication refuses, and that
// nothing of it lets a request through or brings the server down.

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/http/server.hpp"
#include "standard/gateway/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"

namespace tavrin::gateway {
namespace {

constexpr const char* kID = "his-client";
constexpr const char* kKey = "s3cret-key";

// The gateway in mock mode (nothing goes upstream) on a free port.
class HostileAuthHeaders : public ::testing::Test {
protected:
    void SetUp() override {
        APIGatewayConfig cfg;
        cfg.postgrestURL = "mock://postgrest/";
        cfg.postgrestAnonKey = "anon";
        cfg.authXID = kID;
        cfg.authXKey = kKey;
        server_ = std::make_unique<http::HTTPServer>(gatewayRouter(log_.logger(), cfg), log_.logger());
        ASSERT_TRUE(server_->listen("0"));
        runner_ = std::jthread([this] { server_->run(); });
    }
    void TearDown() override {
        server_->stop();
        runner_.join();
    }

    // GET /health with `fields` (raw header lines, each ending in CRLF).
    std::optional<testing::HTTPReply> get(const std::string& fields) const {
        return testing::sendRaw(server_->port(),
                                "GET /health HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n");
    }

    testing::LogCapture log_;
    std::unique_ptr<http::HTTPServer> server_;
    std::jthread runner_;
};

TEST_F(HostileAuthHeaders, NoneGetsThroughAndEachGetsItsDocumentedStatus) {
    const std::string id = std::string("x-id: ") + kID + "\r\n";
    const std::string key = std::string("x-key: ") + kKey + "\r\n";
    std::string manyIDs;
    for (int i = 0; i < 150; ++i) manyIDs += "x-id: x\r\n";
    struct Case {
        const char* name;
        std::string fields;
        int status;
    };
    const Case cases[] = {
        {"the right pair", id + key, 200},
        // Header names are case-insensitive.
        {"names in other case", std::string("X-ID: ") + kID + "\r\nx-Key: " + kKey + "\r\n", 200},
        {"a look-alike name", std::string("x_id: ") + kID + "\r\n" + key, 401},
        // A repeated header: the first one counts, as for any single-valued field.
        {"id repeated, right one first", id + "x-id: intruder\r\n" + key, 200},
        {"id repeated, wrong one first", "x-id: intruder\r\n" + id + key, 401},
        {"key repeated, right one first", id + key + "x-key: guess\r\n", 200},
        {"key repeated, wrong one first", id + "x-key: guess\r\n" + key, 401},
        {"key repeated, both right", id + key + key, 200},
        // Empty values.
        {"empty id", "x-id:\r\n" + key, 401},
        {"empty key", id + "x-key: \r\n", 401},
        {"both empty", "x-id:\r\nx-key:\r\n", 401},
        // Spaces and tabs around a value are the HTTP layer's to drop.
        {"id padded with spaces and tabs", std::string("x-id: \t ") + kID + " \t\r\n" + key, 200},
        {"key padded with a tab", id + "x-key:\t" + kKey + "\t\r\n", 200},
        {"padding made of blanks only", "x-id: \t \r\n" + key, 401},
        // White space the HTTP layer keeps is not trimmed into acceptance.
        {"no-break space after the id", id.substr(0, id.size() - 2) + "\xC2\xA0\r\n" + key, 401},
        {"space inside the key", id + "x-key: s3cret key\r\n", 401},
        // Bytes a field value must not hold are refused by the HTTP layer.
        {"NUL in the key", id + std::string("x-key: s3cret\0-key\r\n", 21), 400},
        {"NUL in a header name", id + std::string("x-k\0ey: ", 8) + kKey + "\r\n", 400},
        {"CR inside the id", "x-id: his\r-client\r\n" + key, 400},
        {"space before the colon", std::string("x-id : ") + kID + "\r\n" + key, 400},
        // An old-style folded line is joined with a space, as HTTP allows.
        {"a folded key", id + "x-key: s3cret\r\n -key\r\n", 401},
        // Bytes outside ASCII are compared as they are.
        {"non-ASCII id", "x-id: h\xC3\xADs-client\r\n" + key, 401},
        {"bytes that are not UTF-8", "x-id: \xFF\xFE\r\nx-key: \x80\r\n", 401},
        // Length: within the header block limit a long value is just wrong;
        // beyond it the block is refused before authentication.
        {"long key", id + "x-key: " + std::string(3000, 'k') + "\r\n", 401},
        {"key longer than the header block limit", id + "x-key: " + std::string(5000, 'k') + "\r\n", 431},
        {"many repeated ids", manyIDs + id + key, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = get(c.fields);
        ASSERT_TRUE(reply) << "no answer";
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply->body, R"({"error":"Unauthorized","kode":401,"pesan":"error"})");
        } else if (c.status == 200) {
            EXPECT_EQ(reply->body, R"({"status":"healthy"})");
        }
    }
    // Still serving, and the key never reached a log line.
    const auto after = get(id + key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    for (const std::string& line : log_.rawLines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrin::gateway
