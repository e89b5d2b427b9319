#include "common/db/claim_transaction.hpp"

#include <chrono>
#include <thread>

namespace tavrin::db {

std::string ClaimReply::transactionID() const {
    if (rows.rows() == 0 || rows.columns() == 0) return {};
    return std::string(rows.text(0, rows.columns() - 1));
}

Result<ClaimReply> claimInTransaction(PgPool& pool, std::string_view sql, const Params& params,
                                      std::chrono::milliseconds statementTimeout) {
    const auto limited = [&] {
        return statementTimeout.count() > 0 ? Context().withTimeout(statementTimeout) : Context();
    };
    auto lease = pool.acquire(limited());
    if (!lease) return fail(lease.error());

    if (auto begun = (*lease)->exec(limited(), "BEGIN"); !begun) return fail(begun.error());
    auto taken = (*lease)->exec(limited(), sql, params);
    if (!taken) {
        // Nothing is committed; a connection left in the failed transaction
        // is not reused by the pool.
        if ((*lease)->usable()) (void)(*lease)->exec(limited(), "ROLLBACK");
        return fail(taken.error());
    }

    ClaimReply reply{std::move(*taken), std::nullopt};
    auto committed = (*lease)->exec(limited(), "COMMIT");
    if (!committed) {
        const Error& err = committed.error();
        // An answer the server refused outright means no commit; a lost or
        // late answer leaves it open.
        const bool lost = is(err, kConnectionLostTag) || is(err, kTimeoutTag) || is(err, kCancelledTag) ||
                          !(*lease)->usable();
        if (!lost) return fail(err);
        reply.commitInDoubt = err;
    }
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
