// The HIS report writer against a real HIS database (MariaDB) and a real
// middleware database (PostgreSQL), driven through ProcessExamReport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log_lines.hpp"
#include "custom/connectors/his_connection.hpp"
#include "custom/connectors/his_report_writer.hpp"
#include "custom/log_lines.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/mysql_database.hpp"

namespace tavrin::custom {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// Every test gets a fresh HIS database beside the middleware database that the base fixture
// prepares. The helpers insert rows on either side, hand a report to the writer, then read back
// the result row, the request stamps, the protocol columns and the log lines.
struct HISReportWriterTest : testing::SyncDatabaseTest {
    std::unique_ptr<testing::TestHISDatabase> his;

    // The base runs first and may skip or fail. Its macros return from the base's SetUp alone, so
    // the outcome is checked here before the HIS database is set up.
    void SetUp() override {
        SyncDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        TAVRIN_REQUIRE_MYSQL();
        his = std::make_unique<testing::TestHISDatabase>();
    }

    // Throws instead of asserting, because a fatal gtest assertion needs a function returning
    // void; gtest reports the exception as a failure of the test. `correction` is in hours: 7
    // turns a report of 20:15 into 03:15 on the next day.
    std::unique_ptr<HISReportWriter> writer(const testing::TestHISDatabase& db, std::int64_t correction = 7) {
        auto opened = openHISDatabase(Context(), {db.dsn()}, handlerLogger(logs.logger(), kTypeTorvalenReport));
        if (!opened) throw std::runtime_error(opened.error().message());
        return std::make_unique<HISReportWriter>(HISReportWriterSettings{correction}, std::move(*opened), middleware(),
                                                 logs.logger());
    }

    // `field1` and `studyCode` go into the statement as SQL expressions, so a caller passes
    // "'RW-1'" with its quotes, or NULL. `accession` and `control` get their quotes here. The
    // writer carries field1 over as no_rawat and study_code as kd_jenis_prw.
    void nwOrder(const std::string& accession, const std::string& field1, const std::string& studyCode,
                 const std::string& control = "NW") const {
        sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, field2, "
            "study_code, issuer, if_flag, result) VALUES ('P-1', '" +
            control + "', 'CR', '" + accession + "', " + field1 + ", 'OR-1', " + studyCode + ", 'H', 1, 1)");
    }
    // A waiting report confirmed at `confirmed` (the middleware's wall clock, read as UTC).
    ExamReport report(const std::string& accession, SysNanos confirmed, std::optional<std::string> status = "C",
                      const std::string& text = "Normal thorax") const {
        // The row starts with if_flag 1 and result 0, as if already claimed. An absent status
        // becomes SQL NULL, which stays distinct from an empty string. RETURNING id gives the key
        // by which the outcome is read later.
        const std::string id = sql(
            "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, issuer, "
            "if_flag, result) VALUES ('" +
            accession + "', '" + formatRFC3339(ZonedTime::inUTC(confirmed)) + "', '" + text + "', " +
            (status ? "'" + *status + "'" : std::string("NULL")) + ", 'P', 1, 0) RETURNING id");
        ExamReport r;
        r.id = std::stoll(id);
        r.accessionNumber = accession;
        r.confirmDateTime = ZonedTime::inUTC(confirmed);
        r.report = text;
        r.reportStatus = std::move(status);
        return r;
    }
    // In these tests "0" means left alone, "1" stored and "2" failed.
    std::string resultOf(const ExamReport& r) const {
        return sql("SELECT result FROM middleware.examreport WHERE id = " + std::to_string(r.id));
    }
    // A missing value turns into the text "NULL", so a comparison fails with a readable message
    // instead of reading an empty optional.
    static std::string hisValue(const testing::TestHISDatabase& db, const std::string& query) {
        return db.sql(query).value_or("NULL");
    }
    // The writer stamps requests by no_rawat, not by noorder, so several requests of one care
    // episode are stamped together. The result date and time are left at the table's defaults.
    static void request(const testing::TestHISDatabase& db, const std::string& noorder, const std::string& noRawat) {
        db.sql("INSERT INTO permintaan_radiologi (noorder, no_rawat, dokter_perujuk, status) VALUES ('" + noorder +
               "', '" + noRawat + "', 'D-REF', 'ralan')");
    }
    // The two columns come as "if_flag,result": "1,1" after a stored report, "0,0" after one that
    // was given back.
    std::string protocolOf(const ExamReport& r) const { return protocol("examreport", std::to_string(r.id)); }
    // The server ends every connection to `db` but the one asking (as a
    // restart or an idle time-out would), and they are gone.
    static void serverClosesConnections(const testing::TestHISDatabase& db) {
        // The filter on the database name spares sessions of other databases, and CONNECTION_ID()
        // spares the session that does the killing.
        const std::string others =
            "FROM information_schema.processlist WHERE db = '" + db.name() + "' AND id <> CONNECTION_ID()";
        const auto ids = db.sql("SELECT GROUP_CONCAT(id) " + others);
        ASSERT_TRUE(ids);
        std::string::size_type start = 0;
        while (start < ids->size()) {
            // The last id has no comma after it, so find() returns npos and min() cuts it to the
            // length. With "12,15" the ends are 2 and 5, and start moves from 0 to 3 to 6, which
            // ends the loop.
            const auto end = std::min(ids->find(',', start), ids->size());
            db.sql("KILL CONNECTION " + ids->substr(start, end - start));
            start = end + 1;
        }
        // KILL returns before the session is really gone, so the list is polled until it is empty.
        // Without the wait the next report might still find its old connection alive.
        ASSERT_TRUE(testing::eventually([&] { return db.sql("SELECT count(*) " + others) == "0"; }));
    }
    // Fields are joined with '|' and rows with ','. A second row for the accession number would
    // lengthen the text, so comparing with one row also proves that there is no duplicate.
    static std::string resultRows(const testing::TestHISDatabase& db, const std::string& accession) {
        return hisValue(db,
                        "SELECT group_concat(concat_ws('|', no_rawat, tgl_periksa, jam, hasil, id_order, "
                        "kd_jenis_prw)) FROM hasil_radiologi WHERE id_order = '" +
                            accession + "'");
    }
};

