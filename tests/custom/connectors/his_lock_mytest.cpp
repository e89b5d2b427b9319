// The named HIS lock when the server ends the connection it is taken on.

#include "custom/connectors/his_lock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/mysql_database.hpp"

namespace tavrin::custom {
namespace {

std::unique_ptr<mysql::Database> open(const std::string& dsnText) {
    auto dsn = mysql::parseDSN(dsnText);
    EXPECT_TRUE(dsn) << dsn.error().message();
    return std::make_unique<mysql::Database>(*dsn);
}

std::string connectionID(mysql::Database& db) {
    auto id = db.queryRow({}, "SELECT CONNECTION_ID()");
    EXPECT_TRUE(id && *id);
    return id && *id ? (*id)->text(0).value_or("") : "";
}

bool stateIs(const testing::TestHISDatabase& his, const std::string& id, const std::string& state) {
    return his.sql("SELECT count(*) FROM information_schema.processlist WHERE id = " + id + " AND state = '" + state +
                   "'") == "1";
}

// The lock statement is lost while it waits for another writer's lock: it is
// taken again on a fresh connection, and the lock knows it belongs to that
// one. When the server then ends that connection too, the lock says it is
// gone, and a write through it is not sent on a new connection.
TEST(HISLock, BelongsToTheConnectionItWasReallyTakenOn) {
    TAVRIN_REQUIRE_MYSQL();
    testing::TestHISDatabase his;
    auto db = open(his.dsn());
    auto other = open(his.dsn());
    std::optional<Result<HISLock>> othersLock(HISLock::take({}, *other, "hasil_radiologi", "A1"));
    ASSERT_TRUE(*othersLock);

    const std::string first = connectionID(*db);
    auto taking = std::async(std::launch::async, [&] { return HISLock::take({}, *db, "hasil_radiologi", "A1"); });
    ASSERT_TRUE(testing::eventually([&] { return stateIs(his, first, "User lock"); }));
    his.sql("KILL CONNECTION " + first);
    othersLock.reset();  // the other writer is done

    auto lock = taking.get();
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(db->repeated(), 1u);
    const std::string second = connectionID(*db);
    EXPECT_NE(second, first);
    EXPECT_EQ(his.sql("SELECT IS_USED_LOCK(CONCAT('tavrin:', SHA1('hasil_radiologi|A1')))"), second);

    his.sql("KILL CONNECTION " + second);
    ASSERT_TRUE(testing::eventually(
        [&] { return his.sql("SELECT count(*) FROM information_schema.processlist WHERE id = " + second) == "0"; }));
    auto written = lock->exec({},
                              "INSERT INTO hasil_radiologi (no_rawat, tgl_periksa, jam, id_order) VALUES "
                              "('RW-1', '2024-03-04', '03:15:00', 'A1')");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "the HIS lock on hasil_radiologi was lost with its connection");
    EXPECT_FALSE(lock->held());
    EXPECT_EQ(his.sql("SELECT count(*) FROM hasil_radiologi"), "0");
}

}  // namespace
}  // namespace tavrin::custom
