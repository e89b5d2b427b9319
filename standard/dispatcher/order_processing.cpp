#include "standard/dispatcher/order_processing.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fault.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/fhir_values.hpp"
#include "standard/dispatcher/patient_sync.hpp"
#include "standard/dispatcher/service_request.hpp"
#include "standard/log_lines.hpp"
#include "standard/time_zone.hpp"

namespace tavrin::dispatcher {

namespace {

// Moves the order time by the TIME_ZONE setting: the HIS sends its local
// wall-clock time, which was read as if it were UTC. The instant moves; the
// offset the value carries stays, so the ServiceRequest shows true UTC.
void correctOrderTime(ExamOrder& order, const std::string& timeZone, const log::Logger& logger) {
    if (timeZone.empty() || timeZone == "0" || !order.orderDatetime) return;

    auto shift = parseTimeZone(timeZone);
    if (!shift) {
        logger.warn(logline::kTimeZoneUnusable, "zone", timeZone, "error", shift.error());
        return;
    }
    const ZonedTime original = *order.orderDatetime;
    std::int64_t moved = 0;
    if (__builtin_add_overflow(original.instant.time_since_epoch().count(), shift->count(), &moved)) {
        logger.warn(logline::kTimeZoneUnusable, "zone", timeZone, "error",
                    Error("the offset moves the order time out of range"));
        return;
    }
    order.orderDatetime->instant = SysNanos{std::chrono::nanoseconds{moved}};
    logger.debug(logline::kOrderTimeShifted, "original", original, "new", *order.orderDatetime, "zone", timeZone);
}

// What a step logs and what it keeps as the row's reason: the log line, and
// the same words without the line's mark.
struct MarkedText {
    std::string_view line;
    std::string_view words;
};

// The work on one claimed order. Each step below reports whether the order
// was delivered; the processor writes the outcome once, so that a fault
// half-way still ends in a failed row.
struct OrderRun {
    const Context& ctx;
    const std::string& id;
    const ExamOrder& data;
    const FHIRClient& fhir;
    const PACSClient& pacs;
    const log::Logger& logger;
    // Why the order was not delivered, for the row journal.
    mutable std::optional<Error> failure = std::nullopt;

    bool refuse(Error why) const {
        failure = std::move(why);
        return false;
    }

    // Whether the ids the order's resources are stored under can be FHIR ids:
    // the accession number, and for an order that writes the Patient the
    // patient id (one that patient synchronisation refuses anyway is left to
    // it). Checked before the first request, so that an order that cannot be
    // stored writes nothing anywhere.
    bool idsStorable(bool writesPatient) const {
        auto checked = checkFHIRID("accession number", *data.accessionNumber);
        if (checked && writesPatient && validatePatientID(data.patientID)) {
            checked = checkFHIRID("patient id", data.patientID);
        }
        if (checked) return true;
        logger.error(logline::kFHIRIDRefused, "id", id, "accession_number", data.accessionNumber, "patient_id",
                     data.patientID, "error", checked.error());
        return refuse(checked.error());
    }

    bool newOrder() const {
        if (!data.accessionNumber) {
            logger.error(logline::kOrderWithoutAccession, "id", id);
            return refuse(Error("AccessionNumber is nil"));
        }
        if (!idsStorable(true)) return false;
        const std::string& accession = *data.accessionNumber;

        auto exists = fhir.serviceRequestExists(ctx, accession);
        if (!exists) {
            logger.error(logline::kServiceRequestLookupFailed, "id", id, "accession_number", accession, "error",
                         exists.error());
            return refuse(wrap("GET ServiceRequest failed", exists.error()));
        }
        // A repeated new order must not overwrite what later orders changed.
        if (*exists) {
            logger.info(logline::kNewOrderServiceRequestExists, "id", id, "accession_number", accession);
            return refuse(Error("ServiceRequest already exists, skipping creation"));
        }

        auto patient = handlePatientOperations(ctx, data, fhir, pacs);
        if (!patient) {
            logger.error(logline::kPatientSyncFailed, "id", id, "patient_id", data.patientID, "error", patient.error());
            return refuse(wrap("Patient operations failed", patient.error()));
        }

        logger.debug(logline::kServiceRequestCreationStarting, "id", id, "accession_number", accession,
                     "patient_fhir_id", *patient);
        if (auto written = putStudyFHIR(ctx, data, fhir); !written) {
            logger.error(logline::kServiceRequestNotWritten, "id", id, "accession_number", accession, "error",
                         written.error());
            return refuse(wrap("PUT to FHIR ServiceRequest API failed", written.error()));
        }
        return true;
    }

    bool replaceOrder() const {
        auto document = storedServiceRequest(
            {logline::kReplaceOrderWithoutServiceRequest, "ServiceRequest does not exist, skipping update"}, true);
        if (!document) return false;

        auto patient = handlePatientOperations(ctx, data, fhir, pacs);
        if (!patient) {
            logger.error(logline::kPatientSyncFailed, "id", id, "patient_id", data.patientID, "error", patient.error());
            return refuse(wrap("Patient operations failed", patient.error()));
        }

        // The search returns the id of a Patient that already carried the
        // patient's identifier. When there was none, the Patient has just been
        // written under the patient id, and that is the one to refer to.
        const std::string& subjectID = patient->empty() ? data.patientID : *patient;
        updateServiceRequestFields(*document, data, subjectID);
        return writeBack(*document);
    }

