/*
 * Exercises two report writers that log the request or the file line they stand for. Each comes
 * from create(), which refuses settings without a target, and is then handed a report through
 * processReport. The exam order is looked up by the report's accession number, and the outcome is
 * read from the log lines and the protocol columns.
 */
#include "custom/connectors/placeholders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "custom/log_lines.hpp"
#include "tests/custom/sync_database_fixture.hpp"

namespace tavrin::custom {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

using PlaceholderTest = testing::SyncDatabaseTest;

TEST_F(PlaceholderTest, PlaceholdersOnlyLogWhatTheyWouldSend) {
    const std::string order = sql(
        "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, study_code) "
        "VALUES ('P', 'NW', 'CR', 'ACC-1', 'RM-1', NULL) RETURNING id");
    const std::string report = insertReport("ACC-1");

    // The last setting shifts the report time by hours. The stored time is 08:30 UTC, so 7 logs
    // 15:30 here and -2 logs 06:30 for the file below. The patient id sent is field1, RM-1, not
    // the order's patient_id, and the NULL study code becomes empty.
    auto api = APIPlaceholder::create({"http://his/api", "s3cret", 7}, middleware(), logs.logger());
    ASSERT_TRUE(api);
    ASSERT_TRUE(processReport(**api, reportRow(report, "ACC-1")));
    const auto call = linesWith(tavrin::logline::kAPIPlaceholderCalled);
    ASSERT_EQ(call.size(), 1u);
    EXPECT_EQ(call[0]["url"], "http://his/api");
    EXPECT_EQ(call[0]["api_key_set"], true);
    EXPECT_EQ(call[0]["data"],
              "[accession_number:ACC-1 patient_id:RM-1 report:Normal thorax report_datetime:2024-03-09T15:30:00Z "
              "study_code:]");

    auto file = FilePlaceholder::create({"/x", -2}, middleware(), logs.logger());
    ASSERT_TRUE(file);
    ASSERT_TRUE(processReport(**file, reportRow(report, "ACC-1")));
    const auto write = linesWith(tavrin::logline::kFilePlaceholderWritten);
    ASSERT_EQ(write.size(), 1u);
    EXPECT_EQ(write[0]["path"], "/x");
    // The log holds the length of the line, not its text, so the expected line is spelled out and
    // measured.
    EXPECT_EQ(write[0]["data_length"], std::string("RM-1|ACC-1||2024-03-09 06:30:00|Normal thorax|file\n").size());
    EXPECT_EQ(protocol("examreport", report), "0,1");
    EXPECT_EQ(protocol("examorder", order), "0,0");

    // Searches the raw lines, so the key would be found in whatever field it appeared.
    for (const auto& line : logs.rawLines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(PlaceholderTest, AReportWithoutAnExamOrderReachesNoPlaceholder) {
    auto api = APIPlaceholder::create({"http://x", std::nullopt, 0}, middleware(), logs.logger());
    ASSERT_TRUE(api);
    const std::string id = insertReport("NO-ORDER");
    auto done = processReport(**api, reportRow(id, "NO-ORDER"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "fetching exam order for accession NO-ORDER: no rows in result set");
    // A missing order fails the report with result 2, before the placeholder logs a call.
    EXPECT_EQ(protocol("examreport", id), "0,2");
    EXPECT_THAT(linesWith(tavrin::logline::kAPIPlaceholderCalled), IsEmpty());
}

TEST_F(PlaceholderTest, CreationNeedsWhereToSend) {
    auto api = APIPlaceholder::create({}, middleware(), logs.logger());
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().message(), "api_url not found in config for API sync");
    auto file = FilePlaceholder::create({}, middleware(), logs.logger());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "file_path not found in config for File sync");
}

}  // namespace
}  // namespace tavrin::custom
