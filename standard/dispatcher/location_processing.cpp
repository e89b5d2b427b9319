#include "standard/dispatcher/location_processing.hpp"

#include "standard/dispatcher/location_sync.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

Result<void> processExamLocationByID(const Context& ctx, WorkTables& tables, const std::string& id,
                                     const std::string& fhirURL, const log::Logger& logger) {
    auto claimed = tables.claimLocation(id);
    if (!claimed) {
        logger.error("❌ Failed to claim exam location for processing", "id", id, "error", claimed.error());
        return fail(claimed.error());
    }
    if (!*claimed) {
        logger.debug("⚙️ Exam location already being processed by another thread", "id", id);
        return {};
    }
    ClaimedRead<ExamLocation>& row = **claimed;

    // The read logged its own failure.
    const Result<ExamLocation>& location = row.record();
    if (!location) {
        // A row unread because the database went away goes back to waiting.
        (void)row.failWith(location.error());
        row.settle();
        return fail(location.error());
    }

    if (auto written = putLocationFHIR(ctx, *location, fhirURL, logger); !written) {
        logger.error("❌ PUT to FHIR Location API failed", "error", written.error());
        (void)row.finish(db::kResultFailed);
        return fail(written.error());
    }
    (void)row.finish(db::kResultDelivered);
    return {};
}

}  // namespace tavrin::dispatcher
