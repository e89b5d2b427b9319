// The console's overview on a real database: the status counts (read from
// candidate rows only) against the full-scan definition, the last day's
// chart, and the newest failures.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin/command_line.hpp"
#include "admin/overview.hpp"
#include "common/db/pg_connection.hpp"
#include "tests/admin/admin_database_fixture.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::AdminDatabaseTest;

// Checks the status in two ways: against hand-written rows with known counts, and against a full
// scan over random rows. lineOf() and fullScanStatus() must keep the same line format, since the
// second check compares text.
class AdminOverviewTest : public AdminDatabaseTest {
protected:
    // The counts of `issuer` in `table` (zero when the issuer is not listed).
    static admin::RowCounts countsOf(const std::vector<admin::TableStatus>& tables, const std::string& table,
                                     const std::string& issuer) {
        for (const auto& t : tables) {
            if (t.table != table) continue;
            const auto found = t.byIssuer.find(issuer);
            return found == t.byIssuer.end() ? admin::RowCounts{} : found->second;
        }
        // A missing table is a test failure, whereas a missing issuer just means zero counts.
        ADD_FAILURE() << "no table " << table;
        return {};
    }

    // Random rows of every table and journal entries for most of them, in
    // every state, created and finished over the last days (fixed seed).
    void fillAtRandom() {
        sql("SELECT setseed(0.42)");
        // Each fragment ends right where the issuer's value goes, because the shared statement
        // continues with issuer, if_flag, result and create_date.
        const std::map<std::string, std::string> tables = {
            {"examorder",
             "(patient_id, order_control, modality, issuer, if_flag, result, create_date) SELECT 'M',"
             " 'NW', 'CT',"},
            {"examreport", "(issuer, if_flag, result, create_date) SELECT"},
            {"examlocation", "(id_location, location_name, issuer, if_flag, result, create_date) SELECT 'L', 'R',"},
        };
        for (const auto& [table, insert] : tables) {
            // if_flag and result are drawn independently, so combinations outside the usual flow
            // occur too. The inner query draws claimed and finished once per row, so that
            // finished_at and the journal's result are set or NULL together. least(now(), ...)
            // keeps the times out of the future.
            sql(fmt::format(
                "INSERT INTO middleware.{0} {1} (ARRAY['H','P','X'])[1 + floor(random() * 3)::int],"
                " (ARRAY[0, 1, 1, 1])[1 + floor(random() * 4)::int], (ARRAY[0, 1, 2])[1 + floor(random() * 3)::int],"
                " now() - random() * interval '3 days' FROM generate_series(1, 1500);"
                "INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, finished_at, result, claims,"
                " requeued_at) SELECT '{0}', id, claimed, CASE WHEN finished THEN least(now(), claimed + random() *"
                " interval '30 hours') END, CASE WHEN finished THEN (ARRAY[0, 1, 2])[1 + floor(random() * 3)::int]"
                " END, 1, CASE WHEN random() < 0.2 THEN least(now(), create_date + random() * interval '1 day') END"
                " FROM (SELECT id, create_date, least(now(), create_date + random() * interval '1 hour') AS claimed,"
                " random() < 0.7 AS finished FROM middleware.{0} WHERE random() < 0.8) s",
                table, insert));
        }
    }

    // The status by its definition: every row of the table, in one pass.
    std::string fullScanStatus(const std::string& table) const {
        // The numbers are waiting, claimed, stuck, done today and failed today. The left join
        // keeps rows without a journal entry, for which coalesce falls back to create_date. A
        // stuck row is also counted as claimed. The 10 minutes here must equal the limit the test
        // gives readStatus(), or the stuck counts would differ.
        return sql(fmt::format(
            "SELECT string_agg(line, ';' ORDER BY line) FROM (SELECT coalesce(w.issuer, '') || ':' ||"
            " count(*) FILTER (WHERE w.if_flag = 0) || ',' ||"
            " count(*) FILTER (WHERE w.if_flag = 1 AND w.result = 0 AND j.finished_at IS NULL) || ',' ||"
            " count(*) FILTER (WHERE w.if_flag = 1 AND w.result = 0 AND j.finished_at IS NULL AND"
            " coalesce(j.claimed_at, w.create_date) < now() - interval '10 minutes') || ',' ||"
            " count(*) FILTER (WHERE w.result = 1 AND coalesce(j.finished_at, w.create_date) >= date_trunc('day',"
            " now())) || ',' || count(*) FILTER (WHERE w.result = 2 AND coalesce(j.finished_at, w.create_date) >="
            " date_trunc('day', now())) AS line"
            " FROM middleware.{0} w LEFT JOIN middleware.row_journal j ON j.work_table = '{0}' AND j.row_id = w.id"
            " GROUP BY w.issuer) s",
            table));
    }

