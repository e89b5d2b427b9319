/*
 * Forks and executes a program with its output going to two temporary files, then learns about it
 * by polling: waitpid for its end, a fresh read of the stdout file for its log lines. The reaped
 * status is kept in status_, which waitExit sets and which kill and signal check before they send
 * anything. The log waits end on a match or at their deadline, whether or not the process still
 * runs.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

namespace {

int openOutput(const std::filesystem::path& path) {
    // O_CLOEXEC drops these descriptors at execve; the copies dup2 makes in the child lack the
    // flag and stay open as its output and error.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::filesystem::path& workingDir,
                           const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
    static int counter = 0;
    // Process id plus counter keeps children apart: the second child of process 4711 writes to
    // tavrin-child-4711-2.out and .err.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    stdout_ = std::filesystem::temp_directory_path() / ("tavrin-child-" + tag + ".out");
    stderr_ = std::filesystem::temp_directory_path() / ("tavrin-child-" + tag + ".err");

    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // Holds pointers into envStrings, so that vector must be complete first: growing it later
    // could move the strings. execve needs the closing null.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const int out = openOutput(stdout_);
    const int err = openOutput(stderr_);
    if (out < 0 || err < 0) throw std::runtime_error("cannot open output files");

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // The child leaves by _exit, so the test's own exit handlers and buffered output do not
        // run twice. Status 126 means the folder could not be entered, 127 that execve failed. A
        // relative program path is resolved from workingDir, since chdir comes first.
        if (::chdir(workingDir.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
}

ChildProcess::~ChildProcess() {
    kill();
    std::error_code ignored;
    std::filesystem::remove(stdout_, ignored);
    std::filesystem::remove(stderr_, ignored);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        // Checked after waitpid, so a zero timeout still polls once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::kill() {
    // Once reaped, the process id may belong to another process, so nothing is sent to it any
    // more.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so it does not linger as a zombie.
    waitExit(std::chrono::seconds(5));
}

void ChildProcess::signal(int sig) {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, sig);
}

std::string ChildProcess::stdoutText() const { return readFile(stdout_); }
std::string ChildProcess::stderrText() const { return readFile(stderr_); }

std::vector<std::string> keysOf(const nlohmann::ordered_json& line) {
    std::vector<std::string> keys;
    for (const auto& item : line.items()) keys.push_back(item.key());
    return keys;
}

std::vector<nlohmann::ordered_json> parseLogLines(const std::string& text) {
    std::vector<nlohmann::ordered_json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions off, bad input gives a discarded value: the failure is recorded, the
        // line left out and the rest still parsed. An empty line counts as bad.
        auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

std::vector<nlohmann::ordered_json> ChildProcess::logLines() const {
    std::string text = stdoutText();
    // A line still being written has no line feed yet.
    if (const auto last = text.rfind('\n'); last != std::string::npos)
        text.resize(last + 1);
    else
        text.clear();
    return parseLogLines(text);
}

std::optional<nlohmann::ordered_json> ChildProcess::waitForLine(
    const std::function<bool(const nlohmann::ordered_json&)>& match, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Rereads the whole output each round, so a line written before the call matches too, and
        // the earliest match wins.
        for (const auto& line : logLines()) {
            if (match(line)) return line;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<nlohmann::ordered_json> ChildProcess::waitForMessage(const std::string& msg,
                                                                   std::chrono::milliseconds timeout) const {
    return waitForLine([&](const nlohmann::ordered_json& line) { return line.value("msg", "") == msg; }, timeout);
}

}  // namespace tavrin::testing
