#pragma once

// Reaches the private steps of the generic handler that tests drive directly.

#include <utility>

#include "common/context.hpp"
#include "custom/sync/generic_sync.hpp"

namespace tavrin::custom {

struct GenericCustomerSyncProbe {
    static Result<void> settleReport(GenericCustomerSync& sync, const ExamReport& report, Result<void> outcome) {
        return sync.settleReport(Context(), report, std::move(outcome));
    }
    static Result<void> settleOrder(GenericCustomerSync& sync, const ExamOrder& order, Result<void> outcome) {
        return sync.settleOrder(Context(), order, std::move(outcome));
    }

    enum class Staff { NIP, KdDokter, UserName };
    static Result<std::string> lookUpStaff(GenericCustomerSync& sync, Staff which, const std::string& accession) {
        switch (which) {
            case Staff::NIP: return sync.fetchNIP(Context(), accession);
            case Staff::KdDokter: return sync.fetchKdDokter(Context(), accession);
            case Staff::UserName: return sync.fetchUserKonfirmasi(Context(), accession);
        }
        return fail("unknown lookup");
    }
};

}  // namespace tavrin::custom
