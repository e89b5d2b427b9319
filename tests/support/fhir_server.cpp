/*
 * Starts a FHIR server under node as a child process on a free port, and talks to it over HTTP for
 * the tests. The constructor returns only once the child has logged that it listens, so the other
 * methods can send requests straight away. What the server holds is read through get(), while
 * requests() and writes() are drawn from the child's log. An unexpected status or a missing reply
 * becomes an exception, so it cannot pass for an empty result.
 */
#include "tests/support/fhir_server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/http_client.hpp"

namespace tavrin::testing {

using nlohmann::json;

namespace {

// The node binary: TEST_FHIR_NODE, else "node" on the PATH.
std::string nodeBinary() {
    // A variable that is set but empty counts as unset.
    if (const char* chosen = std::getenv("TEST_FHIR_NODE"); chosen != nullptr && *chosen != '\0') return chosen;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    // The first directory with an executable match wins, as in a shell. An empty entry gives plain
    // "node", which is looked up in the current directory.
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("no node binary on the PATH (set TEST_FHIR_NODE)");
}

// A server that loads the R4 definitions on a machine busy with builds may
// take a while; one that has not listened by then is broken.
constexpr auto kStartLimit = std::chrono::seconds(180);

std::runtime_error unexpected(const std::string& what, int status, const std::string& body) {
    return std::runtime_error(what + " answered " + std::to_string(status) + ": " + body);
}

}  // namespace

// Gives nullopt when the variable is unset or empty, so a caller can find out beforehand whether a
// server is configured; start() throws in that case.
std::optional<std::filesystem::path> testFHIRServer() {
    const char* server = std::getenv("TEST_FHIR_SERVER");
    if (server == nullptr || *server == '\0') return std::nullopt;
    return std::filesystem::path(server);
}

// Only a child that exits early leads to another attempt. Exceptions from start(), such as a
// missing node binary or the time limit, pass straight through.
FHIRServer::FHIRServer() {
    // A port found free may be taken before node binds it: try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start()) return;
    }
    // process_ is set here, since start() returns false only after it has created the child.
    throw std::runtime_error("the FHIR server did not start: " + process_->stderrText());
}

// Returns true once the child listens and false if it exits first; the rest throws. Each call
// picks a new port and replaces the previous child.
bool FHIRServer::start() {
    const auto server = testFHIRServer();
    if (!server) throw std::runtime_error("TEST_FHIR_SERVER is not set");
    port_ = freePort();
    process_ = std::make_unique<ChildProcess>(nodeBinary(), dir_.path(), std::map<std::string, std::string>{},
                                              std::vector<std::string>{server->string(), std::to_string(port_)});
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // This also paces the loop: a living child costs up to 50 ms here before its log is looked
        // at again.
        if (process_->waitExit(std::chrono::milliseconds(50))) return false;
        for (const auto& line : process_->logLines()) {
            if (line.contains("listening")) return true;
        }
    }
    throw std::runtime_error("the FHIR server did not listen within 180 s: " + process_->stderrText());
}

std::string FHIRServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fhir/"; }

// The target is relative to /fhir/, so "Patient/1" requests /fhir/Patient/1. Whatever the status,
// the body is returned and the caller judges it; status is left untouched when there is no reply.
std::string FHIRServer::get(const std::string& target, int& status) const {
    const auto reply = request(port_, "GET", "/fhir/" + target);
    if (!reply) throw std::runtime_error("the FHIR server did not answer GET " + target);
    status = reply->status;
    return reply->body;
}

std::optional<json> FHIRServer::read(const std::string& type, const std::string& id) const {
    int status = 0;
    const std::string body = get(type + "/" + id, status);
    // Only 404 means absent; other failures throw, so a broken server is not mistaken for a
    // missing resource.
    if (status == 404) return std::nullopt;
    if (status != 200) throw unexpected("GET " + type + "/" + id, status, body);
    return json::parse(body);
}

std::vector<json> FHIRServer::search(const std::string& query) const {
    int status = 0;
    const std::string body = get(query, status);
    if (status != 200) throw unexpected("GET " + query, status, body);
    std::vector<json> found;
    // A Bundle without "entry" is a search with no matches and gives an empty vector. An entry
    // without "resource" throws.
    for (const auto& entry : json::parse(body).value("entry", json::array())) found.push_back(entry.at("resource"));
    return found;
}

// An empty result means the resource is valid. A 400 carries an outcome whose issues are returned
// as text, and other statuses throw. A resource without a resourceType is posted to
// Resource/$validate.
std::vector<std::string> FHIRServer::validate(const json& resource) const {
    const std::string type = resource.value("resourceType", "Resource");
    const auto reply = request(port_, "POST", "/fhir/" + type + "/$validate",
                               {{"Content-Type", "application/fhir+json"}}, resource.dump());
    if (!reply) throw std::runtime_error("the FHIR server did not answer $validate");
    if (reply->status == 200) return {};
    if (reply->status != 400) throw unexpected("$validate", reply->status, reply->body);
    const json outcome = json::parse(reply->body);
    std::vector<std::string> issues;
    for (const auto& issue : outcome.at("issue")) {
        // Each expression is followed by a space, so "Patient.name" with the text "bad" becomes
        // "Patient.name bad"; without expressions the text stands alone.
        std::string where;
        for (const auto& expression : issue.value("expression", json::array())) {
            where += expression.get<std::string>() + " ";
        }
        issues.push_back(where + issue["details"].value("text", issue.value("diagnostics", "")));
    }
    return issues;
}

std::vector<FHIRRequestLine> FHIRServer::requests() const {
    std::vector<FHIRRequestLine> lines;
    for (const auto& line : process_->logLines()) {
        // The log also holds lines that are not about requests, such as the one start() waits for;
        // those have no "method".
        if (!line.contains("method")) continue;
        lines.push_back({line["method"], line["url"], line["status"]});
    }
    return lines;
}

std::vector<FHIRRequestLine> FHIRServer::writes() const {
    std::vector<FHIRRequestLine> found;
    for (auto& line : requests()) {
        // $validate is sent as a POST but asks only for a check, so it does not count as a write.
        // The url has to end with it: with a query string after it, the request would be listed.
        if (line.method == "GET" || line.method == "HEAD" || line.url.ends_with("/$validate")) continue;
        found.push_back(std::move(line));
    }
    return found;
}

}  // namespace tavrin::testing
