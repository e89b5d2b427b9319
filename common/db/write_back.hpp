#pragma once

// Statements that record what became of a claimed row: its outcome, or its
// return to waiting. They must get through although the connection they were
// meant for went away (the server restarted, the network broke), or the row
// stays claimed with no outcome and nothing ever takes it again.
//
// A statement is first run on the caller's pool of the moment. When it fails in
// a way another attempt can mend (a lost or refused connection, a time-out, no
// usable pool), it is run again on a fresh connection of the write-back's own,
// opened from the connection string, with growing pauses, until it succeeds or
// a bound passes. Nothing here is cancelled by a stop of the service: a stop
// must never leave a row half-recorded. Every statement is idempotent, so a
// statement whose answer was lost may safely run twice.
//
// A statement given up on is kept as owed; its owner tries the owed ones again
// at its next opportunities (each poll pass, each sync cycle, the stop).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/db/pg_connection.hpp"
#include "common/db/pg_pool.hpp"
#include "common/db/row_journal.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/time/pause.hpp"

namespace tavrin::db {

struct Statement {
    std::string sql;
    Params params;
    std::string what;  // for log lines, e.g. "examOrder 42: result 1"
    // Run first, in one transaction with the statement (one round trip), each
    // in a snapshot of its own: e.g. a lock that waits for another
    // transaction to end, so that the statement sees what that one did.
    std::vector<Query> prelude = {};
};

struct WriteBackTiming {
    std::chrono::milliseconds statementTimeout{3'000};
    std::chrono::milliseconds firstPause{100};
    std::chrono::milliseconds longestPause{2'000};
    // How long a statement is tried before it is given up on.
    std::chrono::milliseconds giveUpAfter{30'000};
};

class WriteBack {
public:
    // `databaseURL` is where fresh connections are opened.
    // The pauses between tries go through `pause` (empty: for real).
    WriteBack(std::string databaseURL, log::Logger logger, WriteBackTiming timing = {}, Pause pause = {});
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // Runs the statement (first on `pool`, when there is one) until it
    // succeeds, fails in a way no new attempt can mend, or the bound passes
    // (the last error is returned). `retries`, when given, receives the
    // number of attempts after the first.
    Result<QueryResult> run(const std::shared_ptr<PGPool>& pool, std::string_view sql, const Params& params,
                            int* retries = nullptr);
    // The same, with the row journal's entry for the statement's row: sent in
    // the round trip of the first attempt, in one transaction with the
    // statement, and written on its own once a later attempt went through.
    // An entry that fails is left out: the statement is run again without it.
    Result<QueryResult> run(const std::shared_ptr<PGPool>& pool, const Query& statement,
                            const std::optional<Query>& journalEntry, int* retries = nullptr);
    // The same for a statement with a prelude (see Statement); the answer is
    // the statement's own.
    Result<QueryResult> run(const std::shared_ptr<PGPool>& pool, const Statement& statement);

    // Keeps a statement that was given up on, to be tried again later.
    void owe(Statement statement);
    // Tries each owed statement once more on a fresh connection; those that
    // get through are dropped from the list (and logged). Returns how many are
    // still owed.
    std::size_t retryOwed();
    std::vector<Statement> owed() const;
    // At the stop: the owed statements tried once more; what still does not
    // get through is logged, row by row. Returns how many are left.
    std::size_t settleAtStop();

    // Rows given back to waiting through this write-back (for the stop's summary).
    void countRelease() { ++released_; }
    std::size_t released() const { return released_; }

    // The journal of the rows whose fate is recorded here (best-effort, beside
    // the rows' own statements).
    RowJournal& journal() { return journal_; }

private:
    // The first attempt on `pool`, with `entry` in the same round trip;
    // `entryDone` tells whether the entry was answered.
    Result<QueryResult> withJournalEntry(PGPool& pool, const Query& statement, const Query& entry, bool& entryDone);
    Result<QueryResult> onFreshConnection(const Statement& statement);
    // Retries on fresh connections after `outcome`, until the bound.
    Result<QueryResult> retried(Result<QueryResult> outcome, const Statement& statement,
                                std::chrono::steady_clock::time_point giveUpAt, int* retries);

    const std::string databaseURL_;
    const log::Logger logger_;
    const WriteBackTiming timing_;
    const Pause pause_;

    std::mutex freshMu_;  // one statement at a time on the fresh connection
    std::unique_ptr<PGConnection> fresh_;

    mutable std::mutex owedMu_;
    std::vector<Statement> owed_;
    std::atomic<std::size_t> released_{0};
    RowJournal journal_;
};

// Whether a new attempt may mend this failure: the connection was lost or
// refused, the statement ran out of time, or there was no usable pool.
bool worthRetrying(const Error& err);

}  // namespace tavrin::db
