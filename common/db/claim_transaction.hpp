#pragma once

// A claim (an UPDATE that takes rows from waiting to claimed) in a
// transaction of its own, so that a claim whose commit lost its answer can
// still be settled. Without it, a claim that committed while the connection
// broke looks like a failed one to the claimant, and the rows it took stay
// claimed for ever with nobody working on them.
//
// The claim statement returns the transaction id (txid_current()) as the last
// column of every row it takes. When the answer to COMMIT is lost (the
// connection broke, the statement ran out of time), the claim is in doubt;
// settleInDoubtClaim then asks the server, on the write-back's fresh
// connection, whether that transaction committed.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/db/pg_connection.hpp"
#include "common/db/pg_pool.hpp"
#include "common/db/write_back.hpp"
#include "common/error.hpp"

namespace tavrin::db {

struct ClaimReply {
    QueryResult rows;  // the rows taken; their last column is the transaction id
    // Set when the answer to COMMIT was lost: the claim may or may not have
    // taken `rows`. The error says how the answer was lost.
    std::optional<Error> commitInDoubt;
    // The answer of the statement sent together with COMMIT, when one was
    // given and the commit went through.
    std::optional<Result<QueryResult>> after;
    // The answer of the row journal's entry, when one was sent and ran.
    std::optional<Result<QueryResult>> journaled;

    // The transaction id the rows carry (empty when no row was taken).
    std::string transactionID() const;
};

// The row journal's entry for the rows a claim took (see RowJournal), made
// from the claim's rows; nullopt when there is none.
using ClaimJournalEntry = std::function<std::optional<Query>(const QueryResult& taken)>;

// BEGIN and `claim` in one round trip, then COMMIT, `after` (a read of the
// row just claimed) and the journal entry in another, on one connection of
// `pool`; each round trip under `timeout` (none when zero) and nothing else: a
// stop of the service does not cut a claim half-way. A failure before COMMIT
// was sent leaves nothing claimed and is returned as an error. When the claim
// took no row, neither `after` nor the entry is made. The entry runs after
// the commit, in one transaction with `after`, which must therefore change
// nothing: an entry that fails takes nothing with it.
Result<ClaimReply> claimInTransaction(PgPool& pool, const Query& claim, const std::optional<Query>& after,
                                      const ClaimJournalEntry& journalEntry, std::chrono::milliseconds timeout);

// For a claim in doubt: whether its transaction `xid` committed (the rows are
// taken) or not. Asked on the write-back's connection until the server knows
// (a transaction still in progress is asked about again) or the write-back's
// bound passes.
Result<bool> claimCommitted(WriteBack& writeBack, const std::string& xid);

}  // namespace tavrin::db
