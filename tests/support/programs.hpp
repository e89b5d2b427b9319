#pragma once

// The built services, started for black-box tests in a folder of their own.

#include <map>
#include <memory>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

inline constexpr const char* kTestXID = "his-client";
inline constexpr const char* kTestXKey = "his-secret-key";
inline constexpr const char* kTestAnonKey = "anon-secret-key";

// A complete tavrinmiddle environment: the HIS API on `apiPort` (health
// integrated), PostgREST at `postgrestURL`, a database and peers that point at
// nothing.
std::map<std::string, std::string> standardEnv(unsigned short apiPort,
                                               const std::string& postgrestURL = "mock://postgrest/");

// A program started in a fresh folder with `configEnv` as its config.env.
struct RunningProgram {
    RunningProgram(const std::string& binary, const std::map<std::string, std::string>& env,
                   const std::string& configEnv = "");
    TempDir dir;
    std::unique_ptr<ChildProcess> process;
};

}  // namespace tavrin::testing
