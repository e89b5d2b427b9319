/*
 * Prepares the environment and folder of a service and starts it there through ChildProcess.
 */
#include "tests/support/programs.hpp"

namespace tavrin::testing {

std::map<std::string, std::string> standardEnv(unsigned short apiPort, const std::string& postgrestURL) {
    return {
        {"POSTGREST_URL", postgrestURL},
        {"POSTGREST_ANONKEY", kTestAnonKey},
        {"X_ID", kTestXID},
        {"X_KEY", kTestXKey},
        {"API_PORT", std::to_string(apiPort)},
        {"HEALTH_SERVER_PORT", std::to_string(apiPort)},
        {"DB_HOST", "postgresql://127.0.0.1:1/middleware?connect_timeout=1"},
        {"FHIR_URL", "http://127.0.0.1:1/fhir/"},
        {"DCM4CHEE_PATIENTS_URL", "http://127.0.0.1:1/pacs/patients"},
    };
}

RunningProgram::RunningProgram(const std::string& binary, const std::map<std::string, std::string>& env,
                               const std::string& configEnv) {
    // Written before the start, so the program finds it in its working folder. As dir is declared
    // before process, the process is killed before its folder is removed.
    dir.write("config.env", configEnv);
    process = std::make_unique<ChildProcess>(binary, dir.path(), env);
}

}  // namespace tavrin::testing
