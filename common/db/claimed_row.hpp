#pragma once

// A row of a work table that this worker claimed (if_flag 0 -> 1) and that
// now owes an outcome. The outcome is written through the row, by the
// write-back (retried on a fresh connection when the connection it was meant
// for is gone). A row that goes away without an outcome never stays claimed
// for ever:
//   - when the stop of the service cut its work, it goes back to waiting
//     (if_flag 0), so that a worker takes it again after the restart;
//   - otherwise (a fault dropped it) it does what its table says: it fails
//     itself (the dispatcher's rows) or goes back to waiting (the sync
//     service's rows).
// The same holds for a failure recorded after the stop cut the work, or caused
// by the work table's own database going away (a restart, a lost network), or
// by a peer that could not be reached before the work had any effect (the
// worker tags that error kPeerAwayTag): the failure is not the row's, so the
// row goes back to waiting and is taken again once the database or the peer
// is back.
// A write given up on stays owed in the write-back, and that is logged with
// what remains to be done.
// Each claim, outcome and return to waiting is also noted in the row journal
// of the write-back (best-effort, in the round trip of the row's own
// statement; see RowJournal), when the work table names one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/db/row_journal.hpp"
#include "common/db/write_back.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/metrics/registry.hpp"

namespace tavrin::db {

// The outcome a claimed row records in its work table's result column.
enum class RowResult : std::int64_t { Delivered = 1, Failed = 2 };

// The code the result column holds for `result`.
constexpr std::int64_t resultCode(RowResult result) { return static_cast<std::int64_t>(result); }

// The statement that gives a claimed row of `table` (named as the statements
// name it, with or without its schema) back to waiting; $1 the id. It changes
// the row only while it is still claimed.
std::string releaseStatement(std::string_view table);

// Where a service counts the rows of one work table: claimed, and the
// outcomes recorded (delivered, failed). Any may be null.
struct RowCounters {
    metrics::Counter* claimed = nullptr;
    metrics::Counter* delivered = nullptr;
    metrics::Counter* failed = nullptr;

    static void bump(metrics::Counter* counter) {
        if (counter) counter->inc();
    }
};

// How the rows of one work table record their fate.
struct WorkTable {
    enum class OnDrop { Fail, Release };

    std::string name;             // for log lines, e.g. "examOrder"
    std::string recordResultSQL;  // $1 the result code, $2 the id
    std::string releaseSQL;       // back to waiting; $1 the id
    OnDrop onDrop = OnDrop::Release;
    // Logged (with "id" and "error") when a result cannot be written; empty
    // when the caller logs that itself.
    std::string resultFailedMessage;
    // Where the rows are journaled; an empty schema when they are not.
    JournalTarget journal;
    RowCounters counters{};
};

// The work cut by the stop: a failure result is not recorded.
inline constexpr ErrorTag kWorkCutTag{"work cut by the stop"};

// A failure that is not the row's: a peer the work needed could not be
// reached, before the work could have had any effect on it. The worker tags
// such an error; the row goes back to waiting, to be taken again later.
inline constexpr ErrorTag kPeerAwayTag{"peer away"};

// Whether `cause` says that the work tables' own database was away: a lost or
// refused connection to it, or no usable pool.
bool databaseAway(const Error& cause);

class ClaimedRow {
public:
    // `pools` gives the claimant's pool of the moment, on which a write is
    // tried first; `work` is the context of the work done on the row, which
    // the stop cancels when the service's drain deadline passes.
    ClaimedRow(std::shared_ptr<const WorkTable> table, std::string id, PoolSource pools,
               std::shared_ptr<WriteBack> writeBack, Context work, log::Logger logger);
    ClaimedRow(ClaimedRow&& other) noexcept;
    ClaimedRow& operator=(ClaimedRow&&) = delete;
    ClaimedRow(const ClaimedRow&) = delete;
    ~ClaimedRow();

    const std::string& id() const { return id_; }
    const WorkTable& table() const { return *table_; }
    // Whether the stop cut the work on this row.
    bool cut() const { return work_.cancelled(); }
    bool settled() const { return state_ != State::Held; }
    bool released() const { return state_ == State::Released; }

    // Records the claim in the row journal.
    void journalClaim();
    // The claim went to the row journal with the claim itself (see
    // claimInTransaction): settling the row without an outcome is journaled.
    void claimJournaled() { journaled_ = true; }

    // Writes `result` into the row. A failure result after the stop cut the
    // work is not written: the row is released instead and the call fails
    // with kWorkCutTag. A write that does not get through is owed. `cause`,
    // when given, is the failure's error, kept in the row journal.
    Result<void> writeResult(RowResult result, const Error* cause = nullptr);
    // The row is done: nothing more happens when it goes away. A journaled
    // claim that got no outcome is journaled as finished without one.
    void settle();
    // writeResult, then settle.
    Result<void> finish(RowResult result, const Error* cause = nullptr);
    // Records a failure of the work on the row (result 2), for `cause`. When
    // the cause is no fault of the row (the stop cut the work, the database
    // went away, a peer was away: kPeerAwayTag) the row goes back to waiting
    // instead, and the call fails with kWorkCutTag or `cause`.
    Result<void> failWith(const Error& cause);
    // Back to waiting (if_flag 0), logged; settles the row.
    void release();

private:
    void dropped() noexcept;
    std::shared_ptr<PGPool> pool() const { return pools_ ? pools_() : nullptr; }

    std::shared_ptr<const WorkTable> table_;
    std::string id_;
    PoolSource pools_;
    std::shared_ptr<WriteBack> writeBack_;
    Context work_;
    log::Logger logger_;
    enum class State { Held, Settled, Released };
    State state_ = State::Held;
    bool journaled_ = false;  // the claim is in the row journal
    bool outcome_ = false;    // an outcome was written
};

// A claimed row together with the record read from it.
template <class Record>
class Claimed : public ClaimedRow {
public:
    Claimed(ClaimedRow row, Record record) : ClaimedRow(std::move(row)), record_(std::move(record)) {}
    const Record& record() const { return record_; }

private:
    Record record_;
};

}  // namespace tavrin::db