// Chosen late in the day so that a correction of +7 hours crosses midnight and changes the date
// too, while -2 stays on the 3rd.
const SysNanos kThirdAt2015{std::chrono::sys_days{2024y / 3 / 3} + 20h + 15min};

// The existing row is found by id_order, the accession number. Its primary key is the episode with
// date and time, so the second report changes even the key of the row it overwrites.
TEST_F(HISReportWriterTest, AFinalReportIsStoredAndALaterOneOverwritesItsRow) {
    nwOrder("A1", "'RW-1'", "'RAD-1'");
    request(*his, "OR-1", "RW-1");
    request(*his, "OR-2", "RW-1");  // another request of the same care episode
    // Belongs to another episode and must stay unstamped throughout.
    request(*his, "OR-3", "RW-2");
    auto sync = writer(*his);

    // 20:15 on the 3rd, seven hours later: the 4th, 03:15.
    const ExamReport first = report("A1", kThirdAt2015);
    ASSERT_TRUE(processReport(*sync, first));
    EXPECT_EQ(resultOf(first), "1");
    EXPECT_EQ(resultRows(*his, "A1"), "RW-1|2024-03-04|03:15:00|Normal thorax|A1|RAD-1");
    // concat() yields NULL as soon as one argument is NULL, and group_concat() drops such rows.
    // Without coalesce the unstamped OR-3 would vanish from the text instead of showing as NULL.
    const std::string stamps =
        "SELECT group_concat(concat(noorder, ' ', coalesce(tgl_hasil, 'NULL'), ' ', jam_hasil) "
        "ORDER BY noorder) FROM permintaan_radiologi";
    EXPECT_EQ(hisValue(*his, stamps), "OR-1 2024-03-04 03:15:00,OR-2 2024-03-04 03:15:00,OR-3 NULL 00:00:00");

    // An addendum after the exam was recoded: one row, all of it new.
    sql("UPDATE middleware.examorder SET study_code = 'RAD-2' WHERE accession_number = 'A1'");
    // 20:15 on the 3rd plus 26 hours is 22:15 on the 4th; the correction of seven hours makes it
    // 05:15 on the 5th.
    const ExamReport second = report("A1", kThirdAt2015 + 24h + 2h, "C", "Addendum: small effusion");
    ASSERT_TRUE(processReport(*sync, second));
    EXPECT_EQ(resultOf(second), "1");
    EXPECT_EQ(resultRows(*his, "A1"), "RW-1|2024-03-05|05:15:00|Addendum: small effusion|A1|RAD-2");
    EXPECT_EQ(hisValue(*his, stamps), "OR-1 2024-03-05 05:15:00,OR-2 2024-03-05 05:15:00,OR-3 NULL 00:00:00");

    // These are fatal checks because the lines below index the first element.
    ASSERT_EQ(linesWith(tavrin::logline::kHISResultInserted).size(), 1u);
    ASSERT_EQ(linesWith(tavrin::logline::kHISResultUpdated).size(), 1u);
    EXPECT_EQ(linesWith(tavrin::logline::kHISResultUpdated)[0]["table"], "hasil_radiologi");
    EXPECT_EQ(linesWith(tavrin::logline::kHISResultUpdated)[0]["id_order"], "A1");
}

