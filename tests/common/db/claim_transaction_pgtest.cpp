#include "common/db/claim_transaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_lines.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TestDatabase;

constexpr const char* kOurs = "0123456789abcdef0123456789abcdef";
constexpr const char* kTheirs = "fedcba9876543210fedcba9876543210";

WorkTable reportTable() {
    return WorkTable{"examReport",
                     "UPDATE middleware.examReport SET result = $1 WHERE id = $2",
                     db::releaseStatement("middleware.examReport"),
                     WorkTable::OnDrop::Release,
                     "",
                     JournalTarget{"middleware", "examreport"}};
}

WriteBackTiming quick() { return WriteBackTiming{1'000ms, 20ms, 100ms, 1'000ms}; }

struct ClaimInDoubt : ::testing::Test {
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db = std::make_unique<TestDatabase>();
        pool = *PGPool::create(db->url());
        writeBack = std::make_unique<WriteBack>(db->url(), logs.logger(), quick());
    }

    // A report row with `ifFlag` and `result`; with a journal entry of the
    // claim `token` (claimed, or given back when `claimed` is false) unless
    // `token` is empty.
    std::string row(int ifFlag, int result, const std::string& token = "", bool claimed = true) {
        const std::string id = *db->sql(
            "INSERT INTO middleware.examreport (accession_number, report, issuer, if_flag, result) VALUES "
            "('A', 'r', 'P', " +
            std::to_string(ifFlag) + ", " + std::to_string(result) + ") RETURNING id");
        if (!token.empty()) {
            db->sql(
                "INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, claims, claim_token) VALUES "
                "('examreport', " +
                id + ", " + (claimed ? "now()" : "NULL") + ", 1, '" + token + "')");
        }
        return id;
    }
    std::string state(const std::string& id) const {
        return *db->sql("SELECT if_flag || ',' || result FROM middleware.examreport WHERE id = " + id);
    }
    std::vector<std::string> linesWith(const std::string& msg) const {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.value("msg", "") == msg) out.push_back(line.dump());
        }
        return out;
    }

    LogCapture logs;
    std::unique_ptr<TestDatabase> db;
    std::shared_ptr<PGPool> pool;
    std::unique_ptr<WriteBack> writeBack;
};

// Only the rows that still carry the claim's token and are still claimed go
// back to waiting; whatever happened to a row since the claim is left alone.
TEST_F(ClaimInDoubt, GivesBackOnlyTheRowsTheClaimStillHolds) {
    struct Case {
        const char* what;
        int ifFlag, result;
        const char* token;
        bool claimed;
        const char* after;
    };
    const std::vector<Case> cases = {
        {"still held by the claim", 1, 0, kOurs, true, "0,0"},
        {"a failed row requeued by hand, then taken by the claim", 1, 2, kOurs, true, "0,2"},
        {"taken by another claim since", 1, 0, kTheirs, true, "1,0"},
        {"delivered by another claim since", 1, 1, kTheirs, true, "1,1"},
        {"requeued since (tavrinmiddle-admin)", 0, 0, kOurs, false, "0,0"},
        {"never claimed here (a promoted standby without the claim)", 0, 0, "", true, "0,0"},
        {"claimed by someone else here, our claim never arrived", 1, 0, "", true, "1,0"},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) ids.push_back(row(c.ifFlag, c.result, c.token, c.claimed));
    ClaimReply reply;
    reply.token = kOurs;

    const auto released = settleClaimInDoubt(*writeBack, pool, reportTable(), ids, reply, logs.logger());
    EXPECT_EQ(released, std::vector<std::string>({ids[0], ids[1]}));
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(state(ids[i]), cases[i].after) << cases[i].what;
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedRowReleased).size(), 2u);
    EXPECT_EQ(db->sql("SELECT count(*) FROM middleware.row_journal WHERE claimed_at IS NULL"), "3");

    // Settling again changes nothing: the statement may run twice.
    EXPECT_TRUE(settleClaimInDoubt(*writeBack, pool, reportTable(), ids, reply, logs.logger()).empty());
    EXPECT_TRUE(writeBack->owed().empty());
}

