#pragma once

// Staff lookups of the HIS order writer: the NIP of an exam's operator, the
// kd_dokter of the doctor who signed its diagnostic report, and the
// operator's display name. The mode chooses the source: "api" reads the FHIR
// server, anything else the FHIR-shaped tables of the middleware database.
// Both hold the staff code on the practitioner: the column optional_1, or the
// extension whose url contains "optional-1".
//
// Also the last-known cache the writer falls back on when a lookup fails,
// and the reader of a person-name array.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"
#include "common/log/logger.hpp"
#include "custom/sync/middleware_database.hpp"

namespace tavrin::custom {

// The NIP and kd_dokter of the most recent successful lookups, whatever the
// exam: the writer's fallback when a lookup fails. Empty until then; never
// stored. One cache is made at start-up and shared by every HIS order writer.
class TorvalenCache {
public:
    void setLastNIP(std::string nip);
    std::string lastNIP() const;
    void setLastKdDokter(std::string kdDokter);
    std::string lastKdDokter() const;

private:
    mutable std::shared_mutex mu_;
    std::string lastNIP_;
    std::string lastKdDokter_;
};

// The display name of the first entry of a JSON array of person names:
// its given names and its family name joined by single spaces.
Result<std::string> parseUserName(std::string_view nameJSON);

struct PractitionerLookupSettings {
    std::string fhirMode;  // TORVALEN_ORDER_FHIR_MODE: "api" asks the FHIR server
    std::string fhirURL;   // FHIR_URL: the FHIR server's base address
};

class PractitionerLookup {
public:
    // `fhirClient` serves the FHIR requests of api mode (no time limit of its
    // own: the loop's context ends a request). `logger` is the writer's.
    PractitionerLookup(PractitionerLookupSettings settings, MiddlewareDatabase middleware,
                       std::shared_ptr<const http::HTTPClient> fhirClient, log::Logger logger);

    Result<std::string> fetchNIP(const Context& ctx, const std::string& accessionNumber) const;
    Result<std::string> fetchKdDokter(const Context& ctx, const std::string& accessionNumber) const;
    Result<std::string> fetchUserKonfirmasi(const Context& ctx, const std::string& accessionNumber) const;

private:
    bool apiMode() const { return settings_.fhirMode == "api"; }
    // The batch's answer when it has one, else the one text value of `sql`
    // for the accession number (a missing row or a NULL `column` an error).
    using BatchAnswer = std::optional<std::string> (BatchReads::*)(const std::string&) const;
    Result<std::string> staffText(const Context& ctx, BatchAnswer answer, const std::string& sql,
                                  const std::string& accessionNumber, std::string_view column) const;
    Result<std::string> fetchNIPFromDatabase(const Context& ctx, const std::string& accessionNumber) const;
    Result<std::string> fetchKdDokterFromDatabase(const Context& ctx, const std::string& accessionNumber) const;
    Result<std::string> fetchUserKonfirmasiFromDatabase(const Context& ctx, const std::string& accessionNumber) const;
    Result<std::string> fetchNIPFromFHIR(const Context& ctx, const std::string& accessionNumber) const;
    Result<std::string> fetchKdDokterFromFHIR(const Context& ctx, const std::string& accessionNumber) const;
    Result<std::string> fetchUserKonfirmasiFromFHIR(const Context& ctx, const std::string& accessionNumber) const;

    PractitionerLookupSettings settings_;
    MiddlewareDatabase middleware_;
    std::shared_ptr<const http::HTTPClient> fhirClient_;
    log::Logger logger_;
};

}  // namespace tavrin::custom