    // The counts as one line; the oldest waiting age only when asked (two
    // statements see two slightly different present times).
    static std::string lineOf(const std::string& issuer, const admin::RowCounts& c, bool withAge = false) {
        std::string line =
            fmt::format("{}:{},{},{},{},{}", issuer, c.waiting, c.claimed, c.stuck, c.doneToday, c.failedToday);
        // A dash stands for no waiting row, so that it differs from an age of 0 seconds.
        if (withAge) line += "," + (c.oldestWaitingSeconds ? std::to_string(*c.oldestWaitingSeconds) : "-");
        return line;
    }
};

// Covers which time decides for each state: the journal's where it has one, otherwise the row's
// create_date.
TEST_F(AdminOverviewTest, EachRowCountsByItsStateAndTimes) {
    struct Case {
        const char* what;
        std::string flags, created, claimed, finished, result, requeued;
        bool journaled;
        admin::RowCounts expected;
    };
    // Three days is older than both the start of today and the stuck limit, so a row counted
    // wrongly by its creation time shows up.
    const std::string old = "now() - interval '3 days'";
    // The expected numbers are waiting, claimed, stuck, done today, failed today and the oldest
    // wait in seconds. The requeued row is three days old but has waited 300 seconds, because its
    // wait restarts at the requeue. The last row has a finish time but result 0, so it is neither
    // claimed nor done and counts nowhere.
    const std::vector<Case> cases = {
        {"waiting since created", "0, 0", "now() - interval '2 hours'", "", "", "", "", false, {1, 0, 0, 0, 0, 7200}},
        {"waiting since requeued",
         "0, 0",
         old,
         "NULL",
         old,
         "2",
         "now() - interval '5 minutes'",
         true,
         {1, 0, 0, 0, 0, 300}},
        {"claimed now", "1, 0", old, "now()", "NULL", "NULL", "NULL", true, {0, 1, 0, 0, 0, {}}},
        {"claimed an hour ago: stuck",
         "1, 0",
         old,
         "now() - interval '1 hour'",
         "NULL",
         "NULL",
         "NULL",
         true,
         {0, 1, 1, 0, 0, {}}},
        {"claimed, no entry, created an hour ago: stuck",
         "1, 0",
         "now() - interval '1 hour'",
         "",
         "",
         "",
         "",
         false,
         {0, 1, 1, 0, 0, {}}},
        {"old row delivered today", "1, 1", old, old, "now()", "1", "NULL", true, {0, 0, 0, 1, 0, {}}},
        {"delivered, no entry, created today", "1, 1", "now()", "", "", "", "", false, {0, 0, 0, 1, 0, {}}},
        {"delivered, entry lost its outcome, created today",
         "1, 1",
         "now()",
         "now()",
         "NULL",
         "NULL",
         "NULL",
         true,
         {0, 0, 0, 1, 0, {}}},
        {"delivered, no entry, created days ago", "1, 1", old, "", "", "", "", false, {}},
        {"delivered days ago", "1, 1", old, old, old, "1", "NULL", true, {}},
        {"old row failed today", "1, 2", old, old, "now()", "2", "NULL", true, {0, 0, 0, 0, 1, {}}},
        {"failed, no entry, created today", "1, 2", "now()", "", "", "", "", false, {0, 0, 0, 0, 1, {}}},
        {"failed, no entry, created days ago", "1, 2", old, "", "", "", "", false, {}},
        {"finished without outcome today", "1, 0", old, old, "now()", "0", "NULL", true, {}},
    };
    // Each case under an issuer of its own, so that its counts stand apart.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string id = order("ACC", c.flags, "c" + std::to_string(i), c.created);
        // Cases without an entry leave the journal fields empty, which would be invalid SQL if
        // they were written.
        if (c.journaled) journal("examorder", id, c.claimed, c.finished, c.result, "NULL", c.requeued);
    }
    auto tables = admin::readStatus(admin(), 10min);
    ASSERT_TRUE(tables) << tables.error().message();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const admin::RowCounts got = countsOf(*tables, "examorder", "c" + std::to_string(i));
        admin::RowCounts want = cases[i].expected;
        // Ages run while the test does: allow a minute.
        if (want.oldestWaitingSeconds && got.oldestWaitingSeconds &&
            *got.oldestWaitingSeconds - *want.oldestWaitingSeconds < 60) {
            // If the test takes 3 seconds, an expected 7200 is compared with 7203; taking over the
            // measured age makes the lines equal. From 60 seconds on, the difference stays and the
            // case fails.
            want.oldestWaitingSeconds = got.oldestWaitingSeconds;
        }
        EXPECT_EQ(lineOf("", got, true), lineOf("", want, true)) << cases[i].what;
    }
    // The services' issuers are listed even with nothing to count.
    for (const auto& t : *tables) {
        // No row here has the issuer H or P, and two of the tables are empty, so these entries
        // must come from readStatus() itself.
        EXPECT_TRUE(t.byIssuer.contains("H") && t.byIssuer.contains("P")) << t.table;
    }
}

