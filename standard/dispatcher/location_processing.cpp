#include "standard/dispatcher/location_processing.hpp"

#include "standard/dispatcher/location_sync.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

Result<void> processExamLocationByID(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
                                     const std::string& id, const std::string& fhirURL, const std::string& schema,
                                     const log::Logger& logger) {
    auto claimed = claimExamLocationForProcessing(ctx, pool, id, logger);
    if (!claimed) {
        logger.error("❌ Failed to claim exam location for processing", "id", id, "error", claimed.error());
        return fail(claimed.error());
    }
    if (!*claimed) {
        logger.debug("⚙️ Exam location already being processed by another thread", "id", id);
        return {};
    }

    // The read logs its own failure.
    auto location = fetchExamLocation(ctx, pool, id, schema, logger);
    if (!location) {
        updateExamLocationResult(ctx, pool, id, 1, 2, logger);
        return fail(location.error());
    }

    if (auto written = putLocationFHIR(ctx, *location, fhirURL, logger); !written) {
        logger.error("❌ PUT to FHIR Location API failed", "error", written.error());
        updateExamLocationResult(ctx, pool, id, 1, 2, logger);
        return fail(written.error());
    }
    updateExamLocationResult(ctx, pool, id, 1, 1, logger);
    return {};
}

}  // namespace tavrin::dispatcher
