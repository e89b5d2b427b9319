/*
 * Runs the Database class against a real MySQL server: binding and reading values, error numbers,
 * and what happens when a connection or the whole server goes away. The tests for lost connections
 * read the connection's server-side id through the Database, have the server kill it, and then
 * look at session(), repeated() and the error tags. These tell apart a connection replaced before
 * a statement was sent, a statement repeated after its connection broke, and an error handed back
 * to the caller. The last test needs no server, as it connects to a port where none is expected.
 */
#include "common/mysql/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "custom/log_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mysql_database.hpp"

namespace tavrin::mysql {
namespace {

std::unique_ptr<Database> open(const std::string& dsnText) {
    auto dsn = parseDSN(dsnText);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so fit only void
    // functions. Callers pass text that parses.
    EXPECT_TRUE(dsn) << dsn.error().message();
    return std::make_unique<Database>(*dsn);
}

TEST(MySQLDatabase, PreparedStatementsWithNullsAndNumbers) {
    TAVRIN_REQUIRE_MYSQL();
    testing::TestHISDatabase his;
    auto db = open(his.dsn() + "?parseTime=true&charset=utf8mb4");
    ASSERT_TRUE(db->ping({}));
    auto inserted = db->exec(
        {}, "INSERT INTO jns_perawatan_radiologi (kd_jenis_prw, nm_perawatan, bhp, total_byr) VALUES (?, ?, ?, ?)",
        {std::string("RAD-1"), std::string("Thorax ' \"x\""), 12.5, std::monostate()});
    ASSERT_TRUE(inserted) << inserted.error().message();
    // exec() gives the number of affected rows. The monostate is bound as NULL, and the quotes in
    // the name need no escaping because values travel apart from the SQL text.
    EXPECT_EQ(*inserted, 1u);

    // LENGTH(?) is worked out by the server, so 5000 shows that the long parameter arrived there
    // whole.
    auto row = db->queryRow(
        {}, "SELECT nm_perawatan, bhp, total_byr, LENGTH(?) FROM jns_perawatan_radiologi WHERE kd_jenis_prw = ?",
        {std::string(5000, 'x'), std::string("RAD-1")});
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->text(0), "Thorax ' \"x\"");
    EXPECT_EQ((*row)->number(1), 12.5);
    // A NULL column reads as no number, not as 0.
    EXPECT_FALSE((*row)->number(2));
    EXPECT_EQ((*row)->number(3), 5000);

    // Finding no row is a success with an empty optional inside; the outer result fails only for
    // errors.
    auto none = db->queryRow({}, "SELECT 1 FROM jns_perawatan_radiologi WHERE kd_jenis_prw = ?", {std::string("nope")});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto longText = db->queryRow({}, "SELECT REPEAT('a', 3000)");
    ASSERT_TRUE(longText);
    // The long value has to come back at full length, not cut to a buffer's size.
    EXPECT_EQ((*longText)->text(0)->size(), 3000u);

    // 1146 is the server's number for a missing table, and 42S02 the SQLSTATE that goes with it.
    auto bad = db->exec({}, "INSERT INTO no_such_table VALUES (?)", {std::int64_t{1}});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith("Error 1146 (42S02): "));
    // The number is data, kept through wrapping; an error of ours has none.
    EXPECT_EQ(errorCode(wrap("inserting", bad.error())), 1146u);
    // The number is not read out of the message, so an equal text built by hand has no code.
    EXPECT_FALSE(errorCode(Error("Error 1146 (42S02): a text alone")));
}

// The server's id of the connection `db` uses now.
std::string connectionID(Database& db) {
    auto id = db.queryRow({}, "SELECT CONNECTION_ID()");
    EXPECT_TRUE(id && *id) << (id ? "no row" : id.error().message());
    // A failure is recorded above, and the caller then gets an empty id.
    return id && *id ? (*id)->text(0).value_or("") : "";
}

// Has the server end the connection `id` (as a restart or an idle time-out
// would), and waits until it is gone.
void serverCloses(const testing::TestHISDatabase& his, const std::string& id) {
    his.sql("KILL CONNECTION " + id);
    // KILL can return before the connection is really gone, so the process list is polled until
    // the id has left it.
    EXPECT_TRUE(testing::eventually(
        [&] { return his.sql("SELECT count(*) FROM information_schema.processlist WHERE id = " + id) == "0"; }));
}

// The connection a statement ran on was closed by the server a moment after
// its last statement (well within a second): the next statement, a lock, a
// read or a write, goes to a fresh connection, seen to be needed before
// anything was sent, so nothing is repeated.
TEST(MySQLDatabase, AConnectionTheServerClosedIsReplacedBeforeTheNextStatement) {
    TAVRIN_REQUIRE_MYSQL();
    testing::TestHISDatabase his;
    auto db = open(his.dsn());
    const std::vector<std::pair<const char*, std::function<Result<void>()>>> statements = {
        {"lock",
         [&]() -> Result<void> {
             // GET_LOCK returns 1 when the lock was obtained. The lock belongs to its connection,
             // so the kill in the next round releases it.
             auto got = db->queryRow({}, "SELECT GET_LOCK('restart-test', 1)");
             if (!got) return fail(got.error());
             EXPECT_EQ((*got)->number(0), 1);
             return {};
         }},
        {"existence check",
         [&]() -> Result<void> {
             auto got = db->queryRow({}, "SELECT EXISTS(SELECT 1 FROM hasil_radiologi WHERE id_order = ?)",
                                     {std::string("A1")});
             if (!got) return fail(got.error());
             return {};
         }},
        {"insert",
         [&]() -> Result<void> {
             auto done = db->exec({},
                                  "INSERT INTO hasil_radiologi (no_rawat, tgl_periksa, jam, id_order) VALUES "
                                  "('RW-1', '2024-03-04', '03:15:00', 'A1')");
             if (!done) return fail(done.error());
             return {};
         }},
    };
    for (const auto& [name, statement] : statements) {
        SCOPED_TRACE(name);
        const std::uint64_t before = db->session();
        // connectionID() runs a statement on `db`, so the connection killed is the one in use at
        // that moment.
        serverCloses(his, connectionID(*db));
        auto done = statement();
        EXPECT_TRUE(done) << done.error().message();
        EXPECT_NE(db->session(), before);
    }
    EXPECT_EQ(his.sql("SELECT count(*) FROM hasil_radiologi"), "1");
    // Zero repeats together with exactly one row shows that the dead connection was noticed before
    // sending, not by a failed attempt followed by a second one.
    EXPECT_EQ(db->repeated(), 0u);
}

