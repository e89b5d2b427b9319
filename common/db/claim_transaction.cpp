#include "common/db/claim_transaction.hpp"

#include <chrono>
#include <thread>

namespace tavrin::db {

std::string ClaimReply::transactionID() const {
    if (rows.rows() == 0 || rows.columns() == 0) return {};
    return std::string(rows.text(0, rows.columns() - 1));
}

Result<ClaimReply> claimInTransaction(PgPool& pool, const Query& claim, const std::optional<Query>& after,
                                      const ClaimJournalEntry& journalEntry, std::chrono::milliseconds timeout) {
    const auto limited = [&] { return timeout.count() > 0 ? Context().withTimeout(timeout) : Context(); };
    auto lease = pool.acquire(limited());
    if (!lease) return fail(lease.error());
    PgConnection& connection = **lease;

    // Nothing is committed yet: any failure here leaves nothing claimed (a
    // connection left in the failed transaction is not reused by the pool).
    auto begun = connection.execPipeline(limited(), {Query{"BEGIN", {}}, claim});
    if (!begun) return fail(begun.error());
    if (!(*begun)[0]) return fail((*begun)[0].error());
    if (!(*begun)[1]) {
        if (connection.usable()) (void)connection.exec(limited(), "ROLLBACK");
        return fail((*begun)[1].error());
    }
    ClaimReply reply{std::move(*(*begun)[1]), std::nullopt, std::nullopt, std::nullopt};
    if (reply.rows.rows() == 0) {
        (void)connection.exec(limited(), "COMMIT");
        return reply;
    }

    std::vector<Query> ending{Query{"COMMIT", {}}};
    if (after) ending.push_back(*after);
    std::optional<Query> entry = journalEntry ? journalEntry(reply.rows) : std::nullopt;
    const bool journaling = entry.has_value();
    if (journaling) ending.push_back(std::move(*entry));
    auto ended = connection.execPipeline(limited(), ending);
    if (!ended) {
        // The answer to COMMIT was lost with the connection.
        reply.commitInDoubt = ended.error();
        return reply;
    }
    if (!(*ended)[0]) {
        // An answer cut by the time limit leaves it open too; an answer the
        // server refused means no commit.
        const Error& err = (*ended)[0].error();
        if (!is(err, kTimeoutTag) && !is(err, kCancelledTag)) return fail(err);
        reply.commitInDoubt = err;
        return reply;
    }
    if (after) reply.after = std::move((*ended)[1]);
    // A failed `after` leaves the entry not run.
    if (journaling && (!after || *reply.after)) reply.journaled = std::move(ended->back());
    return reply;
}

Result<bool> claimCommitted(WriteBack& writeBack, const std::string& xid) {
    using Clock = std::chrono::steady_clock;
    // The server may not have noticed the broken connection yet: its
    // transaction then still shows as in progress for a moment.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (true) {
        auto status = writeBack.run(nullptr, "SELECT txid_status($1::bigint)", {xid});
        if (!status) return fail(status.error());
        const std::optional<std::string> state = status->rows() > 0 ? status->value(0, 0) : std::nullopt;
        if (state != "in progress") return state == "committed";
        if (Clock::now() >= until) return fail("the claim's transaction is still in progress");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace tavrin::db