// A settlement waits for the claim's transaction to end (it may still be
// waiting for a synchronous standby) and then sees what it did.
TEST_F(ClaimInDoubt, WaitsForTheClaimStillCommitting) {
    const std::string id = row(0, 0);
    auto lease = *pool->acquire({});
    ASSERT_TRUE(lease->exec({}, "BEGIN"));
    ASSERT_TRUE(lease->exec({}, "UPDATE middleware.examreport SET if_flag = 1 WHERE id = " + id));
    ASSERT_TRUE(lease->exec({}, std::string("INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, "
                                            "claim_token) VALUES ('examreport', ") +
                                    id + ", now(), '" + kOurs + "')"));
    std::jthread committer([&] {
        std::this_thread::sleep_for(300ms);
        (void)lease->exec({}, "COMMIT");
    });
    ClaimReply reply;
    reply.token = kOurs;
    const auto released = settleClaimInDoubt(*writeBack, nullptr, reportTable(), {id}, reply, logs.logger());
    committer.join();
    EXPECT_EQ(released, std::vector<std::string>{id});
    EXPECT_EQ(state(id), "0,0");
}

// Without a token: the transaction's word, only on the history the claim was
// made on, and never for a row with a result.
TEST_F(ClaimInDoubt, WithoutATokenTrustsOnlyTheSameHistory) {
    auto claim = claimInTransaction(*pool, Query{"SELECT 1, txid_current()", {}}, std::nullopt, nullptr, 1s);
    ASSERT_TRUE(claim) << claim.error().message();
    ASSERT_FALSE(claim->history.empty());
    ClaimReply reply = *claim;  // a committed transaction, with the server's history
    ASSERT_TRUE(reply.token.empty());

    const std::string held = row(1, 0);
    const std::string delivered = row(1, 1);
    auto released = settleClaimInDoubt(*writeBack, pool, reportTable(), {held, delivered}, reply, logs.logger());
    EXPECT_EQ(released, std::vector<std::string>{held});
    EXPECT_EQ(state(held), "0,0");
    EXPECT_EQ(state(delivered), "1,1");

    const std::string elsewhere = row(1, 0);
    reply.history = "1:00000001";
    EXPECT_TRUE(settleClaimInDoubt(*writeBack, pool, reportTable(), {elsewhere}, reply, logs.logger()).empty());
    EXPECT_EQ(state(elsewhere), "1,0");
    ASSERT_EQ(linesWith(tavrin::logline::kClaimInDoubtHistoryChanged).size(), 1u);
    EXPECT_TRUE(writeBack->owed().empty()) << "no server of another history can ever tell";
}

// No server answers: the settlement is owed, never dropped, and done once a
// server answers again.
TEST_F(ClaimInDoubt, IsOwedUntilAServerAnswers) {
    const std::string url = db->url();
    const auto at = url.find("127.0.0.1:") + 10;
    testing::FaultProxy proxy(static_cast<unsigned short>(std::stoi(url.substr(at, url.find('/', at) - at))));
    WriteBack away(testing::withPort(url, proxy.port()), logs.logger(), quick());
    proxy.refuseConnections(true);
    const std::string first = row(1, 0, kOurs);
    const std::string second = row(1, 0, kOurs);
    ClaimReply reply;
    reply.token = kOurs;

    EXPECT_TRUE(settleClaimInDoubt(away, nullptr, reportTable(), {first, second}, reply, logs.logger()).empty());
    const auto notYet = linesWith(tavrin::logline::kBatchClaimInDoubtUnsettled);
    ASSERT_EQ(notYet.size(), 1u);
    EXPECT_THAT(notYet[0], HasSubstr(first + ", " + second));
    EXPECT_EQ(away.retryOwed(), 1u);
    EXPECT_EQ(state(first), "1,0");

    proxy.refuseConnections(false);
    EXPECT_EQ(away.retryOwed(), 0u);
    EXPECT_EQ(state(first), "0,0");
    EXPECT_EQ(state(second), "0,0");
    EXPECT_EQ(linesWith(tavrin::logline::kOwedWriteDone).size(), 1u);
}

