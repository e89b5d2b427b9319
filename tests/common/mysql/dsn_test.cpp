#include "common/mysql/dsn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::mysql {
namespace {

using namespace std::chrono_literals;

TEST(MySQLDSN, AcceptsTheDriverFormAndURLs) {
    struct Case {
        std::string text;
        std::string user, password, host;
        unsigned port;
        std::string socket, database;
    };
    const Case cases[] = {
        {"his:s3cr@t:x@tcp(db.local:3307)/sik", "his", "s3cr@t:x", "db.local", 3307, "", "sik"},
        {"his:pw@tcp(10.0.0.5)/sik", "his", "pw", "10.0.0.5", 3306, "", "sik"},
        {"his@tcp([::1]:3306)/sik", "his", "", "::1", 3306, "", "sik"},
        {"his:pw@unix(/run/mysqld/mysqld.sock)/sik", "his", "pw", "127.0.0.1", 3306, "/run/mysqld/mysqld.sock", "sik"},
        {"his:pw@/sik", "his", "pw", "127.0.0.1", 3306, "", "sik"},
        {"mysql://his:p%40ss%3Aword@db:3308/sik", "his", "p@ss:word", "db", 3308, "", "sik"},
        {"MariaDB://his@db/sik", "his", "", "db", 3306, "", "sik"},
    };
    for (const Case& c : cases) {
        auto dsn = parseDSN(c.text);
        ASSERT_TRUE(dsn) << c.text << ": " << dsn.error().message();
        EXPECT_EQ(dsn->user, c.user) << c.text;
        EXPECT_EQ(dsn->password, c.password) << c.text;
        EXPECT_EQ(dsn->host, c.host) << c.text;
        EXPECT_EQ(dsn->port, c.port) << c.text;
        EXPECT_EQ(dsn->unixSocket, c.socket) << c.text;
        EXPECT_EQ(dsn->database, c.database) << c.text;
    }
}

TEST(MySQLDSN, HonoursIgnoresOrRefusesParameters) {
    auto dsn = parseDSN(
        "his:pw@tcp(db:3306)/sik?parseTime=true&loc=Asia%2FJakarta&charset=utf8mb4,utf8"
        "&collation=utf8mb4_general_ci&timeout=5s&readTimeout=1m30s&writeTimeout=2&tls=skip-verify");
    ASSERT_TRUE(dsn) << dsn.error().message();
    EXPECT_EQ(dsn->charset, "utf8mb4");
    EXPECT_EQ(dsn->collation, "utf8mb4_general_ci");
    EXPECT_EQ(dsn->connectTimeout, 5000ms);
    EXPECT_EQ(dsn->readTimeout, 90000ms);
    EXPECT_EQ(dsn->writeTimeout, 2000ms);
    EXPECT_EQ(parseDSN("his:pw@tcp(db)/sik?readTimeout=596h")->readTimeout, 596h);  // the longest that fits
    EXPECT_EQ(dsn->tls, TLSMode::SkipVerify);
    EXPECT_EQ(dsn->ignoredParameters, (std::vector<std::string>{"parseTime", "loc"}));

    const std::pair<std::string, std::string> refused[] = {
        {"his:topsecret@tcp(db)/sik?bogus=1", "unsupported DB_TORVALEN parameter: bogus"},
        {"his:topsecret@tcp(db)/sik?timeout=soon", "invalid value for DB_TORVALEN parameter timeout: soon"},
        // Beyond what the client can count; none of them may reach a conversion.
        {"his:topsecret@tcp(db)/sik?readTimeout=9999999999999h",
         "invalid value for DB_TORVALEN parameter readTimeout: 9999999999999h"},
        {"his:topsecret@tcp(db)/sik?writeTimeout=100000000000000000000",
         "invalid value for DB_TORVALEN parameter writeTimeout: 100000000000000000000"},
        {"his:topsecret@tcp(db)/sik?timeout=597h", "invalid value for DB_TORVALEN parameter timeout: 597h"},
        {"his:topsecret@tcp(db:99999)/sik", "invalid port in DB_TORVALEN: 99999"},
        {"his:topsecret@udp(db)/sik", "unsupported DB_TORVALEN protocol: udp"},
        {"his:topsecret@db:3306", "invalid DB_TORVALEN: missing \"/\" before the database name"},
        {"postgres://his:topsecret@db/sik", "unsupported DB_TORVALEN scheme: postgres"},
    };
    for (const auto& [text, error] : refused) {
        auto bad = parseDSN(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().message(), error);
        EXPECT_THAT(bad.error().message(), ::testing::Not(::testing::HasSubstr("topsecret")));
    }
}

// A password may hold every delimiter of the address: it is read whole, and
// no error about the rest of the address repeats any piece of it.
TEST(MySQLDSN, PasswordsWithDelimitersAreReadWholeAndNeverQuoted) {
    const std::string password = "p?a/s@s:w#o%rd";
    for (const std::string& text :
         {"his:" + password + "@tcp(db:3307)/sik?timeout=5s", "mysql://his:" + password + "@db:3307/sik?timeout=5s",
          std::string("mysql://his:p%3Fa%2Fs%40s%3Aw%23o%25rd@db:3307/sik")}) {
        auto dsn = parseDSN(text);
        ASSERT_TRUE(dsn) << text << ": " << dsn.error().message();
        EXPECT_EQ(dsn->user, "his") << text;
        EXPECT_EQ(dsn->password, password) << text;
        EXPECT_EQ(dsn->host, "db") << text;
        EXPECT_EQ(dsn->port, 3307u) << text;
        EXPECT_EQ(dsn->database, "sik") << text;
    }
    for (const std::string& text :
         {"his:" + password + "@tcp(db:99999)/sik", "his:" + password + "@udp(db)/sik", "his:" + password + "@db:3306",
          "mysql://his:" + password + "@db:port/sik", "mysql://his:" + password + "@db/sik?bogus=1",
          "postgres://his:" + password + "@db/sik"}) {
        auto bad = parseDSN(text);
        ASSERT_FALSE(bad) << text;
        for (const char* piece : {"p?a", "a/s", "s@s", "s:w", "w#o", "o%rd"}) {
            EXPECT_THAT(bad.error().message(), ::testing::Not(::testing::HasSubstr(piece))) << text;
        }
    }
}

}  // namespace
}  // namespace tavrin::mysql
