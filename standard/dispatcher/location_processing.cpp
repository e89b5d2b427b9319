/*
 * Takes one exam location row from the work tables to the FHIR server: claims it, checks its id,
 * sends it with putLocationFHIR and records the outcome on the claim. Expected failures are
 * returned as errors, while a thrown exception goes to `onFault` and the call itself returns
 * success.
 */
#include "standard/dispatcher/location_processing.hpp"

#include <optional>
#include <utility>

#include "common/fault.hpp"
#include "standard/dispatcher/fhir_values.hpp"
#include "standard/dispatcher/location_sync.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::dispatcher {

LocationProcessor::LocationProcessor(const FHIRClient& fhir, log::Logger logger)
    : fhir_(&fhir), logger_(std::move(logger)) {}

Result<void> LocationProcessor::processExamLocationByID(const Context& work, WorkTables& tables, const std::string& id,
                                                        const FaultReport& onFault) const {
    const log::Logger& logger = logger_;
    // Declared outside the try block so that the handler can still drop the claim.
    std::optional<ClaimedRead<ExamLocation>> row;
    try {
        auto claimed = tables.claimLocation(id);
        if (!claimed) {
            logger.error(logline::kLocationNotClaimed, "id", id, "error", claimed.error());
            return fail(claimed.error());
        }
        // The claim has two layers: an error means claiming failed, an empty value that there is
        // no row to work on here, which counts as success.
        if (!*claimed) {
            logger.debug(logline::kLocationTakenElsewhere, "id", id);
            return {};
        }
        row.emplace(std::move(**claimed));

        // The read logged its own failure.
        const Result<ExamLocation>& location = row->record();
        if (!location) {
            // A row unread because the database went away goes back to waiting.
            (void)row->failWith(location.error());
            row->settle();
            return fail(location.error());
        }

        // A location id that cannot be a FHIR id is never sent.
        if (auto storable = checkFHIRID("location id", location->idLocation); !storable) {
            logger.error(logline::kFHIRIDRefused, "id", id, "id_location", location->idLocation, "error",
                         storable.error());
            (void)row->finish(db::RowResult::Failed, &storable.error());
            return fail(storable.error());
        }
        if (auto written = putLocationFHIR(work, *location, *fhir_); !written) {
            logger.error(logline::kLocationNotWritten, "error", written.error());
            // The row records the error with the failed step named, while the caller gets it
            // unwrapped.
            const Error cause = wrap("PUT to FHIR Location API failed", written.error());
            (void)row->finish(db::RowResult::Failed, &cause);
            return fail(written.error());
        }
        (void)row->finish(db::RowResult::Delivered);
        return {};
    } catch (...) {
        const std::string fault = currentFaultDescription();
        // Dropped without an outcome, the row fails itself.
        row.reset();
        // Called after the row is dropped, so the claim is no longer held while the report runs.
        onFault(fault);
        return {};
    }
}

}  // namespace tavrin::dispatcher