// The token is written in the claim's own transaction; a journal without the
// column (a schema from before it) costs the claim one more round trip, once,
// and the claim goes on without a token.
TEST_F(ClaimInDoubt, AClaimCarriesItsTokenOrGoesOnWithoutIt) {
    RowJournal& journal = writeBack->journal();
    const JournalTarget target{"middleware", "examreport"};
    const auto claimRow = [&](const std::string& id) {
        return claimInTransaction(
            *pool,
            Query{"UPDATE middleware.examreport SET if_flag = 1 WHERE id = $1 AND if_flag = 0 "
                  "RETURNING id, txid_current()",
                  {id}},
            std::nullopt,
            [&](const QueryResult&, const std::string& token) { return journal.claimedEntry(target, {id}, token); },
            1s);
    };
    const std::string tokened = row(0, 0);
    auto claimed = claimRow(tokened);
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(claimed->token.size(), 32u);
    EXPECT_EQ(db->sql("SELECT claim_token FROM middleware.row_journal WHERE row_id = " + tokened), claimed->token);

    db->sql("ALTER TABLE middleware.row_journal DROP COLUMN claim_token");
    for (int i = 0; i < 2; ++i) {
        const std::string id = row(0, 0);
        auto again = claimRow(id);
        ASSERT_TRUE(again) << again.error().message();
        if (again->journaled) journal.answered(*again->journaled);
        EXPECT_EQ(again->rows.rows(), 1);
        EXPECT_TRUE(again->token.empty());
        EXPECT_EQ(state(id), "1,0");
        EXPECT_EQ(db->sql("SELECT count(*) FROM middleware.row_journal WHERE row_id = " + id), i == 0 ? "0" : "1");
    }
    EXPECT_EQ(linesWith(tavrin::logline::kRowJournalTokenColumnMissing).size(), 1u);
}

// A commit whose wait for the synchronous standby the deadline cut is
// committed on the server but not confirmed: never counted as done. (A
// standby that never comes stands in for one whose WAL stream is held.)
TEST(UnconfirmedCommit, IsNoSuccess) {
    TAVRIN_REQUIRE_PG();
    testing::PGServer server;
    testing::TestDatabase db(server.url());
    const std::string id = *db.sql(
        "INSERT INTO middleware.examreport (accession_number, report, issuer) VALUES ('A', 'r', 'P') RETURNING id");
    const auto standby = [&](const std::string& names) {
        db.sql("ALTER SYSTEM SET synchronous_standby_names = '" + names + "'");
        db.sql("SELECT pg_reload_conf()");
        while (db.sql("SHOW synchronous_standby_names") != names) std::this_thread::sleep_for(20ms);
    };
    standby("nobody");
    // Every commit waits from now on, the database's own drop included.
    struct Alone {
        std::function<void()> back;
        ~Alone() { back(); }
    } alone{[&] { standby(""); }};
    auto pool = *PGPool::create(db.url());

    auto written = pool->exec(Context().withTimeout(300ms), "UPDATE examreport SET result = 1 WHERE id = $1", {id});
    ASSERT_FALSE(written);
    EXPECT_TRUE(is(written.error(), kReplicationUnconfirmedTag)) << written.error().message();
    EXPECT_TRUE(is(written.error(), kTimeoutTag));
    EXPECT_TRUE(worthRetrying(written.error()));
    EXPECT_EQ(db.sql("SELECT result FROM middleware.examreport WHERE id = " + id), "1") << "committed locally";

    // Statements of a pipeline outside BEGIN commit at its end; the write-back
    // sends an outcome that way, and gives up on it rather than count it done.
    auto lease = *pool->acquire({});
    auto both =
        lease->execPipeline(Context().withTimeout(300ms),
                            {Query{"UPDATE examreport SET result = 2 WHERE id = $1", {id}}, Query{"SELECT 1", {}}});
    ASSERT_TRUE(both);
    for (const auto& answer : *both) {
        ASSERT_FALSE(answer);
        EXPECT_TRUE(is(answer.error(), kReplicationUnconfirmedTag)) << answer.error().message();
    }
    lease.release();
    WriteBack writeBack(db.url(), log::Logger(), WriteBackTiming{300ms, 20ms, 50ms, 800ms});
    EXPECT_FALSE(
        writeBack.run(pool, Query{"UPDATE examreport SET result = 1 WHERE id = $1", {id}}, Query{"SELECT 1", {}}));

    auto claimed = claimInTransaction(*pool,
                                      Query{"UPDATE examreport SET if_flag = 1 WHERE id = $1 RETURNING id, "
                                            "txid_current()",
                                            {id}},
                                      std::nullopt, nullptr, 300ms);
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_TRUE(claimed->commitInDoubt);
    EXPECT_TRUE(is(*claimed->commitInDoubt, kReplicationUnconfirmedTag));
}

}  // namespace
}  // namespace tavrin::db
