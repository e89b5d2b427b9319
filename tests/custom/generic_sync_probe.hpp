/*
 * Forwards test calls to single steps of the generic sync handler: settling a claimed row with a
 * given outcome, querying the HIS database and looking up staff values. The calls use a fresh
 * Context, or none, so a test cannot cancel them through here.
 */
#pragma once

// Reaches the private steps of the generic handler that tests drive directly.

#include <utility>

#include "common/context.hpp"
#include "custom/sync/generic_sync.hpp"

namespace tavrin::custom {

struct GenericCustomerSyncProbe {
    static Result<void> settleReport(GenericCustomerSync& sync, ClaimedReport report, Result<void> outcome) {
        auto settled = sync.settleReport(report, std::move(outcome));
        // The claim is settled whether or not the step above succeeded, and the step's own result
        // is what the test receives.
        report.settle();
        return settled;
    }
    static Result<void> settleOrder(GenericCustomerSync& sync, ClaimedOrder order, Result<void> outcome) {
        auto settled = sync.settleOrder(order, std::move(outcome));
        order.settle();
        return settled;
    }

    // One statement on the handler's HIS database connection.
    static Result<std::optional<mysql::Row>> hisQuery(GenericCustomerSync& sync, std::string_view sql) {
        return sync.torvalenDB_->queryRow(Context(), sql);
    }

    enum class Staff { NIP, KdDokter, UserName };
    static Result<std::string> lookUpStaff(GenericCustomerSync& sync, Staff which, const std::string& accession) {
        switch (which) {
            case Staff::NIP: return sync.fetchNIP(Context(), accession);
            case Staff::KdDokter: return sync.fetchKdDokter(Context(), accession);
            case Staff::UserName: return sync.fetchUserKonfirmasi(Context(), accession);
        }
        // Reached when the value matches no enumerator, such as one made by a cast.
        return fail("unknown lookup");
    }
};

}  // namespace tavrin::custom
