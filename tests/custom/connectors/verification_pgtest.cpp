/*
 * Runs report verification from a claimed database row to its stored result, against a fake HTTP
 * service. A test inserts an order, a diagnostic report and a claimed exam report, hands the
 * report to processReport with a verifier, then checks the row, the requests received, the log
 * lines and the recorded pauses. Attempts come in two equal batches with a five second pause
 * between them. Success stores result 1 and exhausted attempts store 2, while a cancelled run
 * gives the row back.
 */
#include "custom/connectors/retry_batches.hpp"
#include "custom/connectors/verification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>

#include "common/log_lines.hpp"
#include "custom/log_lines.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/support/fake_upstream.hpp"

namespace tavrin::custom {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sent as the x-api-key header, and distinctive enough to be searched for in the captured log
// lines at teardown.
constexpr const char* kKey = "k3y-do-not-log";

// The fixture owns the fake service and the list of pauses. A verifier made here points back at
// the fixture, so it must not outlive the test.
struct VerificationTest : testing::SyncDatabaseTest {
    testing::FakeUpstream service;
    std::vector<std::chrono::nanoseconds> pauses;

    std::unique_ptr<ReportVerification> verifier(ReportVerificationSettings settings) {
        // The pause function notes the duration and returns at once, so tests can check the five
        // seconds without waiting. With true returned, the second batch goes ahead.
        return std::make_unique<ReportVerification>(std::move(settings), middleware(), logs.logger(),
                                                    [this](const Context&, std::chrono::nanoseconds d) {
                                                        pauses.push_back(d);
                                                        return true;
                                                    });
    }
    std::unique_ptr<ReportVerification> verifier(std::int64_t retryAttempts = 2) {
        return verifier({kKey, service.baseURL() + "verify", retryAttempts});
    }

    // A claimed report with its exam order and, unless `doctor` is nullopt,
    // its diagnostic report.
    ExamReport claimedReport(const std::string& accession, std::optional<std::string> doctor = "DR-7") {
        insertOrder(accession);
        // nullopt leaves the row out altogether, while an empty string inserts a row with an empty
        // performer. The two lead to different errors.
        if (doctor) {
            sql("INSERT INTO middleware.\"diagnosticReport\" (id, performer) VALUES ('" + accession + "', '" + *doctor +
                "')");
        }
        const std::string id = insertReport(accession);
        // processReport expects a report that is already claimed, so the flag is set by hand here.
        sql("UPDATE middleware.examreport SET if_flag = 1 WHERE id = " + id);
        ExamReport r;
        r.id = std::stoll(id);
        r.accessionNumber = accession;
        r.report = "text";
        return r;
    }
    std::string resultOf(const ExamReport& r) const {
        return sql("SELECT result FROM middleware.examreport WHERE id = " + std::to_string(r.id));
    }

    // Answers `statuses` in turn, then 201.
    void answerInTurn(std::vector<unsigned> statuses) {
        // The script outlives this call, so the counter is shared with it rather than kept on the
        // stack. It is atomic because answers may be given on another thread.
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        service.script([next, statuses](const http::Request&) {
            const std::size_t i = (*next)++;
            // With {500, 500}, requests 0 and 1 get 500 and request 2 onwards gets 201.
            const unsigned status = i < statuses.size() ? statuses[i] : 201;
            return http::Response::json(status, status == 201 ? "{}" : "{\"error\":\"busy\"}");
        });
    }

    void TearDown() override {
        for (const auto& line : logs.rawLines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        SyncDatabaseTest::TearDown();
    }
};

TEST_F(VerificationTest, AVerifiedReportGetsResultOne) {
    service.answer(201, "{\"ok\":true}");
    const ExamReport report = claimedReport("ACC-1");
    ASSERT_TRUE(processReport(*verifier(), report));
    EXPECT_EQ(resultOf(report), "1");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/verify");
    EXPECT_EQ(requests[0].body, R"({"accession_number":"ACC-1","doctor_id":"DR-7"})");
    EXPECT_EQ(requests[0].header("x-api-key"), std::optional<std::string_view>(kKey));
    EXPECT_EQ(requests[0].header("content-type"), std::optional<std::string_view>("application/json"));

    const auto verified = linesWith(tavrin::logline::kReportVerified);
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0]["doctor_id"], "DR-7");
    EXPECT_EQ(verified[0]["status_code"], 201);
    EXPECT_EQ(verified[0]["customer"], "ravelo_report");
    // A first-attempt success must not be logged as a recovery, and it needs no pause.
    EXPECT_THAT(linesWith(tavrin::logline::kSyncSucceededAfterRetry), IsEmpty());
    EXPECT_THAT(pauses, IsEmpty());
}

