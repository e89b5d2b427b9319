#pragma once

// The "api" and "file" handler types: placeholders for customers that take
// their reports over an API or as a file. They only log what they would
// send; nothing is sent or written. The service configuration switches
// neither on, so the start-up wiring never builds them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "custom/sync/customer_handler.hpp"

namespace tavrin::custom {

inline constexpr std::string_view kTypeAPI = "api";
inline constexpr std::string_view kTypeFile = "file";

struct APIPlaceholderSettings {
    std::optional<std::string> apiURL;
    std::optional<std::string> apiKey;  // never logged
    std::int64_t timeCorrection = 0;    // hours added to the report time sent
};

struct FilePlaceholderSettings {
    std::optional<std::string> filePath;
    std::int64_t timeCorrection = 0;  // hours added to the report time written
};

class APIPlaceholder final : public ReportHandler {
public:
    // Needs an address ("api_url not found in config for API sync").
    static Result<std::unique_ptr<APIPlaceholder>> create(APIPlaceholderSettings settings,
                                                          MiddlewareDatabase middleware, const log::Logger& logger);

protected:
    Result<Handled> syncReport(const Context& ctx, const ExamReport& report, const ExamOrder& order) override;

private:
    APIPlaceholder(APIPlaceholderSettings settings, MiddlewareDatabase middleware, const log::Logger& logger);

    const APIPlaceholderSettings settings_;
};

class FilePlaceholder final : public ReportHandler {
public:
    // Needs a path ("file_path not found in config for File sync").
    static Result<std::unique_ptr<FilePlaceholder>> create(FilePlaceholderSettings settings,
                                                           MiddlewareDatabase middleware, const log::Logger& logger);

protected:
    Result<Handled> syncReport(const Context& ctx, const ExamReport& report, const ExamOrder& order) override;

private:
    FilePlaceholder(FilePlaceholderSettings settings, MiddlewareDatabase middleware, const log::Logger& logger);

    const FilePlaceholderSettings settings_;
};

}  // namespace tavrin::custom
