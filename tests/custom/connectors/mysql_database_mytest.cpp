/*
 * Checks the MySQL database handle with real statements: values bound to placeholders, rows read
 * back, and the text and tag of errors. The tests get their handle from open(), which parses a DSN
 * first. The restart test runs its own server; the last test needs none, since it expects the
 * connection to fail.
 */
#include "custom/connectors/mysql/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/mysql_database.hpp"

namespace tavrin::custom::mysql {
namespace {

// Building the handle does not report an unreachable server; that error comes with the first ping
// or query.
std::unique_ptr<Database> open(const std::string& dsnText) {
    auto dsn = parseDsn(dsnText);
    EXPECT_TRUE(dsn) << dsn.error().message();
    return std::make_unique<Database>(*dsn);
}

TEST(MysqlDatabase, PreparedStatementsWithNullsAndNumbers) {
    TAVRIN_REQUIRE_MYSQL();
    testing::TestHisDatabase his;
    auto db = open(his.dsn() + "?parseTime=true&charset=utf8mb4");
    ASSERT_TRUE(db->ping({}));
    // The mixed quotes in the name would break a statement put together as text. std::monostate
    // binds SQL NULL, which number(2) below reads back as absent.
    auto inserted = db->exec({}, "INSERT INTO jns_perawatan_radiologi (kd_jenis_prw, nm_perawatan, bhp, total_byr) VALUES (?, ?, ?, ?)",
                             {std::string("RAD-1"), std::string("Thorax ' \"x\""), 12.5, std::monostate()});
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_EQ(*inserted, 1u);

    auto row = db->queryRow({}, "SELECT nm_perawatan, bhp, total_byr, LENGTH(?) FROM jns_perawatan_radiologi WHERE kd_jenis_prw = ?",
                            {std::string(5000, 'x'), std::string("RAD-1")});
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->text(0), "Thorax ' \"x\"");
    EXPECT_EQ((*row)->number(1), 12.5);
    EXPECT_FALSE((*row)->number(2));
    EXPECT_EQ((*row)->number(3), 5000);

    auto none = db->queryRow({}, "SELECT 1 FROM jns_perawatan_radiologi WHERE kd_jenis_prw = ?", {std::string("nope")});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // A value of 3000 characters must come back whole, not cut to a buffer's size.
    auto longText = db->queryRow({}, "SELECT REPEAT('a', 3000)");
    ASSERT_TRUE(longText);
    EXPECT_EQ((*longText)->text(0)->size(), 3000u);

    auto bad = db->exec({}, "INSERT INTO no_such_table VALUES (?)", {std::int64_t{1}});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith("Error 1146 (42S02): "));
}

TEST(MysqlDatabase, ComesBackAfterTheServerRestarts) {
    TAVRIN_REQUIRE_MYSQL();
    testing::MysqlServer server;
    // Declared after the server, so it is destroyed while the server object still exists.
    testing::TestHisDatabase his(server.dsn());
    auto db = open(his.dsn() + "?timeout=2s");
    ASSERT_TRUE(db->ping({}));
    server.stop();
    auto down = db->queryRow({}, "SELECT 1");
    ASSERT_FALSE(down);
    // The tag lets callers tell a lost connection from a refused statement.
    EXPECT_TRUE(is(down.error(), kConnectionLostTag)) << down.error().message();
    server.start();
    // The same handle is used again, without reopening it.
    auto back = db->queryRow({}, "SELECT COUNT(*) FROM permintaan_radiologi");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)->text(0), "0");
}

TEST(MysqlDatabase, UnreachableServerFailsWithoutThePassword) {
    auto db = open("his:topsecret@tcp(127.0.0.1:" + std::to_string(testing::freePort()) + ")/sik?timeout=2s");
    auto ping = db->ping({});
    ASSERT_FALSE(ping);
    EXPECT_THAT(ping.error().message(), ::testing::StartsWith("Error 2002 "));
    EXPECT_THAT(ping.error().message(), ::testing::Not(::testing::HasSubstr("topsecret")));
}

}  // namespace
}  // namespace tavrin::custom::mysql