TEST_F(HISReportWriterTest, OnlyAConfirmedReportReachesTheHIS) {
    nwOrder("A1", "'RW-1'", "'RAD-1'");
    // Any HIS access would now fail the report.
    his->sql("DROP TABLE hasil_radiologi");
    auto sync = writer(*his);
    // The lower-case "c" shows that the status is compared with its case; an empty and an absent
    // status count as not confirmed as well.
    const std::vector<std::optional<std::string>> statuses = {"F", "c", "", std::nullopt};
    for (const auto& status : statuses) {
        SCOPED_TRACE(status.value_or("absent"));
        const ExamReport r = report("A1", kThirdAt2015, status);
        // A skipped report is a success to the caller, and its result stays 0 rather than becoming
        // 1 or 2.
        EXPECT_TRUE(processReport(*sync, r));
        EXPECT_EQ(resultOf(r), "0");
    }
    const auto skipped = linesWith(tavrin::logline::kReportSkippedNotConfirmed);
    ASSERT_EQ(skipped.size(), 4u);
    EXPECT_EQ(skipped[0]["report_status"], "F");
    // An absent status is logged as a JSON null, not as an empty string.
    EXPECT_EQ(skipped[3]["report_status"], nullptr);
    EXPECT_THAT(linesWith(tavrin::logline::kNWOrderNotFetched), IsEmpty());
}