// Compares the status with its definition over 1500 random rows per table, which reaches
// combinations the hand-written cases do not list.
TEST_F(AdminOverviewTest, StatusFromCandidateRowsEqualsTheFullScan) {
    fillAtRandom();
    auto tables = admin::readStatus(admin(), 10min);
    ASSERT_TRUE(tables) << tables.error().message();
    for (const auto& t : *tables) {
        std::vector<std::string> lines;
        for (const auto& [issuer, counts] : t.byIssuer) {
            // Listed with nothing to count: the full scan shows it only when it has rows.
            if (lineOf(issuer, counts) == lineOf(issuer, {})) continue;
            // The lists are compared in order. The SQL sorts its lines, which begin with the
            // issuers H, P or X, so the issuers must come in that order here too.
            lines.push_back(lineOf(issuer, counts));
        }
        // The full scan lists issuers whose rows count for nothing; leave those out too.
        const std::string expected = fullScanStatus(t.table);
        std::vector<std::string> expectedLines;
        // "NULL" is what sql() returns when the table has no rows to aggregate; without the check
        // it would be read as a line.
        for (std::size_t start = 0; expected != "NULL" && start <= expected.size();) {
            const std::size_t end = std::min(expected.find(';', start), expected.size());
            const std::string line = expected.substr(start, end - start);
            // Only the part from the colon on is compared, so "H:0,0,0,0,0" is dropped whatever
            // the issuer.
            if (line.substr(line.find(':')) != ":0,0,0,0,0") expectedLines.push_back(line);
            start = end + 1;
        }
        EXPECT_EQ(lines, expectedLines) << t.table;
    }
}

TEST_F(AdminOverviewTest, TheLastDayByHourAndTheNewestFailures) {
    for (int i = 0; i < 12; ++i) {
        const std::string id = order(fmt::format("ACC-{}", i), "1, 2");
        // Failure i finished i minutes ago, so "failure 0" is the newest and "failure 11" the
        // oldest.
        journal("examorder", id, "now()", "now() - interval '1 minute' * " + std::to_string(i), "2",
                fmt::format("'failure {}'", i));
    }
    const std::string delivered = report("R-1", "1, 1");
    // The chart has 24 hours with the current one at index 23, so five hours before it is index 23
    // - 5 = 18.
    journal("examreport", delivered, "now()", "date_trunc('hour', now()) - interval '5 hours'", "1");
    const std::string tooOld = report("R-2", "1, 1");
    // Index 0 starts 23 hours before the current hour, so this delivery falls one hour before the
    // chart begins and must not be counted.
    journal("examreport", tooOld, "now()", "date_trunc('hour', now()) - interval '24 hours'", "1");

    auto overview = admin::readOverview(admin(), 15min);
    ASSERT_TRUE(overview) << overview.error().message();
    ASSERT_EQ(overview->lastDay.size(), 24u);
    std::int64_t delivered24 = 0, failed24 = 0;
    for (const auto& hour : overview->lastDay) {
        delivered24 += hour.delivered;
        failed24 += hour.failed;
    }
    EXPECT_EQ(delivered24, 1);
    // The failures span eleven minutes and may fall into two hours when the clock turns, so the
    // test checks the sum and not a single hour.
    EXPECT_EQ(failed24, 12);
    EXPECT_EQ(overview->lastDay[18].delivered, 1);  // five hours before the current one
    // The hours run from the oldest to the current one.
    EXPECT_LT(overview->lastDay.front().hourStart, overview->lastDay.back().hourStart);

    // Twelve rows failed but the list stops at ten, so failures 10 and 11 are left out.
    ASSERT_EQ(overview->newestFailures.size(), 10u);
    EXPECT_EQ(overview->newestFailures.front().error, "failure 0");
    EXPECT_EQ(overview->newestFailures.back().error, "failure 9");
    ASSERT_EQ(overview->tables.size(), 3u);
    // Just after midnight some of the twelve failures belong to yesterday, so the total is
    // compared with the sum of its issuers and not with 12.
    EXPECT_EQ(overview->tables[0].byIssuer.at("H").failedToday + overview->tables[0].byIssuer.at("P").failedToday,
              overview->tables[0].total.failedToday);
}

}  // namespace
}  // namespace tavrin