TEST_F(VerificationTest, TheSecondBatchFollowsThePauseAndCanStillSucceed) {
    answerInTurn({500, 500});
    const ExamReport report = claimedReport("ACC-1");
    ASSERT_TRUE(processReport(*verifier(2), report));
    EXPECT_EQ(resultOf(report), "1");
    // Two batches of two allow four attempts. The first two fail, the pause follows, and the third
    // succeeds, so the fourth is never sent.
    EXPECT_EQ(service.requests().size(), 3u);
    EXPECT_THAT(pauses, ElementsAre(5s));

    const auto warnings = linesWith(tavrin::logline::kSyncAttemptFailed);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1]["attempt"], 2);
    EXPECT_EQ(warnings[1]["total_attempts"], 4);
    EXPECT_EQ(warnings[1]["error"], "ravelo API returned status 500: {\"error\":\"busy\"}");
    const auto batch = linesWith(tavrin::logline::kFirstAttemptBatchFailed);
    ASSERT_EQ(batch.size(), 1u);
    // Counts the attempts of the first batch, whereas total_attempts above covers both batches.
    EXPECT_EQ(batch[0]["attempts_done"], 2);
    const auto recovered = linesWith(tavrin::logline::kSyncSucceededAfterRetry);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["attempt"], 3);
}

// Failures before the request and failures of the request use up attempts alike. Each row ends
// with result 2 after two full batches and a single pause.
TEST_F(VerificationTest, EveryKindOfFailureIsTriedTwiceNTimesThenResultTwo) {
    struct Case {
        const char* name;
        std::int64_t retryAttempts;
        std::optional<std::string> doctor;
        unsigned status;
        int requests;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no diagnostic report", 2, std::nullopt, 201, 0,
         "failed to fetch doctor_id: fetching doctor_id from database: no rows in result set"},
        {"empty performer", 2, "", 201, 0,
         "failed to fetch doctor_id: doctor_id not found for accession_number: ACC-2"},
        {"refusing service", 1, "DR-7", 204, 2, "ravelo API returned status 204: "},
        {"count below 1 means 1", 0, "DR-7", 500, 2, "ravelo API returned status 500: busy"},
    };
    // Numbers the accessions from 1. The "empty performer" row expects ACC-2 in its error, so it
    // has to stay second in the table.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each row starts its request count at zero.
        testing::FakeUpstream fresh;
        fresh.script([status = c.status](const http::Request&) {
            // The 204 answer has no body, which is why its expected error ends right after the
            // colon. It also shows that a 2xx status is not enough to count as verified.
            return http::Response::text(status, status == 204 ? "" : "busy");
        });
        // The fixture is shared by the rows, so logs and pauses are reset here. This must happen
        // before the verifier is built, because it takes its logger from the current capture.
        logs = testing::LogCapture();
        pauses.clear();
        const std::string accession = "ACC-" + std::to_string(++n);
        const ExamReport report = claimedReport(accession, c.doctor);
        auto sync = verifier({kKey, fresh.baseURL() + "verify", c.retryAttempts});

        auto done = processReport(*sync, report);
        ASSERT_FALSE(done);
        const std::string& expected = c.error;
        EXPECT_EQ(done.error().message(), expected);
        EXPECT_EQ(resultOf(report), "2");
        EXPECT_EQ(fresh.requests().size(), static_cast<std::size_t>(c.requests));

        // Rows with no requests fail at the doctor lookup but still make 2 x 2 = 4 attempts. In
        // the others each attempt sends one request, so the two counts agree.
        const int total = c.requests == 0 ? 4 : c.requests;
        EXPECT_EQ(linesWith(tavrin::logline::kSyncAttemptFailed).size(), static_cast<std::size_t>(total));
        EXPECT_THAT(pauses, ElementsAre(5s));
        const auto last = linesWith(tavrin::logline::kSyncAttemptsExhausted);
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0]["total_attempts"], total);
        EXPECT_EQ(last[0]["error"], expected);
    }
}

