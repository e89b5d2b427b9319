#include "standard/dispatcher/order_processing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/fault.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/patient_sync.hpp"
#include "standard/dispatcher/service_request.hpp"
#include "standard/time_zone.hpp"

namespace tavrin::dispatcher {

namespace {

// Runs `body` and describes a fault (an exception) escaping it, if any.
template <class F>
std::optional<std::string> faultIn(F&& body) {
    try {
        body();
        return std::nullopt;
    } catch (...) {
        return currentFaultDescription();
    }
}

// Moves the order time by the TIME_ZONE setting: the HIS sends its local
// wall-clock time, which was read as if it were UTC. The instant moves; the
// offset the value carries stays, so the ServiceRequest shows true UTC.
void correctOrderTime(ExamOrder& order, const std::string& timeZone, const log::Logger& logger) {
    if (timeZone.empty() || timeZone == "0" || !order.OrderDatetime) return;

    auto shift = parseTimeZone(timeZone);
    if (!shift) {
        logger.warn("⚠️ Failed to parse timezone", "zone", timeZone, "error", shift.error());
        return;
    }
    const ZonedTime original = *order.OrderDatetime;
    std::int64_t moved = 0;
    if (__builtin_add_overflow(original.instant.time_since_epoch().count(), shift->count(), &moved)) {
        logger.warn("⚠️ Failed to parse timezone", "zone", timeZone, "error",
                    Error("the offset moves the order time out of range"));
        return;
    }
    order.OrderDatetime->instant = SysNanos{std::chrono::nanoseconds{moved}};
    logger.debug("⚙️ Applied timezone adjustment to OrderDatetime", "original", original, "new",
                 *order.OrderDatetime, "zone", timeZone);
}

// Each run… below reports whether the order was delivered; its caller writes
// the outcome once, so that a fault half-way still ends in a failed row.

bool runNewOrder(const Context& ctx, const std::string& id, const ExamOrder& data, const std::string& fhirURL,
                 const std::string& dcm4cheeURL, const log::Logger& logger) {
    if (!data.AccessionNumber) {
        logger.error("❌ AccessionNumber is nil", "id", id);
        return false;
    }
    const std::string& accession = *data.AccessionNumber;

    auto exists = getServiceRequest(ctx, accession, fhirURL, logger);
    if (!exists) {
        logger.error("❌ GET ServiceRequest failed", "id", id, "accession_number", accession, "error", exists.error());
        return false;
    }
    // A repeated new order must not overwrite what later orders changed.
    if (*exists) {
        logger.info("ℹ️ ServiceRequest already exists, skipping creation", "id", id, "accession_number", accession);
        return false;
    }

    auto patient = handlePatientOperations(ctx, data, fhirURL, dcm4cheeURL, logger);
    if (!patient) {
        logger.error("❌ Patient operations failed", "id", id, "patient_id", data.PatientID, "error", patient.error());
        return false;
    }

    logger.debug("⚙️ Starting PUT to FHIR ServiceRequest API", "id", id, "accession_number", accession,
                 "patient_fhir_id", *patient);
    if (auto written = putStudyFHIR(ctx, data, fhirURL, logger); !written) {
        logger.error("❌ PUT to FHIR ServiceRequest API failed", "id", id, "accession_number", accession, "error",
                     written.error());
        return false;
    }
    return true;
}

// The ServiceRequest stored under the order's accession number, for a
// replacement or a cancellation; nothing when there is none to change (the
// reason is logged, `missingMessage` when the server does not have it).
std::optional<nlohmann::json> storedServiceRequest(const Context& ctx, const std::string& id, const ExamOrder& data,
                                                   const std::string& fhirURL, std::string_view missingMessage,
                                                   const log::Logger& logger) {
    if (!data.AccessionNumber) {
        logger.error("❌ AccessionNumber is nil", "id", id);
        return std::nullopt;
    }
    const std::string& accession = *data.AccessionNumber;
    auto stored = getServiceRequestWithBody(ctx, accession, fhirURL);
    if (!stored) {
        logger.error("❌ GET ServiceRequest failed", "id", id, "accession_number", accession, "error", stored.error());
        return std::nullopt;
    }
    if (!*stored) {
        logger.info(missingMessage, "id", id, "accession_number", accession);
        return std::nullopt;
    }
    return **std::move(stored);
}

// Writes a changed ServiceRequest back under the order's accession number.
bool writeBackServiceRequest(const Context& ctx, const std::string& id, const std::string& accession,
                             const nlohmann::json& document, const std::string& fhirURL, const log::Logger& logger) {
    if (auto written = updateServiceRequest(ctx, accession, document, fhirURL, logger); !written) {
        logger.error("❌ PUT to FHIR ServiceRequest API failed", "id", id, "accession_number", accession, "error",
                     written.error());
        return false;
    }
    return true;
}

bool runReplaceOrder(const Context& ctx, const std::string& id, const ExamOrder& data, const std::string& fhirURL,
                     const std::string& dcm4cheeURL, const log::Logger& logger) {
    auto document =
        storedServiceRequest(ctx, id, data, fhirURL, "ℹ️ ServiceRequest does not exist, skipping update", logger);
    if (!document) return false;

    auto patient = handlePatientOperations(ctx, data, fhirURL, dcm4cheeURL, logger);
    if (!patient) {
        logger.error("❌ Patient operations failed", "id", id, "patient_id", data.PatientID, "error", patient.error());
        return false;
    }

    // The search returns the id of a Patient that already carried the
    // patient's identifier. When there was none, the Patient has just been
    // written under the patient id, and that is the one to refer to.
    const std::string& subjectID = patient->empty() ? data.PatientID : *patient;
    updateServiceRequestFields(*document, data, subjectID);
    return writeBackServiceRequest(ctx, id, *data.AccessionNumber, *document, fhirURL, logger);
}

bool runCancelOrder(const Context& ctx, const std::string& id, const ExamOrder& data, const std::string& fhirURL,
                    const log::Logger& logger) {
    auto document =
        storedServiceRequest(ctx, id, data, fhirURL, "ℹ️ ServiceRequest does not exist, skipping cancellation", logger);
    if (!document) return false;

    // Only the status changes; the rest is written back as the server sent it.
    (*document)["status"] = "revoked";
    return writeBackServiceRequest(ctx, id, *data.AccessionNumber, *document, fhirURL, logger);
}

template <class F>
void processGuarded(db::ClaimedRow& row, std::string_view faultMessage, const log::Logger& logger, F&& run) {
    bool delivered = false;
    if (const auto fault = faultIn([&] { delivered = run(); })) {
        logger.error(faultMessage, "id", row.id(), "panic", *fault);
        delivered = false;
    }
    (void)row.finish(delivered ? db::kResultDelivered : db::kResultFailed);
}

Result<void> runExamOrder(const Context& ctx, WorkTables& tables, const std::string& id, const std::string& fhirURL,
                          const std::string& dcm4cheeURL, const std::string& timeZone, const log::Logger& logger) {
    auto claimed = tables.claimOrder(id);
    if (!claimed) {
        logger.error("❌ Failed to claim exam order for processing", "id", id, "error", claimed.error());
        return fail(claimed.error());
    }
    if (!*claimed) {
        logger.debug("⚙️ Exam order already being processed by another thread", "id", id);
        return {};
    }
    // From here on the row owes an outcome: one that is dropped (a fault
    // below) fails itself.
    ClaimedRead<ExamOrder>& row = **claimed;
    if (!row.record()) {
        const Error& unread = row.record().error();
        logger.debug("⚙️ Failed to fetch exam order", "id", id, "error", unread);
        // A row unread because the database went away goes back to waiting.
        (void)row.failWith(unread);
        row.settle();
        return fail(unread);
    }
    // Processing works on its own copy: the time-zone correction changes it.
    std::optional<ExamOrder> order = *row.record();

    correctOrderTime(*order, timeZone, logger);

    // Order controls are matched exactly: "nw" or "NW " are not new orders.
    const std::string& control = order->OrderControl;
    if (control == "CA") {
        processCancelOrder(ctx, row, *order, fhirURL, logger);
    } else if (control == "NW") {
        processNewOrder(ctx, row, *order, fhirURL, dcm4cheeURL, logger);
    } else if (control == "RO") {
        processReplaceOrder(ctx, row, *order, fhirURL, dcm4cheeURL, logger);
    } else {
        logger.error("❌ Unknown order control", "order_control", control, "id", id);
        (void)row.finish(db::kResultFailed);
    }
    return {};
}

}  // namespace

Result<void> processExamOrderByID(const Context& ctx, WorkTables& tables, const std::string& id,
                                  const std::string& fhirURL, const std::string& dcm4cheeURL,
                                  const std::string& timeZone, const log::Logger& logger) {
    Result<void> outcome;
    // A row this call claimed has failed itself by the time a fault is
    // caught here; a row another worker holds is left to that worker.
    const auto fault = faultIn([&] { outcome = runExamOrder(ctx, tables, id, fhirURL, dcm4cheeURL, timeZone, logger); });
    if (!fault) return outcome;
    logger.error("❌ Recovered from panic in processExamOrderByID", "id", id, "panic", *fault);
    return {};
}

void processNewOrder(const Context& ctx, db::ClaimedRow& row, const ExamOrder& data, const std::string& fhirURL,
                     const std::string& dcm4cheeURL, const log::Logger& logger) {
    processGuarded(row, "❌ Recovered from panic in processNewOrder", logger,
                   [&] { return runNewOrder(ctx, row.id(), data, fhirURL, dcm4cheeURL, logger); });
}

void processReplaceOrder(const Context& ctx, db::ClaimedRow& row, const ExamOrder& data, const std::string& fhirURL,
                         const std::string& dcm4cheeURL, const log::Logger& logger) {
    processGuarded(row, "❌ Recovered from panic in processReplaceOrder", logger,
                   [&] { return runReplaceOrder(ctx, row.id(), data, fhirURL, dcm4cheeURL, logger); });
}

void processCancelOrder(const Context& ctx, db::ClaimedRow& row, const ExamOrder& data, const std::string& fhirURL,
                        const log::Logger& logger) {
    processGuarded(row, "❌ Recovered from panic in processCancelOrder", logger,
                   [&] { return runCancelOrder(ctx, row.id(), data, fhirURL, logger); });
}

}  // namespace tavrin::dispatcher
