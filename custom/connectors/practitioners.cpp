/*
 * Finds the staff code or display name of the practitioner behind an exam, starting from its
 * accession number. Each lookup goes one of two ways, chosen per call by apiMode(): over HTTP to a
 * FHIR server, or through the middleware's batch reads and tables. The FHIR way fetches the exam's
 * procedure or diagnostic report, takes a practitioner reference from it, then fetches that
 * practitioner and reads the code or name. The database way asks the batch reads first and runs a
 * query when they give no answer. Failures travel back as Result errors, wrapped with the step
 * that failed. The cache of last values has its own lock and is not touched by the lookups.
 */
#include "custom/connectors/practitioners.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.hpp"
#include "common/http/url.hpp"
#include "common/json/document.hpp"
#include "common/text/secrets.hpp"
#include "custom/log_lines.hpp"
#include "custom/sync/batch_reads.hpp"

namespace tavrin::custom {

// The value is taken by copy and moved in, so the exclusive lock is held just for the move.
void TorvalenCache::setLastNIP(std::string nip) {
    std::unique_lock lock(mu_);
    lastNIP_ = std::move(nip);
}

// Returns a copy, because a reference would still be in use after the shared lock is released,
// while a setter may be replacing the text. Readers do not block each other.
std::string TorvalenCache::lastNIP() const {
    std::shared_lock lock(mu_);
    return lastNIP_;
}

// Locks separately from setLastNIP, so the two values are not replaced as one step: a reader
// calling both getters may see a new NIP beside the earlier code.
void TorvalenCache::setLastKdDokter(std::string kdDokter) {
    std::unique_lock lock(mu_);
    lastKdDokter_ = std::move(kdDokter);
}

std::string TorvalenCache::lastKdDokter() const {
    std::shared_lock lock(mu_);
    return lastKdDokter_;
}

namespace {

using JSON = nlohmann::json;

constexpr std::string_view kOperatorCode = "Operator";
// Looked for inside the extension url of a FHIR practitioner. The database queries read the column
// optional_1 instead.
constexpr std::string_view kStaffCodeExtension = "optional-1";

// ---------------------------------------------------------------------------
// Reading the FHIR documents. Only the members used here are read, with the
// usual decoder leniency: an absent or null member is empty, while a member
// of another kind (a text where an array belongs, say) makes the document
// unreadable.

std::string_view kindName(const JSON& value) {
    // The three number types of the library share one name here, as the error text has no use for
    // the difference.
    switch (value.type()) {
        case JSON::value_t::object: return "object";
        case JSON::value_t::array: return "array";
        case JSON::value_t::string: return "string";
        case JSON::value_t::boolean: return "boolean";
        case JSON::value_t::number_integer:
        case JSON::value_t::number_unsigned:
        case JSON::value_t::number_float: return "number";
        default: return "null";
    }
}

// Builds messages such as "cannot read string procedure.performer as array"; the path tells which
// element of a long document was at fault.
Error kindMismatch(const std::string& path, std::string_view wanted, const JSON& found) {
    return Error(fmt::format("cannot read {} {} as {}", kindName(found), path, wanted));
}

// `object`'s member `key`; nullptr when absent or null.
const JSON* member(const JSON& object, const char* key) {
    // find() on a JSON value that is not an object returns end(), so a null document simply has no
    // members. The pointer refers into the document and is valid only as long as that document
    // lives.
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// An absent member, a null and "" all come back as empty text, so callers cannot tell them apart
// and treat empty as missing.
Result<std::string> textMember(const JSON& object, const char* key, const std::string& path) {
    const JSON* value = member(object, key);
    if (value == nullptr) return std::string();
    if (!value->is_string()) return fail(kindMismatch(path + "." + key, "string", *value));
    return value->get<std::string>();
}

// The array `key` of `object` (nullptr when absent or null).
Result<const JSON*> arrayMember(const JSON& object, const char* key, const std::string& path) {
    // Checks the array itself but not its elements, which callers must check one by one. Callers
    // also have to test for nullptr before asking for the size.
    const JSON* value = member(object, key);
    if (value != nullptr && !value->is_array()) return fail(kindMismatch(path + "." + key, "array", *value));
    return value;
}

// An object or null (which reads as an empty object).
Result<void> expectObject(const JSON& value, const std::string& path) {
    // Null passes, so callers ask is_object() before reading members and leave the entry's fields
    // empty otherwise.
    if (!value.is_null() && !value.is_object()) return fail(kindMismatch(path, "object", value));
    return {};
}

// One name entry. Both fields may be empty, since neither member is required in the document.
struct PersonName {
    std::vector<std::string> given;
    std::string family;
};

// A JSON array of person names (null reads as none).
Result<std::vector<PersonName>> readPersonNames(const JSON& names, const std::string& path) {
    // Shared by parseUserName, which passes a whole document, and readPractitioner, which passes
    // its "name" member; path is the prefix that tells the two apart in errors.
    std::vector<PersonName> out;
    if (names.is_null()) return out;
    if (!names.is_array()) return fail(kindMismatch(path, "array", names));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const JSON& entry = names[i];
        const std::string at = fmt::format("{}[{}]", path, i);
        if (auto ok = expectObject(entry, at); !ok) return fail(ok.error());
        PersonName name;
        if (entry.is_object()) {
            // "use" is not looked at, but it must still be readable.
            if (auto use = textMember(entry, "use", at); !use) return fail(use.error());
            auto given = arrayMember(entry, "given", at);
            if (!given) return fail(given.error());
            if (*given != nullptr) {
                for (std::size_t g = 0; g < (*given)->size(); ++g) {
                    const JSON& part = (**given)[g];
                    if (part.is_null()) {
                        // A null part is kept as an empty text rather than making the document
                        // unreadable.
                        name.given.emplace_back();
                    } else if (part.is_string()) {
                        name.given.push_back(part.get<std::string>());
                    } else {
                        return fail(kindMismatch(fmt::format("{}.given[{}]", at, g), "string", part));
                    }
                }
            }
            auto family = textMember(entry, "family", at);
            if (!family) return fail(family.error());
            name.family = std::move(*family);
        }
        // A null entry is added as an empty name, so positions match the array. Callers take the
        // first entry, and for [null, {"family":"C"}] that is the empty one, not "C".
        out.push_back(std::move(name));
    }
    return out;
}

// The given names and the family name joined by single spaces, as written.
std::string displayName(const PersonName& name) {
    std::string out;
    for (const std::string& given : name.given) {
        // Compares addresses, not texts, so a repeated given name still gets its space: given "A",
        // "A" and family "B" give "A A B".
        if (&given != &name.given.front()) out += ' ';
        out += given;
    }
    if (!name.family.empty()) {
        // With no given names the family name stands alone, without a leading space.
        if (!out.empty()) out += ' ';
        out += name.family;
    }
    return out;
}

// What operatorReference needs of one performer: the codes of its function and the reference of
// its actor, empty when the document has none.
struct ProcedurePerformer {
    std::vector<std::string> functionCodes;
    std::string actorReference;
};

// Turns the "performer" array into a list, with null entries kept as empty performers. The whole
// array is checked before anything is chosen from it, so a member of the wrong kind in a later
// performer fails the lookup even when an earlier one is the operator.
Result<std::vector<ProcedurePerformer>> readProcedure(const JSON& doc) {
    std::vector<ProcedurePerformer> out;
    if (auto ok = expectObject(doc, "procedure"); !ok) return fail(ok.error());
    if (doc.is_null()) return out;
    auto performers = arrayMember(doc, "performer", "procedure");
    if (!performers) return fail(performers.error());
    if (*performers == nullptr) return out;
    for (std::size_t i = 0; i < (*performers)->size(); ++i) {
        const JSON& entry = (**performers)[i];
        const std::string at = fmt::format("procedure.performer[{}]", i);
        if (auto ok = expectObject(entry, at); !ok) return fail(ok.error());
        ProcedurePerformer performer;
        if (entry.is_object()) {
            if (const JSON* function = member(entry, "function")) {
                if (auto ok = expectObject(*function, at + ".function"); !ok) return fail(ok.error());
                auto codings = arrayMember(*function, "coding", at + ".function");
                if (!codings) return fail(codings.error());
                // The null test comes first in the condition because size() must not be reached
                // through a null pointer when "coding" is absent.
                for (std::size_t c = 0; *codings != nullptr && c < (*codings)->size(); ++c) {
                    const JSON& coding = (**codings)[c];
                    const std::string codingAt = fmt::format("{}.function.coding[{}]", at, c);
                    if (auto ok = expectObject(coding, codingAt); !ok) return fail(ok.error());
                    std::string code;
                    if (coding.is_object()) {
                        auto read = textMember(coding, "code", codingAt);
                        if (!read) return fail(read.error());
                        code = std::move(*read);
                    }
                    // A coding without a code is stored as empty text, which does not match
                    // "Operator".
                    performer.functionCodes.push_back(std::move(code));
                }
            }
            // Without an actor the reference stays empty, and operatorReference passes over such a
            // performer.
            if (const JSON* actor = member(entry, "actor")) {
                if (auto ok = expectObject(*actor, at + ".actor"); !ok) return fail(ok.error());
                auto reference = textMember(*actor, "reference", at + ".actor");
                if (!reference) return fail(reference.error());
                performer.actorReference = std::move(*reference);
            }
        }
        out.push_back(std::move(performer));
    }
    return out;
}

// The references of a diagnostic report's performers, in order.
Result<std::vector<std::string>> readDiagnosticReport(const JSON& doc) {
    // Null entries and entries without a reference are added as empty texts, so that the first
    // element of the result is the first performer of the array. The caller refuses an empty first
    // reference instead of moving on to the second.
    std::vector<std::string> out;
    if (auto ok = expectObject(doc, "diagnosticReport"); !ok) return fail(ok.error());
    if (doc.is_null()) return out;
    auto performers = arrayMember(doc, "performer", "diagnosticReport");
    if (!performers) return fail(performers.error());
    for (std::size_t i = 0; *performers != nullptr && i < (*performers)->size(); ++i) {
        const JSON& entry = (**performers)[i];
        const std::string at = fmt::format("diagnosticReport.performer[{}]", i);
        if (auto ok = expectObject(entry, at); !ok) return fail(ok.error());
        std::string reference;
        if (entry.is_object()) {
            auto read = textMember(entry, "reference", at);
            if (!read) return fail(read.error());
            reference = std::move(*read);
        }
        out.push_back(std::move(reference));
    }
    return out;
}

// One extension of a practitioner. An extension that carries its value under a member other than
// "valueString" is kept with an empty value.
struct Extension {
    std::string url;
    std::string valueString;
};

// Holds both the extensions, for the staff code, and the names, for the display name, so one
// reader serves the three FHIR lookups.
struct Practitioner {
    std::vector<Extension> extensions;
    std::vector<PersonName> names;
};

// Reads extensions and names whichever of the two the caller wants. A "name" of the wrong kind
// therefore also fails a lookup that needs just the staff code.
Result<Practitioner> readPractitioner(const JSON& doc) {
    Practitioner out;
    if (auto ok = expectObject(doc, "practitioner"); !ok) return fail(ok.error());
    if (doc.is_null()) return out;
    auto extensions = arrayMember(doc, "extension", "practitioner");
    if (!extensions) return fail(extensions.error());
    for (std::size_t i = 0; *extensions != nullptr && i < (*extensions)->size(); ++i) {
        const JSON& entry = (**extensions)[i];
        const std::string at = fmt::format("practitioner.extension[{}]", i);
        if (auto ok = expectObject(entry, at); !ok) return fail(ok.error());
        Extension extension;
        if (entry.is_object()) {
            auto url = textMember(entry, "url", at);
            if (!url) return fail(url.error());
            auto value = textMember(entry, "valueString", at);
            if (!value) return fail(value.error());
            extension = Extension{std::move(*url), std::move(*value)};
        }
        out.extensions.push_back(std::move(extension));
    }
    if (const JSON* names = member(doc, "name")) {
        auto read = readPersonNames(*names, "practitioner.name");
        if (!read) return fail(read.error());
        out.names = std::move(*read);
    }
    return out;
}

// The actor reference of the first performer with the "Operator" function
// code (exact letter case) and a non-empty reference.
std::optional<std::string> operatorReference(const std::vector<ProcedurePerformer>& performers) {
    // Performers are tried in document order. If the first operator has no reference and the
    // second has "Practitioner/PR-2", the second one is returned.
    for (const ProcedurePerformer& performer : performers) {
        for (const std::string& code : performer.functionCodes) {
            if (code != kOperatorCode) continue;
            if (!performer.actorReference.empty()) return performer.actorReference;
            // Leaves the code loop only: further codes of this performer cannot supply a
            // reference, but the next performer may.
            break;
        }
    }
    return std::nullopt;
}

// The value of the first extension whose url mentions "optional-1"; the
// search ends there even when that value is empty.
std::string staffCode(const Practitioner& practitioner) {
    for (const Extension& extension : practitioner.extensions) {
        if (extension.url.find(kStaffCodeExtension) != std::string::npos) return extension.valueString;
    }
    // No matching extension gives the same empty text as a matching one without a value, so
    // callers need one check for both.
    return {};
}

// ---------------------------------------------------------------------------
// Requests to the FHIR server.

// The error texts of one kind of request, one per way it can fail.
struct RequestTexts {
    // The views do not own their text; the instances below refer to string literals, which live
    // for the whole run.
    std::string_view notBuilt;
    std::string_view notSent;
    std::string_view badStatus;
    std::string_view unreadable;
    std::string_view notJSON;
};

// The values are matched to the fields by position: not built, not sent, bad status, unreadable,
// not JSON. Swapping two would compile and mislabel failures. The last text is also used by
// callers when the JSON is valid but has the wrong shape.
constexpr RequestTexts kProcedureRequest{"creating procedure request", "fetching procedure",
                                         "procedure request failed with status", "reading procedure response",
                                         "parsing procedure JSON"};
constexpr RequestTexts kDiagnosticReportRequest{"creating diagnostic report request", "fetching diagnostic report",
                                                "diagnostic report request failed with status",
                                                "reading diagnostic report response", "parsing diagnostic report JSON"};
constexpr RequestTexts kPractitionerRequest{"creating practitioner request", "fetching practitioner",
                                            "practitioner request failed with status", "reading practitioner response",
                                            "parsing practitioner JSON"};

// GETs `address` and reads its answer as JSON; only status 200 counts. An
// address refused while it was built is a request that cannot be built.
Result<JSON> getJSON(const http::HTTPClient& client, const Context& ctx, const Result<std::string>& address,
                     const RequestTexts& texts) {
    // Takes the address as a Result so that callers can hand over a refused one unchecked; the
    // refusal then gets the same "creating ... request" prefix as an address that does not parse.
    if (!address) return fail(wrap(texts.notBuilt, address.error()));
    const std::string& url = *address;
    // Parsed here just to tell a bad address from a failed connection; the parsed form is dropped
    // and the client gets the text.
    if (auto parsed = http::parseURL(url); !parsed) return fail(wrap(texts.notBuilt, parsed.error()));
    http::ClientRequest request;
    request.method = "GET";
    request.url = url;
    auto response = client.perform(request, ctx);
    if (!response) {
        // The error carries the status seen before the failure, which decides the text: 0 gives
        // "fetching procedure", 404 gives "procedure request failed with status 404: " with
        // nothing after the colon, and 200 gives "reading procedure response".
        const http::ClientError& err = response.error();
        // Nothing came back at all.
        if (err.status == 0) return fail(wrap(texts.notSent, err.error));
        // A refusing answer whose body broke off is still a refusal.
        if (err.status != 200) return fail(fmt::format("{} {}: ", texts.badStatus, err.status));
        return fail(wrap(texts.unreadable, err.error));
    }
    if (response->status != 200) {
        // The body becomes part of the error text, so the server's own explanation reaches whoever
        // logs the error.
        return fail(fmt::format("{} {}: {}", texts.badStatus, response->status, response->body));
    }
    auto doc = parseJSONDocument(response->body);
    if (!doc) return fail(wrap(texts.notJSON, doc.error()));
    return std::move(*doc);
}

// "fhir_url" without one trailing "/", so that joining "<base>/<path>" never
// sends "//" whichever way the address was configured.
std::string fhirBase(const std::string& configured) {
    // Removes a single slash, so a base ending in "//" keeps one of them.
    std::string base = configured;
    if (base.ends_with('/')) base.pop_back();
    return base;
}

// "<base>/<resource>/<accession number>". The accession number is one path
// segment whatever it holds: a "/", "?" or "#" in it must not change which
// resource is asked for, and one that a path would read as no segment or as
// a step up ("", ".", "..") is refused.
Result<std::string> examResourceURL(const std::string& base, std::string_view resource,
                                    const std::string& accessionNumber) {
    // A refused accession number is returned as an error here and reported by getJSON, so no
    // request goes out for it.
    auto segment = http::encodePathSegment(accessionNumber);
    if (!segment) return fail(segment.error());
    return fmt::format("{}/{}/{}", base, resource, *segment);
}

// "<base>/<type>/<id>" for a reference "<type>/<id>" read from a FHIR answer
// ("Practitioner/PR-1"), the type and the id each escaped as one path segment:
// whatever the reference holds ("Practitioner/../x", "Practitioner/a?b"), it
// can only name one resource of one type. A reference without "/" is one
// segment.
Result<std::string> referenceURL(const std::string& base, std::string_view reference) {
    // The split is at the first slash; later ones belong to the id and are escaped with it.
    // "Practitioner/PR-1" gives the type "Practitioner" and the id "PR-1".
    const std::size_t slash = reference.find('/');
    // Without a slash, find() returned npos and substr(0, npos) is the whole reference, which is
    // then the one segment.
    auto first = http::encodePathSegment(reference.substr(0, slash));
    if (!first) return fail(first.error());
    if (slash == std::string_view::npos) return fmt::format("{}/{}", base, *first);
    // "Practitioner/" leaves an empty id, which is refused like an empty accession number.
    auto id = http::encodePathSegment(reference.substr(slash + 1));
    if (!id) return fail(id.error());
    return fmt::format("{}/{}/{}", base, *first, *id);
}

// Logs that `address` is about to be fetched (nothing when it was refused:
// the refusal is the lookup's error).
void logFetching(const log::Logger& logger, std::string_view line, const Result<std::string>& address) {
    // The configured address may carry a user name and password before the host, so it is masked
    // before it reaches the log.
    if (address) logger.debug(line, "url", text::maskURLUserInfo(*address));
}

// The log lines of the procedure step, which differ per lookup.
struct ProcedureStepLines {
    // Handed to fetchOperatorReference, which both the NIP and the user name lookup call, so that
    // their log entries can be told apart.
    std::string_view fetching;
    std::string_view found;
};

// The reference of the exam's operator, read from its procedure.
Result<std::string> fetchOperatorReference(const http::HTTPClient& client, const Context& ctx, const std::string& base,
                                           const std::string& accessionNumber, const log::Logger& logger,
                                           const ProcedureStepLines& lines) {
    // First of the two requests of an operator lookup; the reference it returns goes to
    // fetchPractitioner. The address is logged before the request, so a request that hangs or
    // fails still shows in the log.
    const auto url = examResourceURL(base, "procedure", accessionNumber);
    logFetching(logger, lines.fetching, url);
    auto doc = getJSON(client, ctx, url, kProcedureRequest);
    if (!doc) return fail(doc.error());
    auto performers = readProcedure(*doc);
    // Valid JSON of an unexpected shape is reported under the same text as JSON that does not
    // parse.
    if (!performers) return fail(wrap(kProcedureRequest.notJSON, performers.error()));
    auto reference = operatorReference(*performers);
    if (!reference) return fail("operator practitioner not found in procedure");
    logger.debug(lines.found, "reference", *reference);
    return std::move(*reference);
}

// The practitioner a reference such as "Practitioner/PR-1" names.
Result<Practitioner> fetchPractitioner(const http::HTTPClient& client, const Context& ctx, const std::string& base,
                                       const std::string& reference, const log::Logger& logger,
                                       std::string_view fetchingLine) {
    // The reference comes from the server's answer, so referenceURL escapes it in the same way as
    // the accession number.
    const auto url = referenceURL(base, reference);
    logFetching(logger, fetchingLine, url);
    auto doc = getJSON(client, ctx, url, kPractitionerRequest);
    if (!doc) return fail(doc.error());
    auto practitioner = readPractitioner(*doc);
    if (!practitioner) return fail(wrap(kPractitionerRequest.notJSON, practitioner.error()));
    return std::move(*practitioner);
}

// ---------------------------------------------------------------------------
// The middleware tables.

// The `column` of the practitioner who is the procedure's operator: of the
// "performer.actor" elements whose display is "Operator", the first in array
// order whose reference ("Practitioner/<id>") names a practitioner row.
std::string operatorQuery(const std::string& schema, std::string_view column) {
    // Names cannot be bound as parameters, so schema and column are written into the SQL text and
    // must be plain identifiers; the accession number is bound as $1. WITH ORDINALITY numbers the
    // array elements from 1, which gives ORDER BY the array order. SUBSTRING returns the part in
    // parentheses, or NULL without a match, and NULL joins no row. If elements 1 and 2 are both
    // operators but 1 names an unknown practitioner, the join drops it and 2 is returned. The FHIR
    // lookup differs: it goes by the function code and fails if its chosen practitioner cannot be
    // fetched.
    return fmt::format(
        "WITH operator_performer AS ("
        "SELECT e.actor_elem, e.position "
        "FROM {0}.procedure p, jsonb_array_elements(p.\"performer.actor\") WITH ORDINALITY AS e(actor_elem, position) "
        "WHERE p.id = $1) "
        "SELECT pr.{1} FROM operator_performer op "
        "JOIN {0}.practitioner pr ON pr.id = SUBSTRING(op.actor_elem ->> 'reference', 'Practitioner/(.*)$') "
        "WHERE op.actor_elem ->> 'display' = 'Operator' "
        "ORDER BY op.position LIMIT 1",
        schema, column);
}

// Here the performer column holds the practitioner's id itself, so it joins directly without
// taking a reference apart. The table name needs its quotes because PostgreSQL folds unquoted
// names to lower case.
std::string reportPerformerQuery(const std::string& schema) {
    return fmt::format(
        "SELECT pr.optional_1 FROM {0}.practitioner pr "
        "JOIN {0}.\"diagnosticReport\" dr ON pr.id = dr.performer "
        "WHERE dr.id = $1 LIMIT 1",
        schema);
}

// The one text value of the query's first row; a missing row or a NULL is
// an error.
Result<std::string> singleText(const Context& ctx, const Result<std::shared_ptr<db::PGPool>>& pool,
                               const std::string& sql, const std::string& accessionNumber, std::string_view column) {
    // The pool arrives as a Result, so failing to get one is returned like a query error and gets
    // the caller's prefix.
    if (!pool) return fail(pool.error());
    auto rows = (*pool)->exec(ctx, sql, {accessionNumber});
    if (!rows) return fail(rows.error());
    if (rows->rows() == 0) return fail(noRowsError());
    // NULL is refused here, while an empty text is returned as a value; each caller rejects that
    // with its own message.
    if (rows->isNull(0, 0)) return fail(fmt::format("{} is NULL", column));
    return std::string(rows->text(0, 0));
}

}  // namespace

// Expects an array as text: [{"given":["A","B"],"family":"C"}] gives "A B C". The text null reads
// as no names and fails just as [] does, while [{}] has an entry but fails for lack of a name.
Result<std::string> parseUserName(std::string_view nameJSON) {
    auto doc = parseJSONDocument(nameJSON);
    if (!doc) return fail(wrap("unmarshaling name JSON", doc.error()));
    auto names = readPersonNames(*doc, "name");
    if (!names) return fail(wrap("unmarshaling name JSON", names.error()));
    if (names->empty()) return fail("no names found in JSON");
    // The first entry, whatever its "use".
    std::string name = displayName(names->front());
    if (name.empty()) return fail("no given or family name found");
    return name;
}

// The FHIR lookups dereference the client without a check, so it must not be null when apiMode()
// is true.
PractitionerLookup::PractitionerLookup(PractitionerLookupSettings settings, MiddlewareDatabase middleware,
                                       std::shared_ptr<const http::HTTPClient> fhirClient, log::Logger logger)
    : settings_(std::move(settings)),
      middleware_(std::move(middleware)),
      fhirClient_(std::move(fhirClient)),
      logger_(std::move(logger)) {}

// The two sources are alternatives, not fallbacks: when the FHIR lookup fails, the database is not
// tried, and the other way round.
Result<std::string> PractitionerLookup::fetchNIP(const Context& ctx, const std::string& accessionNumber) const {
    if (apiMode()) return fetchNIPFromFHIR(ctx, accessionNumber);
    return fetchNIPFromDatabase(ctx, accessionNumber);
}

// Reads the same kind of staff code as fetchNIP but of another person: the performer of the
// diagnostic report, not the operator of the procedure.
Result<std::string> PractitionerLookup::fetchKdDokter(const Context& ctx, const std::string& accessionNumber) const {
    if (apiMode()) return fetchKdDokterFromFHIR(ctx, accessionNumber);
    return fetchKdDokterFromDatabase(ctx, accessionNumber);
}

// Follows the operator, as fetchNIP does, but returns the display name instead of the code.
Result<std::string> PractitionerLookup::fetchUserKonfirmasi(const Context& ctx,
                                                            const std::string& accessionNumber) const {
    if (apiMode()) return fetchUserKonfirmasiFromFHIR(ctx, accessionNumber);
    return fetchUserKonfirmasiFromDatabase(ctx, accessionNumber);
}

Result<std::string> PractitionerLookup::staffText(const Context& ctx, BatchAnswer answer, const std::string& sql,
                                                  const std::string& accessionNumber, std::string_view column) const {
    // The batch reads may be absent, and they may have no answer for this exam; in both cases the
    // query below runs. An answer they do give is returned without asking for the pool.
    if (middleware_.reads) {
        // The answer is a pointer to a member function of the batch reads; the outer parentheses
        // are needed because a call binds tighter than the .* operator.
        if (auto read = (*middleware_.reads.*answer)(accessionNumber)) return std::move(*read);
    }
    return singleText(ctx, middleware_.pool(), sql, accessionNumber, column);
}

Result<std::string> PractitionerLookup::fetchNIPFromDatabase(const Context& ctx,
                                                             const std::string& accessionNumber) const {
    // The batch answer and the query must stand for the same value, as staffText returns whichever
    // comes first. A change to one needs the matching change to the other.
    auto nip = staffText(ctx, &BatchReads::operatorCode, operatorQuery(middleware_.schema, "optional_1"),
                         accessionNumber, "optional_1");
    if (!nip) return fail(wrap("fetching NIP from database", nip.error()));
    // An empty code is stored as a value, not as NULL, so it gets past singleText and has to be
    // refused here.
    if (nip->empty()) return fail("NIP not found for operator practitioner");
    logger_.debug(logline::kNIPFoundInDatabase, "nip", *nip, "accession_number", accessionNumber);
    return nip;
}

Result<std::string> PractitionerLookup::fetchKdDokterFromDatabase(const Context& ctx,
                                                                  const std::string& accessionNumber) const {
    // Asks for the report performer's code in both forms, the batch answer and the query, where
    // the NIP lookup asks for the operator's.
    auto kdDokter = staffText(ctx, &BatchReads::performerCode, reportPerformerQuery(middleware_.schema),
                              accessionNumber, "optional_1");
    if (!kdDokter) return fail(wrap("fetching KdDokter from database", kdDokter.error()));
    if (kdDokter->empty()) return fail("KdDokter not found for performer practitioner");
    logger_.debug(logline::kKdDokterFoundInDatabase, "kd_dokter", *kdDokter, "accession_number", accessionNumber);
    return kdDokter;
}

Result<std::string> PractitionerLookup::fetchUserKonfirmasiFromDatabase(const Context& ctx,
                                                                        const std::string& accessionNumber) const {
    // The name column holds JSON rather than a plain name, so the text found still goes through
    // parseUserName.
    auto nameJSON =
        staffText(ctx, &BatchReads::operatorName, operatorQuery(middleware_.schema, "name"), accessionNumber, "name");
    if (!nameJSON) return fail(wrap("fetching user name from database", nameJSON.error()));
    if (nameJSON->empty()) return fail("user name not found for operator practitioner");
    auto userName = parseUserName(*nameJSON);
    if (!userName) return fail(wrap("parsing user name", userName.error()));
    logger_.debug(logline::kUserNameFoundInDatabase, "user_name", *userName, "accession_number", accessionNumber);
    return userName;
}

// Makes two requests, one after the other, because the practitioner's address is known only from
// the procedure's answer. A failure in the first ends the lookup.
Result<std::string> PractitionerLookup::fetchNIPFromFHIR(const Context& ctx, const std::string& accessionNumber) const {
    if (settings_.fhirURL.empty()) return fail("fhir_url not configured");
    const std::string base = fhirBase(settings_.fhirURL);

    auto reference = fetchOperatorReference(*fhirClient_, ctx, base, accessionNumber, logger_,
                                            {logline::kFHIRProcedureRequested, logline::kOperatorPractitionerFound});
    if (!reference) return fail(reference.error());
    auto practitioner =
        fetchPractitioner(*fhirClient_, ctx, base, *reference, logger_, logline::kFHIRPractitionerRequested);
    if (!practitioner) return fail(practitioner.error());
    std::string nip = staffCode(*practitioner);
    // Covers both a practitioner without the extension and one whose extension has no value.
    if (nip.empty()) return fail("NIP (optional-1 extension) not found in practitioner");
    logger_.debug(logline::kNIPFoundInFHIR, "nip", nip);
    return nip;
}

Result<std::string> PractitionerLookup::fetchKdDokterFromFHIR(const Context& ctx,
                                                              const std::string& accessionNumber) const {
    if (settings_.fhirURL.empty()) return fail("fhir_url not configured");
    const std::string base = fhirBase(settings_.fhirURL);

    // Starts from the diagnostic report instead of the procedure, so no function code is looked
    // at; the position in the array decides.
    const auto reportURL = examResourceURL(base, "diagnosticReport", accessionNumber);
    logFetching(logger_, logline::kFHIRDiagnosticReportRequested, reportURL);
    auto reportDoc = getJSON(*fhirClient_, ctx, reportURL, kDiagnosticReportRequest);
    if (!reportDoc) return fail(reportDoc.error());
    auto performers = readDiagnosticReport(*reportDoc);
    if (!performers) return fail(wrap(kDiagnosticReportRequest.notJSON, performers.error()));
    // Has to come before front(), which is undefined on an empty vector.
    if (performers->empty()) return fail("no performer found in diagnostic report");
    // Only the first performer counts.
    const std::string& reference = performers->front();
    // Without this check an empty reference would go on to referenceURL and fail as a request that
    // cannot be built, a less telling error.
    if (reference.empty()) return fail("performer reference is empty");
    logger_.debug(logline::kPerformerPractitionerFound, "reference", reference);

    // From here on the steps match the NIP lookup: fetch the practitioner, then take the staff
    // code from its extensions.
    auto practitioner =
        fetchPractitioner(*fhirClient_, ctx, base, reference, logger_, logline::kFHIRPractitionerRequested);
    if (!practitioner) return fail(practitioner.error());
    std::string kdDokter = staffCode(*practitioner);
    if (kdDokter.empty()) return fail("KdDokter (optional-1 extension) not found in practitioner");
    logger_.debug(logline::kKdDokterFoundInFHIR, "kd_dokter", kdDokter);
    return kdDokter;
}

Result<std::string> PractitionerLookup::fetchUserKonfirmasiFromFHIR(const Context& ctx,
                                                                    const std::string& accessionNumber) const {
    if (settings_.fhirURL.empty()) return fail("fhir_url not configured");
    const std::string base = fhirBase(settings_.fhirURL);

    // Makes the same requests as the NIP lookup, with log lines of its own.
    auto reference = fetchOperatorReference(*fhirClient_, ctx, base, accessionNumber, logger_,
                                            {logline::kFHIRProcedureRequestedForUser, logline::kOperatorFoundForUser});
    if (!reference) return fail(reference.error());
    auto practitioner =
        fetchPractitioner(*fhirClient_, ctx, base, *reference, logger_, logline::kFHIRPractitionerRequestedForUser);
    if (!practitioner) return fail(practitioner.error());
    if (practitioner->names.empty()) return fail("no name found in practitioner");
    // Uses the first name entry alone. If that one is empty the lookup fails below, even when a
    // later entry holds a name, which is also how parseUserName treats the database's names.
    std::string userName = displayName(practitioner->names.front());
    if (userName.empty()) return fail("no given or family name found in practitioner");
    logger_.debug(logline::kUserNameFoundInFHIR, "user_name", userName);
    return userName;
}

}  // namespace tavrin::custom
