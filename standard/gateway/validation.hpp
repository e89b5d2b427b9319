#pragma once

// Field-by-field checks of an HIS order. The messages are the Indonesian texts
// the HIS receives.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tavrin::gateway {

// Every problem of `requestBody`, in a fixed rule order; empty when the order
// is valid. A body that is not an object is read as one without members.
// `blacklistedModalities` are compared trimmed and without regard to case.
std::vector<std::string> validateOrderRequest(const nlohmann::json& requestBody,
                                              const std::vector<std::string>& blacklistedModalities);

// True when the whole text is a date-time in one of the shapes
//   M/D/YYYY h:mm:ss AM       MM/DD/YYYY h:mm:ss PM
//   YYYY-MM-DD H:mm:ss        YYYY-MM-DDTH:mm:ss
//   YYYY-MM-DDTH:mm:ssZ       YYYY-MM-DDTH:mm:ss+hh:mm
// with an optional fraction of a second (".5", ".123") after the seconds, a
// date that exists (year 0001 or later) and a zone offset of at most 15:59:
// every text accepted here is one the database reads as a time.
bool isValidDateTimeFormat(std::string_view datetimeStr);

// True when the whole text is an existing date written YYYY-MM-DD.
bool isValidDateFormat(std::string_view dateStr);

// Reads an "ExamUrgent" value: null, blank text, 0 or 1 as a number or as
// decimal text (white space around it allowed). Anything else fails with the
// message the HIS receives.
Result<std::int16_t> parseExamUrgentValue(const nlohmann::json& value);

}  // namespace tavrin::gateway
