// Pruning the row journal in batches, against a real middleware database.

#include <gtest/gtest.h>

#include "admin/admin_database.hpp"
#include "admin/log_lines.hpp"
#include "admin/prune.hpp"
#include "tests/support/middleware_test.hpp"

namespace tavrin::admin {
namespace {

using namespace std::chrono_literals;

struct PruneTest : testing::MiddlewareDatabaseTest {
    AdminDatabase open() const {
        auto database = AdminDatabase::open(AdminConfig{db->plainURL(), "middleware"});
        EXPECT_TRUE(database) << database.error().message();
        return std::move(*database);
    }
    // Journal entries of examorder rows `from`..`to`, all with the same times.
    void entries(int from, int to, const std::string& claimed, const std::string& finished,
                 const std::string& requeued = "NULL") const {
        sql("INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, finished_at, requeued_at, result) "
            "SELECT 'examorder', n, " +
            claimed + ", " + finished + ", " + requeued + ", 1 FROM generate_series(" + std::to_string(from) + ", " +
            std::to_string(to) + ") n");
    }
    std::string remaining() const {
        return sql("SELECT coalesce(string_agg(row_id::text, ',' ORDER BY row_id), '') FROM middleware.row_journal");
    }
};

TEST_F(PruneTest, DeletesOldEntriesInBatchesAndKeepsClaimsInHand) {
    const std::string old = "now() - interval '10 days'";
    entries(1, 7, old, old);                            // finished long ago: 7 entries, over several batches
    entries(10, 10, "NULL", "NULL", old);               // given back to waiting long ago
    entries(11, 11, old, "NULL");                       // in hand since long ago: its claim settles a doubt
    entries(12, 12, "NULL", old, "now() - interval '1 hour'");  // requeued lately after an old outcome
    entries(13, 13, "now()", "now()");                  // finished lately
    entries(14, 14, "NULL", "NULL");                    // given back, no time known
    sql("DROP TABLE IF EXISTS middleware.row_requeue CASCADE;"
        "CREATE TABLE middleware.row_requeue (work_table text, row_id bigint, requeued_at timestamptz, "
        "requeued_by text);"
        "INSERT INTO middleware.row_requeue SELECT 'examorder', n, now() - interval '10 days', 'anna' "
        "FROM generate_series(1, 5) n;"
        "INSERT INTO middleware.row_requeue VALUES ('examorder', 12, now() - interval '1 hour', 'anna')");

    AdminDatabase database = open();
    auto outcome = pruneJournal(database, 7 * 24h, logs.logger(), 3);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->journalEntries, 8);
    EXPECT_EQ(outcome->requeueEvents, 5);
    EXPECT_EQ(remaining(), "11,12,13,14");
    EXPECT_EQ(sql("SELECT string_agg(row_id::text, ',') FROM middleware.row_requeue"), "12");
    ASSERT_EQ(linesWith(logline::kJournalPruned).size(), 1u);
    EXPECT_EQ(linesWith(logline::kJournalPruned)[0]["row_journal"], 8);

    // Without the requeue history table there is nothing to prune there.
    sql("DROP TABLE middleware.row_requeue");
    outcome = pruneJournal(database, 30min, logs.logger(), 3);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->journalEntries, 1);
    EXPECT_FALSE(outcome->requeueEvents);
    EXPECT_EQ(remaining(), "11,13,14");
}

}  // namespace
}  // namespace tavrin::admin
