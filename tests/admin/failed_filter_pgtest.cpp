// The console's failed list on a real database: its filters, its pages, and
// the merge of the two index walks against the plain definition.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/failed_rows.hpp"
#include "admin/time_argument.hpp"
#include "tests/admin/admin_database_fixture.hpp"

namespace tavrin {
namespace {

using testing::AdminDatabaseTest;

// Turns the rows of a filter into "table/id" names, so that a whole result, order included, can be
// compared in one step.
class AdminFailedFilterTest : public AdminDatabaseTest {
protected:
    std::vector<std::string> namesOf(const admin::FailedFilter& filter) {
        auto rows = admin::readFailedRows(admin(), filter);
        // A fatal assertion cannot be used in a function that returns a value, so an error is
        // recorded here and the list comes back empty.
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<std::string> out;
        if (rows) {
            for (const auto& row : *rows) out.push_back(fmt::format("{}/{}", row.table, row.id));
        }
        return out;
    }

    static admin::TimeArgument ago(double seconds) { return admin::TimeArgument{true, seconds}; }
    // A filter with what `set` chooses.
    template <class Set>
    static admin::FailedFilter with(Set set) {
        // Fields that the lambda does not touch keep the filter's defaults, so each case shows
        // just what it changes.
        admin::FailedFilter filter;
        set(filter);
        return filter;
    }
};

TEST_F(AdminFailedFilterTest, FiltersChooseTheirRows) {
    // The two order errors are chosen as near misses: "100%" against "1000" and "ward_3" against
    // "WARD-3" differ only where % or _ would act as a wildcard in LIKE.
    const std::string percent = order("ACC-1", "1, 2");
    journal("examorder", percent, "now()", "now() - interval '1 minute'", "2", "'quota at 100% for ward_3'");
    const std::string plain = order("ACC-2", "1, 2", "P");
    journal("examorder", plain, "now()", "now() - interval '2 hours'", "2", "'QUOTA AT 1000 FOR WARD-3'");
    const std::string rep = report("ACC-1", "1, 2");
    journal("examreport", rep, "now()", "now() - interval '3 hours'", "2", "'HIS write refused'");
    const std::string loc = location("CT-1", "1, 2", "now() - interval '30 minutes'");  // no entry: its create_date
    // Being failed is decided by the work row's own result, not by the journal, so this row must
    // not appear in any case below.
    const std::string requeued = order("ACC-3", "0, 0");  // the journal still shows its failure
    journal("examorder", requeued, "NULL", "now()", "2", "'old failure'", "now()");
    order("ACC-4", "1, 1");

    // The four failures are 1 minute (o1), 30 minutes (l1), 2 hours (o2) and 3 hours (r1) old,
    // which gives the order expected below.
    const std::string o1 = "examorder/" + percent, o2 = "examorder/" + plain;
    const std::string r1 = "examreport/" + rep, l1 = "examlocation/" + loc;
    struct Case {
        const char* what;
        admin::FailedFilter filter;
        std::vector<std::string> expected;
    };
    // With since at 2.5 hours the report at 3 hours drops out; with until at 20 minutes the order
    // at 1 minute does. If % were a wildcard, "100%" would also find o2 through "1000", and a lone
    // % would find every row with an error text. The last two cases page through four rows by two:
    // offset 2 gives the second half, offset 4 nothing.
    const std::vector<Case> cases = {
        {"all, newest first", {}, {o1, l1, o2, r1}},
        {"one table", with([](auto& f) { f.table = "examorder"; }), {o1, o2}},
        {"since", with([](auto& f) { f.since = ago(2.5 * 3600); }), {o1, l1, o2}},
        {"until", with([](auto& f) { f.until = ago(20 * 60); }), {l1, o2, r1}},
        {"since and until",
         with([](auto& f) {
             f.since = ago(2.5 * 3600);
             f.until = ago(20 * 60);
         }),
         {l1, o2}},
        {"accession, both tables", with([](auto& f) { f.accession = "ACC-1"; }), {o1, r1}},
        {"accession is exact", with([](auto& f) { f.accession = "ACC"; }), {}},
        {"error text, any case", with([](auto& f) { f.errorText = "quota at"; }), {o1, o2}},
        {"% taken literally", with([](auto& f) { f.errorText = "100%"; }), {o1}},
        {"_ taken literally", with([](auto& f) { f.errorText = "ward_3"; }), {o1}},
        {"a lone %", with([](auto& f) { f.errorText = "%"; }), {o1}},
        {"page 2 of 2 rows each",
         with([](auto& f) {
             f.limit = 2;
             f.offset = 2;
         }),
         {o2, r1}},
        {"past the end",
         with([](auto& f) {
             f.limit = 2;
             f.offset = 4;
         }),
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(namesOf(c.filter), c.expected) << c.what;

    auto rows = admin::readFailedRows(admin(), with([](auto& f) { f.table = "examlocation"; }));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // A row without a journal entry has no finish time to report, though the list is still sorted
    // and filtered by its create_date.
    EXPECT_FALSE((*rows)[0].finishedAt);  // shown as created
    EXPECT_FALSE((*rows)[0].accessionNumber);
}

// Random failures over many days, some recorded by the journal and some not;
// every page of the merged walks equals the same page of the plain ordering.
TEST_F(AdminFailedFilterTest, PagesOfTheMergedWalksEqualThePlainOrdering) {
    sql("SELECT setseed(0.7)");
    for (const char* table : {"examorder", "examreport"}) {
        // The orders table gets three more columns; for reports the two placeholders stay empty
        // and the statement is otherwise the same.
        const bool orders = table == std::string("examorder");
        // About two thirds of the rows are failures. Some 70% get a journal entry, and of those a
        // tenth have no finish time and a tenth say 1 whatever the row says. A failed row with
        // such an entry has to be placed by its create_date, so both kinds of time are mixed
        // within each table.
        sql(fmt::format(
            "INSERT INTO middleware.{0} (accession_number, if_flag, result, create_date{1}) SELECT 'A' || g, 1,"
            " (ARRAY[1, 2, 2])[1 + floor(random() * 3)::int], now() - random() * interval '20 days'{2}"
            " FROM generate_series(1, 600) g;"
            "INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, finished_at, result, error, claims)"
            " SELECT '{0}', id, create_date, CASE WHEN random() < 0.9 THEN create_date + random() * interval '2 days'"
            " END, CASE WHEN random() < 0.9 THEN result ELSE 1 END, 'e', 1 FROM middleware.{0} WHERE random() < 0.7",
            table, orders ? ", patient_id, order_control, modality" : "", orders ? ", 'M', 'NW', 'CT'" : ""));
    }
    // Failures the journal records by their time, the others by create_date.
    const std::string plain = sql(
        "SELECT string_agg(w.work_table || '/' || w.id, ',' ORDER BY CASE WHEN j.result = 2 AND j.finished_at IS NOT"
        " NULL THEN j.finished_at ELSE w.create_date END DESC, w.id DESC, w.work_table)"
        " FROM (SELECT 'examorder' AS work_table, id, result, create_date FROM middleware.examorder UNION ALL"
        " SELECT 'examreport', id, result, create_date FROM middleware.examreport) w"
        " LEFT JOIN middleware.row_journal j ON j.work_table = w.work_table AND j.row_id = w.id WHERE w.result = 2");
    std::vector<std::string> expected;
    for (std::size_t start = 0; start < plain.size();) {
        // After the last name find() returns npos, so the end is cut to the string's length and
        // start moves past it, which ends the loop.
        const std::size_t end = std::min(plain.find(',', start), plain.size());
        expected.push_back(plain.substr(start, end - start));
        start = end + 1;
    }
    // About 800 of the 1200 rows should have failed. The bound keeps the comparison from passing
    // on a nearly empty set.
    ASSERT_GT(expected.size(), 300u);
    std::vector<std::string> paged;
    // Pages of 37 put many page edges inside the merged list, where a wrong merge would repeat or
    // lose a row. The loop stops at the first empty page.
    for (std::int64_t offset = 0;; offset += 37) {
        const auto page = namesOf(with([offset](auto& f) {
            f.limit = 37;
            f.offset = offset;
        }));
        if (page.empty()) break;
        paged.insert(paged.end(), page.begin(), page.end());
    }
    // Ties in time must also agree: the plain query breaks them by the higher id, then by the
    // table name.
    EXPECT_EQ(paged, expected);
}

}  // namespace
}  // namespace tavrin
