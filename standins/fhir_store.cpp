/*
 * Answers FHIR requests from memory. The path, less its prefix, splits into a type and an id, and
 * these with the method choose between listing, patient search, read and write. Both a PUT request
 * and put() end in store(), which expects the mutex to be held and keeps the resources and the
 * patient index in step. The search relies on that when it goes from an identifier value to ids
 * and on to resources.
 */
#include "standins/fhir_store.hpp"

#include "common/http/url.hpp"

namespace tavrin::standins {

using nlohmann::json;

namespace {

http::Response outcome(unsigned status, std::string_view text) {
    const json body = {
        {"resourceType", "OperationOutcome"},
        {"issue", json::array({{{"severity", "error"}, {"code", "processing"}, {"diagnostics", text}}})}};
    return http::Response{status, "application/fhir+json", body.dump(), {}};
}

http::Response resource(unsigned status, const json& body) {
    return http::Response{status, "application/fhir+json", body.dump(), {}};
}

}  // namespace

http::Response FHIRStore::handle(const http::Request& request, std::string_view prefix) {
    std::string_view path = request.path;
    if (!path.starts_with(prefix)) return outcome(404, "unknown path");
    path.remove_prefix(prefix.size());
    // contents() locks mu_ itself and std::mutex is not recursive, so this answer has to come
    // before the lock below.
    if (path.empty() && request.method == "GET") return http::Response::json(200, contents().dump(2));

    // "Patient/7" gives type "Patient" and id "7". Without a slash, or with nothing after it, the
    // id is empty. Only the id is percent-decoded.
    const auto slash = path.find('/');
    const std::string type(path.substr(0, slash));
    const std::string id = slash == std::string_view::npos ? "" : http::percentDecode(path.substr(slash + 1), false);

    std::lock_guard lock(mu_);
    if (request.method == "GET" && id.empty() && type == "Patient") {
        const auto wanted = http::firstQueryValue(http::parseQuery(request.query), "identifier").value_or("");
        json bundle = {{"resourceType", "Bundle"}, {"type", "searchset"}, {"total", 0}};
        if (const auto found = patientsByIdentifier_.find(wanted); found != patientsByIdentifier_.end()) {
            for (const std::string& patient : found->second) {
                // at() finds its key because store() writes the index and the resource under one
                // lock. With no match the bundle has total 0 and no "entry" at all.
                bundle["entry"].push_back({{"resource", resources_.at({"Patient", patient})}});
            }
            bundle["total"] = found->second.size();
        }
        return resource(200, bundle);
    }
    if (id.empty()) return outcome(400, "a resource id is needed");
    if (request.method == "GET") {
        const auto it = resources_.find({type, id});
        if (it == resources_.end()) return outcome(404, "Resource " + type + "/" + id + " is not known");
        return resource(200, it->second);
    }
    if (request.method == "PUT") {
        // The last argument turns exceptions off: malformed text comes back as a discarded value,
        // which the next line refuses.
        json body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return outcome(400, "the body is not a JSON resource");
        // Asked before store(), after which the key would exist either way.
        const bool created = resources_.find({type, id}) == resources_.end();
        store(type, id, body);
        return resource(created ? 201 : 200, body);
    }
    return outcome(405, "method not supported");
}

void FHIRStore::put(const std::string& type, const std::string& id, json resource) {
    std::lock_guard lock(mu_);
    store(type, id, std::move(resource));
}

void FHIRStore::store(const std::string& type, const std::string& id, json resource) {
    // Patients are found by identifier value; the index follows every write.
    const auto identifierValues = [](const json& patient) {
        std::set<std::string> values;
        for (const auto& identifier : patient.value("identifier", json::array())) {
            if (identifier.is_object() && identifier.contains("value") && identifier["value"].is_string()) {
                values.insert(identifier["value"].get<std::string>());
            }
        }
        return values;
    };
    // The old identifiers leave the index before the new ones enter. If Patient 7 changes from
    // value A to B, a search for A no longer finds it, and a value present in both versions is
    // erased and then inserted again.
    if (type == "Patient") {
        if (const auto old = resources_.find({type, id}); old != resources_.end()) {
            for (const auto& value : identifierValues(old->second)) patientsByIdentifier_[value].erase(id);
        }
        for (const auto& value : identifierValues(resource)) patientsByIdentifier_[value].insert(id);
    }
    // The move comes last, since the indexing above still reads the resource.
    resources_[{type, id}] = std::move(resource);
}

std::optional<json> FHIRStore::get(const std::string& type, const std::string& id) const {
    std::lock_guard lock(mu_);
    const auto it = resources_.find({type, id});
    if (it == resources_.end()) return std::nullopt;
    return it->second;
}

json FHIRStore::contents() const {
    std::lock_guard lock(mu_);
    json out = json::object();
    for (const auto& [key, stored] : resources_) out[key.first + "/" + key.second] = stored;
    return out;
}

}  // namespace tavrin::standins
