/*
 * Reads figures about the running process from /proc, getrusage and getrlimit and hands a reader
 * for each to a registry, which calls it on every scrape. The start time is the exception: it is
 * read once at registration and the callback returns the kept value. A reader that cannot get its
 * figure gives no value instead of a zero, and the registry then leaves that metric out of the
 * scrape.
 */
#include "common/metrics/process_metrics.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::metrics {

namespace {

// Reads the numbers of statm in order, counting from 0, and keeps the one at `field`: 0 is the
// total size, 1 the resident size. The file counts in pages but the result is in bytes, so 2500
// pages of 4096 bytes give 10240000.
std::optional<double> statmPages(int field) {
    std::ifstream in("/proc/self/statm");
    double value = 0;
    for (int i = 0; i <= field; ++i) {
        if (!(in >> value)) return std::nullopt;
    }
    return value * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> openFds() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return std::nullopt;
    double count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        ++count;
    }
    // The directory listing holds a descriptor of its own while it reads.
    return count > 0 ? count - 1 : 0;
}

std::optional<double> maxFds() {
    rlimit limit{};
    // The soft limit is the one in force. Without a limit there is no number to show, so that case
    // counts as no value.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<double>(limit.rlim_cur);
}

std::optional<double> cpuSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Boot time (/proc/stat "btime") plus the process's start in clock ticks
// after boot (field 22 of /proc/self/stat). Read once: it never changes.
std::optional<double> readStartTime() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name (field 2) may hold spaces; the fields after it start
    // past its closing parenthesis, at field 3.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The first word read is field 3, so after twenty reads `field` holds field 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    const double ticks = std::stod(field);

    std::ifstream procStat("/proc/stat");
    std::string key;
    double bootTime = 0;
    while (procStat >> key) {
        if (key == "btime") {
            if (!(procStat >> bootTime)) return std::nullopt;
            // With a btime of 1700000000 and 12345 ticks at 100 a second, the start is
            // 1700000123.45.
            return bootTime + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
        // Skips the rest of the line, so that the next key read is again the first word of a line.
        procStat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

}  // namespace

void registerProcessMetrics(Registry& registry) {
    registry.callback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::Counter,
                      cpuSeconds);
    registry.callback("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
                      [] { return statmPages(1); });
    registry.callback("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge,
                      [] { return statmPages(0); });
    registry.callback("process_open_fds", "Number of open file descriptors.", Type::Gauge, openFds);
    registry.callback("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, maxFds);
    const std::optional<double> started = readStartTime();
    registry.callback("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                      Type::Gauge, [started] { return started; });
}

}  // namespace tavrin::metrics
