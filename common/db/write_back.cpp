/*
 * Runs statements that must reach the database, with a first attempt on the caller's pool and then
 * repeated attempts on one connection owned here. run() fixes a deadline, makes the first attempt
 * and hands the outcome to retried(), which loops over onFreshConnection(). A statement given up
 * on is only returned as an error: the caller has to pass it to owe() for retryOwed() to see it.
 * freshMu_ guards the connection and owedMu_ the list, and the two are never held together.
 */
#include "common/db/write_back.hpp"

#include <algorithm>
#include <utility>

#include "common/db/connection_manager.hpp"
#include "common/log_lines.hpp"

namespace tavrin::db {

namespace {

using Clock = std::chrono::steady_clock;

// The statement's answer from a pipeline of its prelude and itself.
Result<QueryResult> lastAnswer(PGConnection& connection, const Context& ctx, const Statement& statement) {
    if (statement.prelude.empty()) return connection.exec(ctx, statement.sql, statement.params);
    std::vector<Query> all = statement.prelude;
    all.push_back(Query{statement.sql, statement.params});
    auto answers = connection.execPipeline(ctx, all);
    if (!answers) return fail(answers.error());
    // A failed step leaves the rest not run: its error is the answer.
    for (auto& answer : *answers) {
        if (!answer) return std::move(answer);
    }
    return std::move(answers->back());
}

}  // namespace

// is() also looks at wrapped errors, so added context does not hide a tag. An error outside these
// kinds ends the retry loop at once.
bool worthRetrying(const Error& err) {
    return isDatabaseConnectionError(err) || is(err, kTimeoutTag) || is(err, kPoolUnavailableTag);
}

// journal_ is built from the member logger_, which is declared before it, since the parameter has
// been moved from by then.
WriteBack::WriteBack(std::string databaseURL, log::Logger logger, WriteBackTiming timing, Pause pause)
    : databaseURL_(std::move(databaseURL)),
      logger_(std::move(logger)),
      timing_(timing),
      pause_(realPauseUnlessSet(std::move(pause))),
      journal_(logger_) {}

WriteBack::~WriteBack() = default;

Result<QueryResult> WriteBack::run(const std::shared_ptr<PGPool>& pool, std::string_view sql, const Params& params,
                                   int* retries) {
    return run(pool, Query{std::string(sql), params}, std::nullopt, retries);
}

Result<QueryResult> WriteBack::run(const std::shared_ptr<PGPool>& pool, const Query& statement,
                                   const std::optional<Query>& journalEntry, int* retries) {
    if (retries != nullptr) *retries = 0;
    // Taken before the first attempt, whose time therefore counts: one that uses 3 s of a 30 s
    // bound leaves 27 s for retries.
    const auto giveUpAt = Clock::now() + timing_.giveUpAfter;

    // The first attempt on the pool the caller works with.
    bool entryDone = !journalEntry;
    // This error satisfies worthRetrying(), so a null pool leads straight to the fresh connection.
    Result<QueryResult> outcome = fail(Error("database connection not available", kPoolUnavailableTag));
    if (pool) {
        outcome = journalEntry
                      ? withJournalEntry(*pool, statement, *journalEntry, entryDone)
                      : pool->exec(Context().withTimeout(timing_.statementTimeout), statement.sql, statement.params);
    }

    // Then on a connection of its own, until the bound.
    outcome = retried(std::move(outcome), Statement{statement.sql, statement.params, {}}, giveUpAt, retries);
    // entryDone is still false when the first attempt ended before the entry was answered.
    if (outcome && !entryDone) journal_.write(pool, journalEntry);
    return outcome;
}

Result<QueryResult> WriteBack::run(const std::shared_ptr<PGPool>& pool, const Statement& statement) {
    const auto giveUpAt = Clock::now() + timing_.giveUpAfter;
    Result<QueryResult> outcome = fail(Error("database connection not available", kPoolUnavailableTag));
    if (pool) {
        const Context limited = Context().withTimeout(timing_.statementTimeout);
        // Prelude and statement need the same connection, so one is leased; the lease ends with
        // this if, before the retries begin.
        if (auto lease = pool->acquire(limited); !lease) {
            outcome = fail(lease.error());
        } else {
            outcome = lastAnswer(**lease, limited, statement);
        }
    }
    return retried(std::move(outcome), statement, giveUpAt, nullptr);
}

Result<QueryResult> WriteBack::retried(Result<QueryResult> outcome, const Statement& statement,
                                       Clock::time_point giveUpAt, int* retries) {
    auto pause = timing_.firstPause;
    while (!outcome && worthRetrying(outcome.error())) {
        const auto now = Clock::now();
        // With the default timing the pauses are 100, 200, 400, 800, 1600 and then 2000 ms. The
        // last is cut to the time left, and one more attempt follows it, which may end after the
        // bound.
        if (now >= giveUpAt) break;
        (void)pause_(Context(), std::min<Clock::duration>(pause, giveUpAt - now));
        pause = std::min(pause * 2, timing_.longestPause);
        if (retries != nullptr) ++*retries;
        outcome = onFreshConnection(statement);
    }
    return outcome;
}

Result<QueryResult> WriteBack::withJournalEntry(PGPool& pool, const Query& statement, const Query& entry,
                                                bool& entryDone) {
    const Context limited = Context().withTimeout(timing_.statementTimeout);
    auto lease = pool.acquire(limited);
    if (!lease) return fail(lease.error());
    // Without BEGIN the two form one transaction, committed at the pipeline's
    // end: the entry is written with the statement or not at all.
    auto answers = (*lease)->execPipeline(limited, {statement, entry});
    if (!answers) return fail(answers.error());
    Result<QueryResult>& done = (*answers)[0];
    if (!done) return std::move(done);  // the entry did not run
    // Set even if the entry failed, so that run() does not write it again.
    entryDone = true;
    journal_.answered((*answers)[1]);
    if ((*answers)[1]) return std::move(done);
    // The failed entry took the statement with it: the statement alone.
    return (*lease)->exec(Context().withTimeout(timing_.statementTimeout), statement.sql, statement.params);
}

Result<QueryResult> WriteBack::onFreshConnection(const Statement& statement) {
    // Held for the whole attempt, connecting included. The time limit is made after it, so waiting
    // behind another statement does not use it up.
    std::lock_guard lock(freshMu_);
    const Context limited = Context().withTimeout(timing_.statementTimeout);
    if (!fresh_ || !fresh_->usable()) {
        fresh_.reset();
        auto connected = PGConnection::connect(limited, databaseURL_);
        if (!connected) {
            Error err = connected.error();
            return fail(std::move(err.tag(kConnectionLostTag).tag(kDatabaseLostTag)));
        }
        fresh_ = std::move(*connected);
    }
    auto result = lastAnswer(*fresh_, limited, statement);
    // A failed statement may leave the connection usable, and then it is kept for the next
    // attempt.
    if (!result && !fresh_->usable()) fresh_.reset();
    return result;
}

void WriteBack::owe(Statement statement) {
    std::lock_guard lock(owedMu_);
    owed_.push_back(std::move(statement));
}

std::size_t WriteBack::retryOwed() {
    std::vector<Statement> pending;
    {
        std::lock_guard lock(owedMu_);
        if (owed_.empty()) return 0;
        // The list is taken out so that owe() need not wait for the attempts; until the merge
        // below, owed() does not show these statements.
        pending.swap(owed_);
    }
    std::vector<Statement> still;
    for (Statement& statement : pending) {
        if (auto done = onFreshConnection(statement); done) {
            logger_.info(logline::kOwedWriteDone, "what", statement.what);
        } else {
            still.push_back(std::move(statement));
        }
    }
    std::lock_guard lock(owedMu_);
    // Statements owed meanwhile come after the older ones.
    still.insert(still.end(), std::make_move_iterator(owed_.begin()), std::make_move_iterator(owed_.end()));
    owed_ = std::move(still);
    return owed_.size();
}

std::size_t WriteBack::settleAtStop() {
    const std::size_t left = retryOwed();
    // owed() returns a copy, so the logging runs without the lock; the statements stay in the
    // list.
    for (const Statement& statement : owed()) {
        logger_.error(logline::kOwedWriteLeftAtStop, "what", statement.what);
    }
    return left;
}

std::vector<Statement> WriteBack::owed() const {
    std::lock_guard lock(owedMu_);
    return owed_;
}

}  // namespace tavrin::db
