#pragma once

// Runs a built program as a black box: in a folder of its own, with the
// environment the test gives it (nothing inherited), its standard output and
// error captured to files. The process is killed when the value goes away.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::testing {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::filesystem::path& workingDir,
                 const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status once the process has ended, waiting up to `timeout`;
    // nullopt while it still runs. A process ended by a signal gives 128 + the
    // signal number.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    void kill();
    // Sends `sig` to the process while it runs.
    void signal(int sig);

    std::string stdoutText() const;
    std::string stderrText() const;

    // Standard output as JSON lines; a line that is not JSON fails the test.
    std::vector<nlohmann::ordered_json> logLines() const;

    // Waits until a log line satisfies `match`; returns it.
    std::optional<nlohmann::ordered_json> waitForLine(
        const std::function<bool(const nlohmann::ordered_json&)>& match,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::optional<nlohmann::ordered_json> waitForMessage(
        const std::string& msg, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stdout_;
    std::filesystem::path stderr_;
};

// The member names of a log line, in the order they were written.
std::vector<std::string> keysOf(const nlohmann::ordered_json& line);

// The lines of a JSON-lines text; a line that is not JSON fails the test.
std::vector<nlohmann::ordered_json> parseLogLines(const std::string& text);

}  // namespace tavrin::testing
