#pragma once

// A real FHIR R4 server for tests: tests/peers/fhir-server (a published FHIR
// router and in-memory repository under node), started on a free loopback
// port. It refuses every write that R4 forbids with 400 and an
// OperationOutcome, and prints one line per request it answered.
//
// Its identifier search ignores letter case and the identifier system
// (Patient?identifier=rm-7a finds RM-7A), as some production servers do, so
// every test against it runs in that mode.
//
// scripts/test installs it and exports TEST_FHIR_SERVER (its server.js, with
// node_modules beside it); TEST_FHIR_NODE names the node binary when "node"
// on the PATH is not the one to use. Without TEST_FHIR_SERVER such tests are
// skipped, except under CI=true, where that is a failure.
//
// Starting it loads the R4 definitions (seconds): share one server among the
// tests of a suite, each test with ids of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/pg_database.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

// The server.js named by TEST_FHIR_SERVER, or nullopt.
std::optional<std::filesystem::path> testFHIRServer();

#define TAVRIN_REQUIRE_FHIR_SERVER()                                                       \
    do {                                                                                   \
        if (!::tavrin::testing::testFHIRServer()) {                                        \
            if (::tavrin::testing::runningInCI()) FAIL() << "TEST_FHIR_SERVER is not set"; \
            GTEST_SKIP() << "TEST_FHIR_SERVER is not set (run scripts/test)";              \
        }                                                                                  \
    } while (false)

// One request as the server printed it: the method, the target exactly as
// received (percent-encoding included) and the status it answered.
struct FHIRRequestLine {
    std::string method;
    std::string url;
    int status = 0;
};

class FHIRServer {
public:
    // Starts the server and waits until it listens; throws when it does not
    // come up (the message carries its standard error).
    FHIRServer();
    FHIRServer(const FHIRServer&) = delete;
    FHIRServer& operator=(const FHIRServer&) = delete;

    // "http://127.0.0.1:<port>/fhir/"
    std::string baseURL() const;
    unsigned short port() const { return port_; }

    // GET <Type>/<id>: the resource, or nullopt on 404; throws on any other
    // answer.
    std::optional<nlohmann::json> read(const std::string& type, const std::string& id) const;
    // GET of `query` ("Patient?identifier=X", escaped by the caller): the
    // resources of the searchset Bundle's entries, in order.
    std::vector<nlohmann::json> search(const std::string& query) const;
    // POST <Type>/$validate: the texts of the issues the server found, each
    // prefixed by where it found it; empty when the resource is valid R4.
    std::vector<std::string> validate(const nlohmann::json& resource) const;

    // Every request the server answered so far, in order (the reads, searches
    // and validations of this helper included).
    std::vector<FHIRRequestLine> requests() const;
    // The PUT, POST, PATCH and DELETE requests among them ($validate left out).
    std::vector<FHIRRequestLine> writes() const;

private:
    bool start();
    std::string get(const std::string& target, int& status) const;

    TempDir dir_;
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavrin::testing
