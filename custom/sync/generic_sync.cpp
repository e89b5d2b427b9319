/*
 * Takes a claimed row through its connector and records the outcome in that row.
 * NewGenericCustomerSync() builds the handler and runs the set-up its type needs, which must
 * succeed before rows are offered. A report first has its exam order looked up, then goes to the
 * connector its type selects; an order goes straight to the order writer. Both paths end in a
 * settle step that separates success, skip and error, and result codes reach the row through the
 * one writeResult() helper. The settings in config_ are shared by the steps and are read by key.
 */
#include "custom/sync/generic_sync.hpp"

#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/text/secrets.hpp"

namespace tavrin::custom {

namespace {

constexpr std::string_view kNoRows = "no rows in result set";

// Default for pause_. It returns nothing, so a caller that must know whether the wait was cut
// short has to ask the context itself.
void sleepUnlessCut(const Context& ctx, std::chrono::nanoseconds duration) { ctx.sleepFor(duration); }

// Moves the instant and keeps the offset, so the wall-clock time shifts by the same hours: 23:30
// at +07:00 with 2 becomes 01:30 the next day, still at +07:00. Negative hours move it back.
ZonedTime corrected(const ZonedTime& t, std::int64_t hours) {
    return ZonedTime{t.instant + std::chrono::hours(hours), t.offset};
}

// "2024-03-09 08:30:00": the wall-clock time in the value's own offset.
std::string wallClock(const ZonedTime& t) {
    // The first 19 characters of "2024-03-09T08:30:00+07:00" are date, "T" and time; a fraction or
    // offset after them is cut off. Index 10 is the "T", replaced by a space.
    std::string text = formatRFC3339(t).substr(0, 19);
    text[10] = ' ';
    return text;
}

// Which outcome a result write stands for, for its log lines.
struct ResultTable {
    std::string_view failedMessage;
    std::string_view updatedMessage;
};

constexpr ResultTable kReportTable{"❌ failed to update exam report result",
                                   "⚙️ updated exam report result"};
constexpr ResultTable kOrderTable{"❌ failed to update exam order result",
                                  "⚙️ updated exam order result"};

// Writes `result` through the claimed row and logs it as the row's table says.
// A failure (`cause` given) that is no fault of the row (the stop cut the
// work, the middleware database went away) gives the row back instead.
Result<void> writeResult(db::ClaimedRow& row, std::int64_t id, const ResultTable& table, std::int64_t result,
                         const log::Logger& logger, const Error* cause = nullptr) {
    // With a cause, failWith() decides between failing the row and giving it back, and `result`
    // serves only the log lines. Without one, `result` itself is written. Callers that pass a
    // cause must therefore pass the failed code too, or the log would not match the row.
    auto written = cause != nullptr ? row.failWith(*cause) : row.writeResult(result);
    if (!written) {
        // A row given back says so itself.
        if (!row.released()) {
            logger.error(table.failedMessage, "id", id, "result", result, "error", written.error());
        }
        return fail(written.error());
    }
    logger.debug(table.updatedMessage, "id", id, "result", result);
    return {};
}

}  // namespace

GenericCustomerSync::GenericCustomerSync(PoolSource pgPool, CustomerSyncConfig config, log::Logger logger,
                                         std::string dbSchema)
    : pgPool_(std::move(pgPool)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      dbSchema_(std::move(dbSchema)),
      pause_(sleepUnlessCut),
      clock_([] { return ZonedTime::nowLocal(); }) {}

Result<std::unique_ptr<GenericCustomerSync>> NewGenericCustomerSync(const Context& ctx, const log::Logger& logger,
                                                                    const CustomerSyncConfig& config,
                                                                    PoolSource pgPool, const std::string& dbSchema) {
    if (!config.Enabled) return std::unique_ptr<GenericCustomerSync>();

    auto sync = std::make_unique<GenericCustomerSync>(std::move(pgPool), config,
                                                      logger.with("customer", config.Name, "type", config.Type),
                                                      dbSchema);
    // `done` is the finished result of the init call, which runs as the argument before this body
    // does. The explicit move is needed because `sync` is captured by reference; on failure it
    // stays behind and is destroyed when the function returns.
    const auto setUp = [&](std::string_view kind, Result<void> done) -> Result<std::unique_ptr<GenericCustomerSync>> {
        if (!done) return fail(wrap(fmt::format("initializing {} for {}", kind, config.Name), done.error()));
        return std::move(sync);
    };
    if (config.Type == kTypeAPI) return setUp("API", sync->initAPI(ctx));
    if (config.Type == kTypeFile) return setUp("File", sync->initFile(ctx));
    // This type has no set-up step, so none of its settings is checked at this point.
    if (config.Type == kTypeRaveloReport) return sync;
    if (config.Type == kTypeTorvalenOrder || config.Type == kTypeTorvalenReport) {
        return setUp("Torvalen", sync->initTorvalen(ctx));
    }
    return fail(fmt::format("unsupported sync type: {}", config.Type));
}

void GenericCustomerSync::Close() {
    // Mirrors the set-up: initTorvalen() runs for just these two types, so there is a HIS
    // connection to release for them alone.
    if (isTorvalenType()) closeTorvalen();
}

CustomerConfig GenericCustomerSync::GetConfig() const {
    const std::string* databaseURL = setting("database_url");
    return CustomerConfig{config_.Name, config_.Enabled, databaseURL ? *databaseURL : std::string(),
                          config_.TimeCorrection};
}

std::string GenericCustomerSync::GetName() const { return config_.Name; }

bool GenericCustomerSync::IsEnabled() const { return config_.Enabled; }

// The order writer takes only orders; every other type only reports.
bool GenericCustomerSync::HandlesExamReports() const { return config_.Type != kTypeTorvalenOrder; }

// The exact opposite of HandlesExamReports(), so a handler takes one of the two kinds, never both
// or neither.
bool GenericCustomerSync::HandlesExamOrders() const { return config_.Type == kTypeTorvalenOrder; }

Result<std::shared_ptr<db::PgPool>> GenericCustomerSync::pool() const {
    // The shared pointer keeps this pool alive for the caller even if the source hands out another
    // one meanwhile. The tag on the error below must survive: fetchExamOrder() passes the error on
    // unchanged, and ProcessExamReport() gives it to the row as the cause.
    std::shared_ptr<db::PgPool> current = pgPool_ ? pgPool_() : nullptr;
    if (!current) return fail(Error("database connection not available", db::kPoolUnavailableTag));
    return current;
}

// Null means the key is absent; a key with an empty value gives a pointer to empty text. The
// pointer leads into config_, so it must not outlive the handler or a change to that map.
const std::string* GenericCustomerSync::setting(const std::string& key) const {
    const auto found = config_.Config.find(key);
    return found == config_.Config.end() ? nullptr : &found->second;
}

bool GenericCustomerSync::isTorvalenType() const {
    return config_.Type == kTypeTorvalenReport || config_.Type == kTypeTorvalenOrder;
}

Result<void> GenericCustomerSync::ProcessExamReport(const Context& ctx, ClaimedReport& row) {
    // The order writer has nothing to do with reports.
    if (config_.Type == kTypeTorvalenOrder) return {};

    const ExamReport& report = row.record();
    // Looked up for every report type, although just the API and file connectors receive the
    // order. A report without an order therefore fails here before any connector runs. The row
    // gets the plain error, the caller the one with the accession number added.
    auto order = fetchExamOrder(ctx, report.AccessionNumber);
    if (!order) {
        (void)writeResult(row, report.ID, kReportTable, kResultFailed, logger_, &order.error());
        return fail(wrap(fmt::format("fetching exam order for accession {}", report.AccessionNumber), order.error()));
    }

    Result<void> outcome;
    if (config_.Type == kTypeAPI) {
        outcome = processAPI(ctx, report, *order);
    } else if (config_.Type == kTypeFile) {
        outcome = processFile(ctx, report, *order);
    } else if (config_.Type == kTypeRaveloReport) {
        outcome = processRaveloReport(ctx, report);
    } else if (config_.Type == kTypeTorvalenReport) {
        outcome = processTorvalenReport(ctx, report);
    } else {
        // NewGenericCustomerSync() refuses unknown types, but the constructor is public and does
        // not check. Such a handler ends here, and the report is settled as an error.
        outcome = fail(fmt::format("unsupported sync type: {}", config_.Type));
    }
    return settleReport(row, std::move(outcome));
}

Result<void> GenericCustomerSync::settleReport(ClaimedReport& row, Result<void> outcome) {
    const ExamReport& report = row.record();
    if (!outcome) {
        // A skip arrives as an error value, so it must be recognised before the failure path,
        // which would otherwise mark the row as failed.
        if (isSkip(outcome.error())) {
            logger_.debug("⚙️ skipped processing - no result update", "id", report.ID, "accession_number",
                          report.AccessionNumber, "reason", outcome.error());
            return {};
        }
        // A failed write of the failure is logged by the write itself; the
        // connector's error is what the caller needs.
        (void)writeResult(row, report.ID, kReportTable, kResultFailed, logger_, &outcome.error());
        return outcome;
    }
    // The connector's work is done by now, so a failed write of code 1 is warned about but not
    // returned: the caller still gets success.
    if (auto written = updateExamReportResult(row, kResultSynced); !written) {
        logger_.warn("⚠️ failed to update exam report result", "id", report.ID, "accession_number",
                     report.AccessionNumber, "result", kResultSynced, "error", written.error());
    }
    logger_.info("ℹ️ ✔️ successfully synced data", "id", report.ID, "accession_number", report.AccessionNumber,
                 "result", kResultSynced);
    return {};
}

Result<void> GenericCustomerSync::ProcessExamOrder(const Context& ctx, ClaimedOrder& row) {
    if (config_.Type != kTypeTorvalenOrder) {
        logger_.debug("⚙️ ProcessExamOrder not implemented for this sync type", "type", config_.Type);
        return {};
    }

    // The connector takes the order by value, so its changes stay in its own copy, and
    // settleOrder() logs the id and accession number as claimed.
    return settleOrder(row, processTorvalenOrder(ctx, row.record()));
}

Result<void> GenericCustomerSync::settleOrder(ClaimedOrder& row, Result<void> outcome) {
    const ExamOrder& order = row.record();
    if (!outcome) {
        // Same order of checks as in settleReport(): a skip leaves the row untouched and counts as
        // success.
        if (isSkip(outcome.error())) {
            logger_.debug("⚙️ skipped processing - no result update", "id", order.ID, "accession_number",
                          order.AccessionNumber, "reason", outcome.error());
            return {};
        }
        (void)writeResult(row, order.ID, kOrderTable, kResultFailed, logger_, &outcome.error());
        return outcome;
    }
    if (auto written = updateExamOrderResult(row, kResultSynced); !written) {
        logger_.warn("⚠️ failed to update exam order result", "id", order.ID, "accession_number",
                     order.AccessionNumber, "result", kResultSynced, "error", written.error());
    }
    logger_.info("ℹ️ ✔️ successfully synced order data", "id", order.ID, "accession_number", order.AccessionNumber,
                 "result", kResultSynced);
    return {};
}

// Where several orders share an accession number, the lowest id wins: of ids 12 and 40, 12 is
// used. The schema is formatted into the text because a table name cannot be a bound parameter;
// the accession number is bound as $1. No match is an error, not an empty order.
Result<ExamOrder> GenericCustomerSync::fetchExamOrder(const Context& ctx, const std::string& accessionNumber) {
    auto db = pool();
    if (!db) return fail(db.error());
    auto rows = (*db)->exec(
        ctx,
        fmt::format("SELECT field1, study_code FROM {}.examOrder WHERE accession_number = $1 ORDER BY id ASC LIMIT 1",
                    dbSchema_),
        {accessionNumber});
    if (!rows) return fail(rows.error());
    if (rows->rows() == 0) return fail(std::string(kNoRows));
    // Just three fields are filled; the rest, the ID included, keep their defaults, so this order
    // must not be used to address a row.
    ExamOrder order;
    order.AccessionNumber = accessionNumber;
    order.Field1 = rows->value(0, 0);
    order.StudyCode = rows->value(0, 1);
    return order;
}

Result<void> GenericCustomerSync::updateExamReportResult(ClaimedReport& report, std::int64_t result) {
    return writeResult(report, report.record().ID, kReportTable, result, logger_);
}

Result<void> GenericCustomerSync::updateExamOrderResult(ClaimedOrder& order, std::int64_t result) {
    return writeResult(order, order.record().ID, kOrderTable, result, logger_);
}

Result<void> GenericCustomerSync::initAPI(const Context&) {
    const std::string* url = setting("api_url");
    if (url == nullptr) return fail("api_url not found in config for API sync");
    // User info in the URL is masked so that credentials in it do not reach the log.
    logger_.info("ℹ️ initialized API client", "url", text::maskURLUserInfo(*url));
    return {};
}

Result<void> GenericCustomerSync::initFile(const Context&) {
    const std::string* path = setting("file_path");
    if (path == nullptr) return fail("file_path not found in config for File sync");
    logger_.info("ℹ️ initialized file writer", "path", *path);
    return {};
}

Result<void> GenericCustomerSync::processAPI(const Context&, const ExamReport& report, const ExamOrder& order) {
    const std::string* url = setting("api_url");
    const std::string* key = setting("api_key");
    // Absent order fields are sent as empty text.
    const std::map<std::string, std::string> data{
        {"patient_id", order.Field1.value_or("")},
        {"accession_number", report.AccessionNumber},
        {"study_code", order.StudyCode.value_or("")},
        {"report", report.Report},
        {"report_datetime", formatRFC3339(corrected(report.ConfirmDateTime, config_.TimeCorrection))},
    };
    // The map is sorted by key, so the text starts with accession_number and ends with study_code,
    // whatever the order above. The size passes 1 once the first pair follows the bracket, which
    // puts spaces between pairs but none before the first.
    std::string rendered = "[";
    for (const auto& [name, value] : data) {
        if (rendered.size() > 1) rendered += ' ';
        rendered += name + ":" + value;
    }
    rendered += ']';
    logger_.info("ℹ️ API call (placeholder)", "url", url ? text::maskURLUserInfo(*url) : std::string(),
                 "api_key_set", key != nullptr && !key->empty(), "data", rendered);
    return {};
}

Result<void> GenericCustomerSync::processFile(const Context&, const ExamReport& report, const ExamOrder& order) {
    const std::string* path = setting("file_path");
    // The line break counts towards the logged length: "7|A1|CT1|2024-03-09 08:30:00|ok|x" has 33
    // characters and gives 34. The length is in bytes, so a non-ASCII character in UTF-8 adds more
    // than one.
    const std::string line =
        fmt::format("{}|{}|{}|{}|{}|{}\n", order.Field1.value_or(""), report.AccessionNumber,
                    order.StudyCode.value_or(""), wallClock(corrected(report.ConfirmDateTime, config_.TimeCorrection)),
                    report.Report, config_.Name);
    logger_.info("ℹ️ file write (placeholder)", "path", path ? *path : std::string(), "data_length", line.size());
    return {};
}

}  // namespace tavrin::custom