    bool cancelOrder() const {
        auto document = storedServiceRequest(
            {logline::kCancelOrderWithoutServiceRequest, "ServiceRequest does not exist, skipping cancellation"},
            false);
        if (!document) return false;

        // Only the status changes; the rest is written back as the server sent it.
        (*document)["status"] = "revoked";
        return writeBack(*document);
    }

    // The ServiceRequest stored under the order's accession number, for a
    // replacement or a cancellation; nothing when there is none to change
    // (the reason is logged, `missing` when the server does not have it).
    std::optional<nlohmann::json> storedServiceRequest(const MarkedText& missing, bool writesPatient) const {
        if (!data.accessionNumber) {
            logger.error(logline::kOrderWithoutAccession, "id", id);
            failure = Error("AccessionNumber is nil");
            return std::nullopt;
        }
        if (!idsStorable(writesPatient)) return std::nullopt;
        const std::string& accession = *data.accessionNumber;
        auto stored = fhir.getServiceRequestWithBody(ctx, accession);
        if (!stored) {
            logger.error(logline::kServiceRequestLookupFailed, "id", id, "accession_number", accession, "error",
                         stored.error());
            failure = wrap("GET ServiceRequest failed", stored.error());
            return std::nullopt;
        }
        if (!*stored) {
            logger.info(missing.line, "id", id, "accession_number", accession);
            failure = Error(std::string(missing.words));
            return std::nullopt;
        }
        return **std::move(stored);
    }

    // Writes a changed ServiceRequest back under the order's accession number.
    bool writeBack(const nlohmann::json& document) const {
        const std::string& accession = *data.accessionNumber;
        if (auto written = updateServiceRequest(ctx, accession, document, fhir); !written) {
            logger.error(logline::kServiceRequestNotWritten, "id", id, "accession_number", accession, "error",
                         written.error());
            return refuse(wrap("PUT to FHIR ServiceRequest API failed", written.error()));
        }
        return true;
    }
};

// An order control: its code (matched exactly: "nw" or "NW " are not new
// orders), the line a fault in it is reported with, and its work.
struct OrderControl {
    std::string_view code;
    MarkedText faultLine;
    bool (OrderRun::*run)() const;
};

constexpr std::array<OrderControl, 3> kOrderControls{{
    {"CA", {logline::kCancelOrderFaulted, "Recovered from panic in processCancelOrder"}, &OrderRun::cancelOrder},
    {"NW", {logline::kNewOrderFaulted, "Recovered from panic in processNewOrder"}, &OrderRun::newOrder},
    {"RO", {logline::kReplaceOrderFaulted, "Recovered from panic in processReplaceOrder"}, &OrderRun::replaceOrder},
}};

const OrderControl* findControl(const std::string& code) {
    for (const OrderControl& control : kOrderControls) {
        if (control.code == code) return &control;
    }
    return nullptr;
}

constexpr std::string_view kFaultInProcessing = logline::kOrderProcessingFaulted;

}  // namespace

OrderProcessor::OrderProcessor(const FHIRClient& fhir, const PACSClient& pacs, std::string timeZone, log::Logger logger)
    : fhir_(&fhir), pacs_(&pacs), timeZone_(std::move(timeZone)), logger_(std::move(logger)) {}

// While an order control runs, a fault is reported with the control's own
// line and the row is failed here; at any other point it is dropped, which
// fails it (or gives it back when the stop cut the work).
Result<void> OrderProcessor::processExamOrderByID(const Context& work, WorkTables& tables,
                                                  const std::string& id) const {
    std::optional<ClaimedRead<ExamOrder>> row;
    const OrderControl* running = nullptr;
    try {
        auto claimed = tables.claimOrder(id);
        if (!claimed) {
            logger_.error(logline::kOrderNotClaimed, "id", id, "error", claimed.error());
            return fail(claimed.error());
        }
        if (!*claimed) {
            logger_.debug(logline::kOrderTakenElsewhere, "id", id);
            return {};
        }
        // From here on the row owes an outcome.
        row.emplace(std::move(**claimed));
        if (!row->record()) return giveUpUnread(*row, id);
        // Processing works on its own copy: the time-zone correction changes it.
        ExamOrder order = *row->record();
        correctOrderTime(order, timeZone_, logger_);

        const OrderRun run{work, id, order, *fhir_, *pacs_, logger_};
        const OrderControl* control = findControl(order.orderControl);
        bool delivered = false;
        if (control != nullptr) {
            running = control;
            delivered = (run.*control->run)();
            running = nullptr;
        } else {
            logger_.error(logline::kOrderControlUnknown, "order_control", order.orderControl, "id", id);
            run.failure = Error(fmt::format("Unknown order control \"{}\"", order.orderControl));
        }
        (void)row->finish(delivered ? db::RowResult::Delivered : db::RowResult::Failed,
                          run.failure ? &*run.failure : nullptr);
        return {};
    } catch (...) {
        const std::string fault = currentFaultDescription();
        if (running != nullptr) {
            logger_.error(running->faultLine.line, "id", id, "panic", fault);
            const Error cause(fmt::format("{}: {}", running->faultLine.words, fault));
            (void)row->finish(db::RowResult::Failed, &cause);
        } else {
            row.reset();
            logger_.error(kFaultInProcessing, "id", id, "panic", fault);
        }
        return {};
    }
}

Result<void> OrderProcessor::giveUpUnread(ClaimedRead<ExamOrder>& row, const std::string& id) const {
    const Error unread = row.record().error();
    logger_.debug(logline::kClaimedOrderNotFetched, "id", id, "error", unread);
    // A row unread because the database went away goes back to waiting.
    (void)row.failWith(unread);
    row.settle();
    return fail(unread);
}

}  // namespace tavrin::dispatcher
