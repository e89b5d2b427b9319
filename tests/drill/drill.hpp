#pragma once

// What the drills share: their settings (counts that a longer soak raises by
// hand), the services started as black boxes, and small readers of the work
// tables and of the services' log lines.
//
//   DRILL_ORDERS=20000 DRILL_RESTARTS=10 build/bin/drill_tests --gtest_filter='DispatcherDrill.*'

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/fhir_server.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/programs.hpp"

namespace tavrin::drill {

// The drill setting `name` (a positive integer) or `fallback`.
inline int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    const int n = std::atoi(value);
    return n > 0 ? n : fallback;
}

// A figure for the drill's report (docs/reliability.md quotes them).
inline void report(const std::string& drill, const std::string& what, const std::string& value) {
    std::printf("[drill] %s: %s = %s\n", drill.c_str(), what.c_str(), value.c_str());
    std::fflush(stdout);
}

// The first value of a query on `db`, as text ("NULL" for none).
inline std::string scalar(const testing::TestDatabase& db, const std::string& sql) {
    return db.sql(sql).value_or("NULL");
}
inline long number(const testing::TestDatabase& db, const std::string& sql) { return std::stol(scalar(db, sql)); }

// The port of a postgresql:// address.
inline unsigned short portOf(const std::string& url) {
    const auto at = url.find("127.0.0.1:") + 10;
    return static_cast<unsigned short>(std::stoi(url.substr(at, url.find('/', at) - at)));
}

// One running service: its log lines, counted by message. With DRILL_LOGS
// set to a folder, its log is kept there when the drill ends (for a soak run
// by hand).
struct Service {
    Service(const std::string& binary, const std::map<std::string, std::string>& env)
        : program(std::make_unique<testing::RunningProgram>(binary, env)) {}
    ~Service() {
        const char* keep = std::getenv("DRILL_LOGS");
        if (keep == nullptr || *keep == '\0') return;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name =
            std::string(test ? test->name() : "drill") + "-" + std::to_string(program->process->pid()) + ".log";
        std::ofstream(std::filesystem::path(keep) / name) << program->process->stdoutText();
    }

    testing::ChildProcess& process() const { return *program->process; }
    bool running() { return !process().waitExit(std::chrono::milliseconds(0)).has_value(); }

    std::vector<nlohmann::ordered_json> lines() const { return process().logLines(); }
    long count(const std::string& msg) const {
        long n = 0;
        for (const auto& line : lines()) n += line.value("msg", "") == msg;
        return n;
    }

    std::unique_ptr<testing::RunningProgram> program;
};

// How often a peer was sent each thing: how many things, and how many
// sendings beyond the first of each.
struct Sendings {
    std::size_t things = 0;
    int again = 0;

    void count(const std::map<std::string, int>& perThing) {
        things = perThing.size();
        for (const auto& [thing, times] : perThing) again += times - 1;
    }
};

// ServiceRequests the FHIR server was sent, by resource.
inline Sendings serviceRequestWrites(const testing::FakeFHIR& fhir) {
    std::map<std::string, int> writes;
    for (const auto& request : fhir.requests()) {
        if (request.method == "PUT" && request.path.starts_with("/fhir/ServiceRequest/")) ++writes[request.path];
    }
    Sendings sendings;
    sendings.count(writes);
    return sendings;
}

inline Sendings serviceRequestWrites(const testing::FHIRServer& fhir) {
    std::map<std::string, int> writes;
    for (const auto& line : fhir.writes()) {
        if (line.method == "PUT" && line.url.starts_with("/fhir/ServiceRequest/")) ++writes[line.url];
    }
    Sendings sendings;
    sendings.count(writes);
    return sendings;
}

// Reports the verification service was asked about, by accession number.
inline Sendings verifications(const testing::FakeUpstream& verifier) {
    std::map<std::string, int> asked;
    for (const auto& request : verifier.requests()) {
        ++asked[nlohmann::json::parse(request.body).value("accession_number", "")];
    }
    Sendings sendings;
    sendings.count(asked);
    return sendings;
}

inline std::string seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace tavrin::drill
