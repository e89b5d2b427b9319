#pragma once

// A claim (an UPDATE that takes rows from waiting to claimed) in a
// transaction of its own, so that a claim whose commit lost its answer can
// still be settled. Without it, a claim that committed while the connection
// broke looks like a failed one to the claimant, and the rows it took stay
// claimed for ever with nobody working on them.
//
// Each claim carries a token, 128 random bits made by the claimant. The
// claim's row journal entry stores it and is sent just before COMMIT, in the
// claim's own transaction: the token commits exactly when the claim commits,
// and reaches a synchronous standby with it. When the answer to COMMIT is
// lost (the connection broke, the statement ran out of time, the wait for the
// synchronous standby was cancelled), the claim is in doubt, and
// settleClaimInDoubt gives back exactly the rows that still carry that token
// and are still claimed. A row another claim has taken since carries another
// token; a row given back or requeued since is no longer claimed; on a standby
// promoted without the claim the token is simply absent. None of them is
// touched.
//
// Without a usable journal (a database whose schema predates it) there is no
// token. The claim then notes the server's history (system identifier and
// timeline) and its transaction id, and a claim in doubt is settled only on a
// server of the same history, by asking whether that transaction committed,
// and never on a row that has a result. A server of another history (a
// promoted standby) cannot tell, so such a claim is left to the operators
// (logged with its rows).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/db/claimed_row.hpp"
#include "common/db/pg_connection.hpp"
#include "common/db/pg_pool.hpp"
#include "common/db/write_back.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"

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
    // The claim's token, when its journal entry went with the claim.
    std::string token;
    // The server's history at the claim ("<system identifier>:<timeline>").
    std::string history;

    // The transaction id the rows carry (empty when no row was taken).
    std::string transactionID() const;
};

// The row journal's entry for the rows a claim took, carrying `token` (see
// RowJournal::claimedEntry); nullopt when there is none.
using ClaimJournalEntry = std::function<std::optional<Query>(const QueryResult& taken, const std::string& token)>;

// A new claim token: 32 hexadecimal digits.
std::string newClaimToken();

// BEGIN and `claim` in one round trip, then the journal entry, COMMIT and
// `after` (a read of the row just claimed) in another, on one connection of
// `pool`; each round trip under `timeout` (none when zero) and nothing else: a
// stop of the service does not cut a claim half-way. A failure before COMMIT
// was sent leaves nothing claimed and is returned as an error. When the claim
// took no row, neither `after` nor the entry is made. An entry the database
// refuses takes the claim with it: the claim is rolled back and made again
// without an entry (one round trip more, for that claim only).
Result<ClaimReply> claimInTransaction(PGPool& pool, const Query& claim, const std::optional<Query>& after,
                                      const ClaimJournalEntry& journalEntry, std::chrono::milliseconds timeout);

// Settles a claim of `ids` of `table` whose commit lost its answer (`reply`),
// on `pool` first and then on the write-back's fresh connections: the rows
// the claim still holds go back to waiting ("ℹ️ claimed row released", one
// line a row, with "claim" "in doubt"). When no server answers within the
// write-back's bound, the settlement is owed (retried at every poll pass or
// sync cycle and at the stop) and logged as not settled yet. Returns the rows
// given back now.
std::vector<std::string> settleClaimInDoubt(WriteBack& writeBack, const std::shared_ptr<PGPool>& pool,
                                            const WorkTable& table, const std::vector<std::string>& ids,
                                            const ClaimReply& reply, const log::Logger& logger);

// The statement (with its prelude) that settles such a claim; its answer is
// one row per row given back (id), and, for a claim without a token, also the
// server's history in a first column (with a NULL id when nothing was given
// back).
Statement claimSettlement(const WorkTable& table, const std::vector<std::string>& ids, const ClaimReply& reply);

}  // namespace tavrin::db
