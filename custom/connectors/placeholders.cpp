/*
 * Stands in for delivering finished exam reports to an API or to a file: each handler builds the
 * data it would send and records it in the log. A create call checks the one required setting,
 * builds the handler and logs that it is ready. After that, syncReport shifts the confirmation
 * time by the configured hours, puts the report and order fields together, logs the outcome and
 * answers Done. The handlers keep no state between reports, since their settings are const.
 */
#include "custom/connectors/placeholders.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/text/secrets.hpp"
#include "custom/connectors/his_time.hpp"
#include "custom/log_lines.hpp"

namespace tavrin::custom {

namespace {

// "2024-03-09 08:30:00": the wall-clock time in the value's own offset.
std::string wallClock(const ZonedTime& t) {
    // The first 19 characters of an RFC 3339 text hold the date and time, so
    // "2024-03-09T08:30:00+07:00" loses its offset here and the "T" at index 10 becomes a space.
    std::string text = formatRFC3339(t).substr(0, 19);
    text[10] = ' ';
    return text;
}

}  // namespace

APIPlaceholder::APIPlaceholder(APIPlaceholderSettings settings, MiddlewareDatabase middleware,
                               const log::Logger& logger)
    : ReportHandler(kTypeAPI, std::move(middleware), logger), settings_(std::move(settings)) {}

Result<std::unique_ptr<APIPlaceholder>> APIPlaceholder::create(APIPlaceholderSettings settings,
                                                               MiddlewareDatabase middleware,
                                                               const log::Logger& logger) {
    if (!settings.apiURL) return fail("api_url not found in config for API sync");
    // The constructor is private, which rules out std::make_unique. The settings are moved away
    // here, so the log line below has to read the handler's own copy.
    std::unique_ptr<APIPlaceholder> handler(new APIPlaceholder(std::move(settings), std::move(middleware), logger));
    handler->logger_.info(logline::kAPIPlaceholderReady, "url", text::maskURLUserInfo(*handler->settings_.apiURL));
    return handler;
}

Result<Handled> APIPlaceholder::syncReport(const Context&, const ExamReport& report, const ExamOrder& order) {
    // Absent order fields are sent as empty text.
    const std::map<std::string, std::string> data{
        {"patient_id", order.field1.value_or("")},
        {"accession_number", report.accessionNumber},
        {"study_code", order.studyCode.value_or("")},
        {"report", report.report},
        {"report_datetime", formatRFC3339(shiftedByHours(report.confirmDateTime, settings_.timeCorrection))},
    };
    std::string rendered = "[";
    // A std::map iterates in key order, so the text starts "[accession_number:... patient_id:..."
    // whatever the order of the initialiser.
    for (const auto& [name, value] : data) {
        if (rendered.size() > 1) rendered += ' ';
        rendered += name + ":" + value;
    }
    rendered += ']';
    // Of the key, the log gets a yes or no; an empty key counts as not set.
    logger_.info(logline::kAPIPlaceholderCalled, "url",
                 settings_.apiURL ? text::maskURLUserInfo(*settings_.apiURL) : std::string(), "api_key_set",
                 settings_.apiKey && !settings_.apiKey->empty(), "data", rendered);
    return Handled::Done;
}

FilePlaceholder::FilePlaceholder(FilePlaceholderSettings settings, MiddlewareDatabase middleware,
                                 const log::Logger& logger)
    : ReportHandler(kTypeFile, std::move(middleware), logger), settings_(std::move(settings)) {}

Result<std::unique_ptr<FilePlaceholder>> FilePlaceholder::create(FilePlaceholderSettings settings,
                                                                 MiddlewareDatabase middleware,
                                                                 const log::Logger& logger) {
    if (!settings.filePath) return fail("file_path not found in config for File sync");
    std::unique_ptr<FilePlaceholder> handler(new FilePlaceholder(std::move(settings), std::move(middleware), logger));
    handler->logger_.info(logline::kFilePlaceholderReady, "path", *handler->settings_.filePath);
    return handler;
}

Result<Handled> FilePlaceholder::syncReport(const Context&, const ExamReport& report, const ExamOrder& order) {
    const std::string line = fmt::format(
        "{}|{}|{}|{}|{}|{}\n", order.field1.value_or(""), report.accessionNumber, order.studyCode.value_or(""),
        wallClock(shiftedByHours(report.confirmDateTime, settings_.timeCorrection)), report.report, name());
    // The path and the size in bytes are logged, not the line itself; the size includes the
    // closing newline.
    logger_.info(logline::kFilePlaceholderWritten, "path", settings_.filePath.value_or(""), "data_length", line.size());
    return Handled::Done;
}

}  // namespace tavrin::custom
