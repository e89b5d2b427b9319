/*
 * Holds one claimed row until its outcome is recorded or it goes back to waiting. The state starts
 * as Held and ends as Settled or Released; a row still Held at destruction is failed or released
 * there. Results and releases go through the shared write-back together with a journal entry, and
 * a write that fails but is worth retrying is owed to it.
 */
#include "common/db/claimed_row.hpp"
#include "common/log_lines.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavrin::db {

std::string releaseStatement(std::string_view table) {
    // The test on if_flag makes a repeat harmless once the row is back at 0: it matches nothing.
    // The table name goes into the text unquoted, so it must already be a valid identifier.
    return fmt::format("UPDATE {} SET if_flag = 0 WHERE id = $1 AND if_flag = 1", table);
}

ClaimedRow::ClaimedRow(std::shared_ptr<const WorkTable> table, std::string id, PoolSource pools,
                       std::shared_ptr<WriteBack> writeBack, Context work, log::Logger logger)
    : table_(std::move(table)),
      id_(std::move(id)),
      pools_(std::move(pools)),
      writeBack_(std::move(writeBack)),
      work_(std::move(work)),
      logger_(std::move(logger)) {
    if (table_) RowCounters::bump(table_->counters.claimed);
}

ClaimedRow::ClaimedRow(ClaimedRow&& other) noexcept
    : table_(std::move(other.table_)),
      id_(std::move(other.id_)),
      pools_(std::move(other.pools_)),
      writeBack_(std::move(other.writeBack_)),
      work_(std::move(other.work_)),
      logger_(std::move(other.logger_)),
      state_(std::exchange(other.state_, State::Settled)),
      journaled_(other.journaled_),
      outcome_(other.outcome_) {}

ClaimedRow::~ClaimedRow() {
    if (state_ == State::Held && table_) dropped();
}

bool databaseAway(const Error& cause) { return is(cause, kDatabaseLostTag) || is(cause, kPoolUnavailableTag); }

void ClaimedRow::dropped() noexcept {
    try {
        // A stop outranks OnDrop::Fail: work that was cut short says nothing about the row, so it
        // goes back to waiting.
        if (!cut() && table_->onDrop == WorkTable::OnDrop::Fail) {
            const Error dropped("the work on the row ended without an outcome");
            (void)finish(RowResult::Failed, &dropped);
        } else {
            release();
        }
    } catch (...) {
        // Nothing may escape a destructor; the row stays as it is.
    }
}

void ClaimedRow::journalClaim() {
    if (table_->journal.schema.empty()) return;
    writeBack_->journal().write(pool(), writeBack_->journal().claimedEntry(table_->journal, {id_}));
    // Set whatever the write gave; settle() relies on it to close the entry when no outcome was
    // written.
    journaled_ = true;
}

void ClaimedRow::settle() {
    if (state_ != State::Held) return;
    // Changed before the journal write, so neither a second call nor the destructor handles the
    // row again.
    state_ = State::Settled;
    if (journaled_ && !outcome_ && !table_->journal.schema.empty()) {
        writeBack_->journal().write(
            pool(), writeBack_->journal().finishedEntry(table_->journal, id_, kJournalNoOutcome, nullptr));
    }
}

// Leaves the state Held unless it releases the row, so settle() must follow, as in finish();
// otherwise the destructor treats the row as dropped.
Result<void> ClaimedRow::writeResult(RowResult outcome, const Error* cause) {
    const std::int64_t result = resultCode(outcome);
    // Only a failure yields to the stop; a delivery is recorded even after it, because the work is
    // done.
    if (outcome == RowResult::Failed && cut()) {
        release();
        return fail(Error("the stop cut the work on this row; it goes back to waiting", kWorkCutTag));
    }
    // Counted before the write, so an outcome whose write fails is counted too.
    RowCounters::bump(outcome == RowResult::Delivered ? table_->counters.delivered : table_->counters.failed);
    int retries = 0;
    auto written = writeBack_->run(pool(), Query{table_->recordResultSQL, {std::to_string(result), id_}},
                                   writeBack_->journal().finishedEntry(table_->journal, id_, result,
                                                                       outcome == RowResult::Failed ? cause : nullptr),
                                   &retries);
    if (written) {
        outcome_ = true;
        if (retries > 0) {
            logger_.info(logline::kRowOutcomeWrittenAfterRetry, "table", table_->name, "id", id_, "result", result,
                         "retries", retries);
        }
        return {};
    }
    if (!table_->resultFailedMessage.empty()) {
        logger_.error(table_->resultFailedMessage, "id", id_, "error", written.error());
    }
    if (worthRetrying(written.error())) {
        // outcome_ stays false here, so settle() journals the row as having no outcome even though
        // the result is owed.
        writeBack_->owe(Statement{table_->recordResultSQL,
                                  {std::to_string(result), id_},
                                  fmt::format("{} {}: result {}", table_->name, id_, result)});
        logger_.error(logline::kRowOutcomeOwed, "table", table_->name, "id", id_, "result", result, "error",
                      written.error());
    }
    return fail(written.error());
}

Result<void> ClaimedRow::finish(RowResult result, const Error* cause) {
    auto written = writeResult(result, cause);
    settle();
    return written;
}

// An unreachable database or peer is not held against the row, which goes back to waiting while
// the caller still gets the cause. After a stop both checks are skipped, and writeResult()
// releases the row with the kWorkCutTag error instead.
Result<void> ClaimedRow::failWith(const Error& cause) {
    if (!cut() && databaseAway(cause)) {
        logger_.warn(logline::kRowGivenBackDatabaseAway, "table", table_->name, "id", id_, "error", cause);
        release();
        return fail(cause);
    }
    if (!cut() && is(cause, kPeerAwayTag)) {
        logger_.warn(logline::kRowGivenBackPeerAway, "table", table_->name, "id", id_, "error", cause);
        release();
        return fail(cause);
    }
    return writeResult(RowResult::Failed, &cause);
}

void ClaimedRow::release() {
    // Set first, so that a following settle() or the destructor leaves the row alone even when the
    // write below fails.
    state_ = State::Released;
    auto released = writeBack_->run(pool(), Query{table_->releaseSQL, {id_}},
                                    writeBack_->journal().releasedEntry(table_->journal, id_));
    if (released) {
        writeBack_->countRelease();
        logger_.info(logline::kClaimedRowReleased, "table", table_->name, "id", id_);
        return;
    }
    if (worthRetrying(released.error())) {
        writeBack_->owe(Statement{table_->releaseSQL, {id_}, fmt::format("{} {}: back to waiting", table_->name, id_)});
    }
    logger_.error(logline::kClaimedRowNotReleased, "table", table_->name, "id", id_, "error", released.error());
}

}  // namespace tavrin::db
