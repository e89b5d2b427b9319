// The stuck rows the failed page shows above the failures.

#include <gtest/gtest.h>

#include "admin/stuck_rows.hpp"
#include "tests/admin/admin_database_fixture.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

admin::FailedFilter filterOn(std::optional<std::string> table, std::optional<std::string> accession = {},
                             std::optional<std::string> errorText = {}) {
    admin::FailedFilter filter;
    filter.table = std::move(table);
    filter.accession = std::move(accession);
    filter.errorText = std::move(errorText);
    return filter;
}

class AdminStuckRowsTest : public AdminDatabaseTest {
protected:
    std::vector<std::string> stuck(const admin::FailedFilter& filter = {}) {
        auto rows = admin::readStuckRows(admin(), filter, 15min, 100);
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<std::string> keys;
        if (rows) {
            for (const auto& row : *rows) keys.push_back(row.table + ":" + std::to_string(row.id));
        }
        return keys;
    }
};

TEST_F(AdminStuckRowsTest, OnlyRowsTakenLongAgoAndNeverFinishedLongestFirst) {
    const std::string old = "now() - interval '3 days'";
    const std::string stuckOrder = order("ACC-1", "1, 0", "H", old);
    journal("examorder", stuckOrder, "now() - interval '1 hour'", "NULL", "NULL");
    const std::string noEntry = report("ACC-2", "1, 0", "now() - interval '2 hours'");  // taken, no journal entry
    const std::string recent = order("ACC-3", "1, 0", "H", old);
    journal("examorder", recent, "now() - interval '1 minute'", "NULL", "NULL");
    const std::string skipped = order("ACC-4", "1, 0", "P", old);  // finished without an outcome
    journal("examorder", skipped, "now() - interval '2 days'", "now() - interval '2 days'", "0");
    const std::string failed = order("ACC-5", "1, 2", "H", old);
    journal("examorder", failed, "now() - interval '2 days'", "now() - interval '2 days'", "2", "'refused'");
    order("ACC-6", "0, 0", "H", old);  // waiting

    EXPECT_EQ(stuck(), (std::vector<std::string>{"examreport:" + noEntry, "examorder:" + stuckOrder}));
    EXPECT_EQ(stuck(filterOn("examorder")), (std::vector<std::string>{"examorder:" + stuckOrder}));
    EXPECT_EQ(stuck(filterOn({}, "ACC-2")), (std::vector<std::string>{"examreport:" + noEntry}));
    EXPECT_TRUE(stuck(filterOn("examlocation")).empty());
    EXPECT_TRUE(stuck(filterOn({}, {}, "refused")).empty()) << "a stuck row has no failure of its own";
}

}  // namespace
}  // namespace tavrin::testing
