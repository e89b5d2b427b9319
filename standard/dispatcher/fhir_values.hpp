#pragma once

// What FHIR's JSON form lets a resource carry, for the values the dispatcher
// takes from a work row. A strict server refuses a document with an empty or
// white-space-only string, an empty object or an empty list, a code with
// white space around it, and a resource id outside [A-Za-z0-9\-\.]{1,64}; so
// a value that would make one of those is left out (and with it whatever
// would be left empty), and a row whose ids cannot be stored fails before
// anything is written.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavrin::dispatcher {

// Whether `s` is empty or only white space (Unicode white space and U+FEFF,
// which JSON validators also count as blank).
bool isBlank(std::string_view s);

// The text for a FHIR string element: the value as it stands, or nullopt when
// it is null or blank.
std::optional<std::string> fhirString(const std::optional<std::string>& value);

// The text for a FHIR code: white space around it removed and each run of
// white space inside it made one space; nullopt when nothing is left.
std::optional<std::string> fhirCode(std::string_view value);

// Refuses an id that a FHIR server cannot store as a resource id: 1 to 64
// characters of A-Z, a-z, 0-9, "-" and ".". The error names `what` (e.g.
// "accession number"), the value and the rule.
Result<void> checkFHIRID(std::string_view what, std::string_view id);

}  // namespace tavrin::dispatcher