// The server ends the connection while a statement runs on it. A read is
// repeated on a fresh connection; a write may have been committed, so its
// error is returned and it is not repeated.
TEST(MySQLDatabase, OnlyAStatementWithoutEffectIsRepeatedAfterItsConnectionWasLost) {
    TAVRIN_REQUIRE_MYSQL();
    testing::TestHISDatabase his;
    testing::LogCapture logs;
    auto dsn = parseDSN(his.dsn());
    ASSERT_TRUE(dsn);
    // Built with a capturing logger, unlike open(), because the log line about the repeat is
    // counted at the end.
    Database db(*dsn, logs.logger());
    struct Case {
        const char* name;
        std::string sql;  // runs for a second on the server
        bool repeated;
    };
    // In the write, SLEEP(1) stands in the WHERE clause, so the server sleeps before there is a
    // row to insert. A kill during that second leaves the table empty.
    const std::vector<Case> cases = {
        {"read", "SELECT SLEEP(1)", true},
        {"write",
         "INSERT INTO hasil_radiologi (no_rawat, tgl_periksa, jam, id_order) SELECT 'RW-1', '2024-03-04', "
         "'03:15:00', 'A1' FROM DUAL WHERE SLEEP(1) = 0",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t repeatedBefore = db.repeated();
        // Read before the statement starts, since the connection is busy afterwards.
        const std::string id = connectionID(db);
        // Runs on a second thread because the call blocks while this one kills its connection.
        // Both branches must return the same type, so the write's outcome is put into the read's
        // result type; only its error is looked at.
        auto running = std::async(std::launch::async, [&] {
            if (c.repeated) return db.queryRow({}, c.sql);
            auto done = db.exec({}, c.sql);
            return done ? Result<std::optional<Row>>() : Result<std::optional<Row>>(fail(done.error()));
        });
        // Waits until the server reports the statement as sleeping. A kill before that would hit
        // an idle connection, which is the case of the test above.
        ASSERT_TRUE(testing::eventually([&] {
            return his.sql("SELECT count(*) FROM information_schema.processlist WHERE id = " + id +
                           " AND state = 'User sleep'") == "1";
        }));
        his.sql("KILL CONNECTION " + id);
        auto done = running.get();
        EXPECT_EQ(db.repeated(), repeatedBefore + (c.repeated ? 1 : 0));
        if (c.repeated) {
            EXPECT_TRUE(done) << done.error().message();
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error().message(), ::testing::StartsWith("Error "));
        // The two tags are kept apart: the server could still be reached, and only the connection
        // under the statement was lost.
        EXPECT_TRUE(is(done.error(), kConnectionLostTag)) << done.error().message();
        EXPECT_FALSE(is(done.error(), kServerUnreachableTag));
        // No row shows that the write was neither completed nor sent again.
        EXPECT_EQ(his.sql("SELECT count(*) FROM hasil_radiologi"), "0");
    }
    const auto messages = logs.messages();
    // One line for both cases together: the read's repeat is logged, and the write adds none.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), tavrin::logline::kHISStatementRepeated), 1);
}

TEST(MySQLDatabase, ComesBackAfterTheServerRestarts) {
    TAVRIN_REQUIRE_MYSQL();
    // A server of this test's own, because it is stopped and started again here.
    testing::MySQLServer server;
    testing::TestHISDatabase his(server.dsn());
    auto db = open(his.dsn() + "?timeout=2s");
    ASSERT_TRUE(db->ping({}));
    server.stop();
    auto down = db->queryRow({}, "SELECT 1");
    ASSERT_FALSE(down);
    EXPECT_TRUE(is(down.error(), kServerUnreachableTag)) << down.error().message();
    server.start();
    // The same Database object is used after the restart, so it has to connect again by itself.
    // The count comes back as the text "0" because the table is there but empty.
    auto back = db->queryRow({}, "SELECT COUNT(*) FROM permintaan_radiologi");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)->text(0), "0");
}

TEST(MySQLDatabase, UnreachableServerFailsWithoutThePassword) {
    // The port was just found free, so the connection attempt should be refused; the two-second
    // timeout bounds the wait otherwise.
    auto db = open("his:topsecret@tcp(127.0.0.1:" + std::to_string(testing::freePort()) + ")/sik?timeout=2s");
    auto ping = db->ping({});
    ASSERT_FALSE(ping);
    EXPECT_THAT(ping.error().message(), ::testing::StartsWith("Error 2002 "));
    // Numbers from 2000 on are the client library's own, so errorCode() covers failures in which
    // no server ever answered.
    EXPECT_EQ(errorCode(ping.error()), 2002u);
    EXPECT_THAT(ping.error().message(), ::testing::Not(::testing::HasSubstr("topsecret")));
}

}  // namespace
}  // namespace tavrin::mysql
