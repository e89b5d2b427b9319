// The HIS order and report writers ("torvalen_order", "torvalen_report") are
// not part of this build yet: their set-up refuses, so the service does not
// start with either switched on rather than running without them.

#include "custom/sync/generic_sync.hpp"

namespace tavrin::custom {

namespace {
constexpr const char* kNotAvailable = "the HIS database writers are not available in this build";
}

Result<void> GenericCustomerSync::initTorvalen(const Context&) { return fail(kNotAvailable); }

Result<void> GenericCustomerSync::processTorvalenReport(const Context&, const ExamReport&) {
    return fail(kNotAvailable);
}

Result<void> GenericCustomerSync::processTorvalenOrder(const Context&, ExamOrder) { return fail(kNotAvailable); }

void GenericCustomerSync::closeTorvalen() { torvalenDB_.reset(); }

}  // namespace tavrin::custom
