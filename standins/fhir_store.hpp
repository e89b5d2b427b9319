#pragma once

// An in-memory FHIR R4 server subset for development and tests: PUT creates
// or replaces a resource under the client's id, GET by id answers it (404 when
// absent), GET Patient?identifier=X answers a searchset Bundle of the Patients
// carrying identifier value X, and GET on the base lists what it holds.
// Resource types are taken as they appear in the path, so "procedure/",
// "diagnosticReport/" and "Practitioner/" work like any other.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/http/message.hpp"

namespace tavrin::standins {

class FHIRStore {
public:
    // Answers a request whose path starts with `prefix` (e.g. "/fhir/").
    http::Response handle(const http::Request& request, std::string_view prefix);

    void put(const std::string& type, const std::string& id, nlohmann::json resource);
    std::optional<nlohmann::json> get(const std::string& type, const std::string& id) const;
    // {"<type>/<id>": resource, ...}
    nlohmann::json contents() const;

private:
    void store(const std::string& type, const std::string& id, nlohmann::json resource);

    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, nlohmann::json> resources_;
    // Patient ids by identifier value, in id order.
    std::map<std::string, std::set<std::string>> patientsByIdentifier_;
};

}  // namespace tavrin::standins