TEST_F(HISReportWriterTest, FailuresGiveResultTwo) {
    struct Case {
        const char* name;
        std::function<void(const testing::TestHISDatabase&)> arrange;  // the exam is "A<n>"
        std::string error;                                             // {} is the HIS database's name
    };
    // The lambdas below capture this by reference and the loop sets it before calling them, so one
    // table of cases serves for "A1" to "A6".
    std::string accession;
    // The cases follow the writer's path: fetching the order, checking its fields, looking for an
    // existing row, then inserting or updating. An order with control "SN" is not found, whereas
    // the "RO" one is fetched and fails later, on its missing study code.
    const std::vector<Case> cases = {
        {"only an SN order", [&](const auto&) { nwOrder(accession, "'RW-1'", "'RAD-1'", "SN"); },
         "fetching NW order: no rows in result set"},
        {"NW order without no_rawat", [&](const auto&) { nwOrder(accession, "NULL", "'RAD-1'"); },
         "nw order field1 or study_code is nil"},
        {"NW order without study code", [&](const auto&) { nwOrder(accession, "'RW-1'", "NULL", "RO"); },
         "nw order field1 or study_code is nil"},
        {"result table unreadable",
         [&](const auto& db) {
             nwOrder(accession, "'RW-1'", "'RAD-1'");
             db.sql("DROP TABLE hasil_radiologi");
         },
         "checking existence: Error 1146 (42S02): Table '{}.hasil_radiologi' doesn't exist"},
        {"insert refused: the episode has a result at that very time",
         [&](const auto& db) {
             // The row planted below belongs to accession B1, so the existence check finds nothing
             // for this exam and the writer inserts. 20:15 plus seven hours gives the planted
             // row's date and time, and the insert meets its primary key.
             nwOrder(accession, "'RW-1'", "'RAD-1'");
             db.sql(
                 "INSERT INTO hasil_radiologi (no_rawat, tgl_periksa, jam, hasil, id_order, kd_jenis_prw) VALUES "
                 "('RW-1', '2024-03-04', '03:15:00', 'other exam', 'B1', 'RAD-9')");
         },
         "inserting record: Error 1062 (23000): Duplicate entry 'RW-1-2024-03-04-03:15:00' for key 'PRIMARY'"},
        {"update refused",
         [&](const auto& db) {
             // The row planted below already carries this accession number, which sends the writer
             // down the update path, where the trigger raises its error.
             nwOrder(accession, "'RW-1'", "'RAD-1'");
             db.sql(
                 "INSERT INTO hasil_radiologi (no_rawat, tgl_periksa, jam, hasil, id_order, kd_jenis_prw) VALUES "
                 "('RW-1', '2024-03-01', '10:00:00', 'first', '" +
                 accession + "', 'RAD-1')");
             db.sql(
                 "CREATE TRIGGER result_locked BEFORE UPDATE ON hasil_radiologi FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'result locked'");
         },
         "updating record: Error 1644 (45000): result locked"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accession = "A" + std::to_string(++n);
        // A database for each case keeps dropped tables, triggers and planted rows from reaching
        // the next one.
        testing::TestHISDatabase db;
        c.arrange(db);
        const ExamReport r = report(accession, kThirdAt2015);
        auto done = processReport(*writer(db), r);
        ASSERT_FALSE(done);
        // The pattern is known only at run time, hence fmt::runtime. Messages without {} ignore
        // the extra argument.
        EXPECT_EQ(done.error().message(), fmt::format(fmt::runtime(c.error), db.name()));
        EXPECT_EQ(resultOf(r), "2");
    }
    const auto noNw = linesWith(tavrin::logline::kNWOrderNotFetched);
    // Only the "SN" case counts as an order not fetched; the two orders with a missing field have
    // a log line of their own.
    ASSERT_EQ(noNw.size(), 1u);
    EXPECT_EQ(noNw[0]["accession_number"], "A1");
    EXPECT_EQ(linesWith(tavrin::logline::kNWOrderWithoutRawatOrStudyCode).size(), 2u);
}

// Two ways to leave the requests unstamped: for A1 the update matches no row, so the trigger never
// fires, and for A2 the trigger refuses it. Either way the result row is already worth keeping,
// and the report ends with result 1.
TEST_F(HISReportWriterTest, AResultTimeThatCannotBeStampedOnTheRequestsDoesNotFailTheReport) {
    nwOrder("A1", "'RW-1'", "'RAD-1'");  // the episode has no request at all
    nwOrder("A2", "'RW-2'", "'RAD-1'");
    request(*his, "OR-2", "RW-2");
    his->sql(
        "CREATE TRIGGER request_locked BEFORE UPDATE ON permintaan_radiologi FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'request locked'");
    // A negative correction moves the time back: 20:15 becomes 18:15 on the same day.
    auto sync = writer(*his, -2);

    for (const std::string accession : {"A1", "A2"}) {
        SCOPED_TRACE(accession);
        const ExamReport r = report(accession, kThirdAt2015);
        ASSERT_TRUE(processReport(*sync, r));
        EXPECT_EQ(resultOf(r), "1");
    }
    EXPECT_EQ(resultRows(*his, "A1"), "RW-1|2024-03-03|18:15:00|Normal thorax|A1|RAD-1");
    EXPECT_EQ(resultRows(*his, "A2"), "RW-2|2024-03-03|18:15:00|Normal thorax|A2|RAD-1");
    const auto warned = linesWith(tavrin::logline::kResultTimeNotWritten);
    // Having no request to stamp is not worth a warning; only the refused update of A2 is logged.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["no_rawat"], "RW-2");
    EXPECT_EQ(warned[0]["error"], "Error 1644 (45000): request locked");
}

// The HIS database restarts under the writer. A connection the server closed
// a moment after the last report costs the next report nothing. While the
// server is down a report goes back to waiting, not to result 2, and once it
// is back the report is written, once.
TEST_F(HISReportWriterTest, AReportOutlivesARestartOfTheHISDatabase) {
    // A server of its own, because the test stops it. It is declared before the database and the
    // writer, so it is destroyed after them.
    testing::MySQLServer server;
    testing::TestHISDatabase remote(server.dsn());
    // Each report gets its own episode. All three carry the same time, and in one shared episode
    // they would collide on the primary key of the result table.
    for (const std::string accession : {"R1", "R2", "R3"}) nwOrder(accession, "'RW-" + accession + "'", "'RAD-1'");
    auto sync = writer(remote);

    const ExamReport first = report("R1", kThirdAt2015);
    ASSERT_TRUE(processReport(*sync, first));
    serverClosesConnections(remote);
    const ExamReport second = report("R2", kThirdAt2015);
    auto written = processReport(*sync, second);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(protocolOf(second), "1,1");

    server.stop();
    const ExamReport third = report("R3", kThirdAt2015);
    auto down = processReport(*sync, third);
    ASSERT_FALSE(down);
    // The failure comes from taking the lock, the step before the existence check, so nothing of
    // R3 has been written yet.
    EXPECT_THAT(down.error().message(), ::testing::StartsWith("locking hasil_radiologi for R3: Error 2002 (HY000): "));
    // if_flag is back at 0, so the row can be claimed again, and result is still 0 instead of 2.
    EXPECT_EQ(protocolOf(third), "0,0");
    const auto givenBack = linesWith(tavrin::logline::kRowGivenBackPeerAway);
    ASSERT_EQ(givenBack.size(), 1u);
    EXPECT_EQ(givenBack[0]["id"], std::to_string(third.id));

    server.start();
    sql("UPDATE middleware.examreport SET if_flag = 1 WHERE id = " + std::to_string(third.id));  // claimed again
    auto again = processReport(*sync, third);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(protocolOf(third), "1,1");
    // A report stored twice would show up here as a repeated id.
    EXPECT_EQ(hisValue(remote, "SELECT group_concat(id_order ORDER BY id_order) FROM hasil_radiologi"), "R1,R2,R3");
}

// The connection is lost while the result row is being inserted (here the
// server ends it while a trigger holds the insert): whether or not the insert
// got through, the writer does its step once more from the existence check,
// and the report ends with one row.
TEST_F(HISReportWriterTest, AReportWhoseWriteLostItsConnectionIsStoredOnceFromItsCheck) {
    nwOrder("A1", "'RW-1'", "'RAD-1'");
    // SLEEP holds the insert for a second, long enough to find its session and end it. Assigning
    // the value to a variable is needed because a trigger may not return a result set.
    his->sql("CREATE TRIGGER slow_result BEFORE INSERT ON hasil_radiologi FOR EACH ROW SET @slept = SLEEP(1)");
    auto sync = writer(*his);
    const ExamReport r = report("A1", kThirdAt2015);
    // The report runs on a second thread while this one ends its connection. If an assertion below
    // leaves the test early, the future's destructor waits for the task, so the captured writer
    // and report outlive it.
    auto writing = std::async(std::launch::async, [&] { return processReport(*sync, r); });
    // The state 'User sleep' marks a session inside SLEEP(), which tells the writer's insert apart
    // from idle sessions and from this query.
    const std::string sleeping =
        "SELECT id FROM information_schema.processlist WHERE db = '" + his->name() + "' AND state = 'User sleep'";
    ASSERT_TRUE(testing::eventually([&] { return his->sql(sleeping).has_value(); }));
    his->sql("KILL CONNECTION " + *his->sql(sleeping));

    auto done = writing.get();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(resultOf(r), "1");
    EXPECT_EQ(resultRows(*his, "A1"), "RW-1|2024-03-04|03:15:00|Normal thorax|A1|RAD-1");
    const auto again = linesWith(tavrin::logline::kHISReportStoreRepeated);
    ASSERT_EQ(again.size(), 1u);
    // Only the step is pinned down, not the error number that follows.
    EXPECT_THAT(again[0]["error"].get<std::string>(), ::testing::StartsWith("inserting record: Error "));
}

}  // namespace
}  // namespace tavrin::custom