TEST_F(VerificationTest, OneAttemptPerBatchWhenTheCountIsOne) {
    service.answer(500, "no");
    const ExamReport report = claimedReport("ACC-1");
    EXPECT_FALSE(processReport(*verifier(1), report));
    std::vector<std::string> steps;
    for (const auto& msg : logs.messages()) {
        // Keeps just the messages about attempts, so unrelated log lines do not disturb the order
        // checked below.
        if (msg.find("attempt") != std::string::npos || msg.find("batch") != std::string::npos ||
            msg.find("retries") != std::string::npos) {
            steps.push_back(msg);
        }
    }
    EXPECT_THAT(steps, ElementsAre(tavrin::logline::kSyncAttemptFailed, tavrin::logline::kFirstAttemptBatchFailed,
                                   tavrin::logline::kSyncAttemptFailed, tavrin::logline::kSyncAttemptsExhausted));
    EXPECT_EQ(linesWith(tavrin::logline::kFirstAttemptBatchFailed)[0]["attempts_done"], 1);
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(VerificationTest, MissingSettingsFailEachAttempt) {
    const ExamReport report = claimedReport("ACC-1");
    const std::vector<std::pair<ReportVerificationSettings, std::string>> cases = {
        {{"", service.baseURL()}, "x_api_key not found in config for Ravelo sync"},
        {{kKey, ""}, "verify_url not found in config for Ravelo sync"},
        {{kKey, "http://bad host/"}, "failed to create HTTP request: "},
        {{kKey, "http://127.0.0.1:1/verify"}, "failed to send HTTP request: "},
    };
    // The same row serves for every case, each run storing result 2 again. The last case relies on
    // nothing listening on port 1 of the local machine.
    for (const auto& [settings, error] : cases) {
        auto done = processReport(*verifier(settings), report);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error().message(), ::testing::StartsWith(error));
        EXPECT_EQ(resultOf(report), "2");
    }
    // The first case has a working address but no key, so this shows that the key is checked
    // before anything is sent.
    EXPECT_THAT(service.requests(), IsEmpty());
}

// The stop's drain deadline cuts a verification under way: the request is
// abandoned and the report goes back to waiting rather than failing.
TEST_F(VerificationTest, StoppingTheServiceAbandonsAPendingRequest) {
    // Longer than the ten second wait below, so an answer cannot arrive in time and pass for a
    // successful stop.
    service.delayAnswers(30s);
    const ExamReport report = claimedReport("ACC-1");
    auto sync = verifier(1);
    auto [ctx, stop] = Context().withCancel();
    // The task gets its own copy of the context, which shares the cancellation with stop.
    auto running = std::async(std::launch::async, [&, ctx = ctx] { return processReport(*sync, report, ctx); });
    // Stopping before the request has arrived would test a run that never started sending.
    ASSERT_TRUE(service.waitForRequests(1));
    stop.request_stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the request outlived the stop";
    auto done = running.get();
    ASSERT_FALSE(done);
    const auto warnings = linesWith(tavrin::logline::kSyncAttemptFailed);
    ASSERT_FALSE(warnings.empty());
    EXPECT_THAT(warnings[0]["error"].get<std::string>(), HasSubstr("failed to send HTTP request: "));
    // The error must keep its cancelled tag, which tells a stop apart from a failed verification.
    EXPECT_TRUE(is(done.error(), kCancelledTag)) << done.error().message();
    EXPECT_EQ(protocol("examreport", std::to_string(report.id)), "0,0");
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedRowReleased).size(), 1u);
}

TEST(VerificationBatchSize, ReadsTheRetrySetting) {
    EXPECT_EQ(retryBatchSize(2), 2);
    EXPECT_EQ(retryBatchSize(7), 7);
    // Zero and negative settings are raised to 1, so a batch always has an attempt to make.
    EXPECT_EQ(retryBatchSize(0), 1);
    EXPECT_EQ(retryBatchSize(-4), 1);
    // Two batches of the largest count still have a countable total.
    EXPECT_EQ(retryBatchSize(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max() / 2);
}

}  // namespace
}  // namespace tavrin::custom
