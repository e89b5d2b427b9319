// Cost of one structured log line: a request-sized line (message, a bound
// attribute, then text, integer, duration, a JSON object of headers and a
// 300-byte body) logged N times on one or more threads, first to a sink that
// writes each line to /dev/null, then to one that drops it (the cost of
// building the line alone).
//
//   bench_logger [LINES] [THREADS]      (defaults: 1000000 lines, 1 thread)
//
// Prints the line length and the wall-clock nanoseconds per line of each run.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "standard/log_lines.hpp"

namespace {

class MeasuringSink final : public tavrin::log::Sink {
public:
    explicit MeasuringSink(bool toDevNull) : fd_(toDevNull ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1) {}
    ~MeasuringSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(std::string_view line) override {
        lastSize_.store(line.size(), std::memory_order_relaxed);
        if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
    }
    std::size_t lastSize() const { return lastSize_.load(std::memory_order_relaxed); }

private:
    int fd_;
    std::atomic<std::size_t> lastSize_{0};
};

struct Sample {
    nlohmann::json headers = {{"Accept", "application/json"},
                              {"Authorization", "Bearer ***"},
                              {"Content-Type", "application/json"},
                              {"Prefer", "return=representation"},
                              {"User-Agent", "tavrinmiddle/1.0"}};
    std::string url = "http://127.0.0.1:3000/exam_order?accession_number=eq.ACC-000123&apikey=***";
    std::string body = [] {
        std::string b(300, 'b');
        b.replace(0, 24, R"({"accession":"ACC-1","t")");
        return b;
    }();
};

void run(const char* label, bool toDevNull, long perThread, int threads, const Sample& sample) {
    using namespace tavrin;
    auto sink = std::make_shared<MeasuringSink>(toDevNull);
    const log::Logger logger = log::Logger(sink, log::Level::Info).with("service", "gateway");
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (long i = 0; i < perThread; ++i) {
                    logger.info(tavrin::logline::kUpstreamRequestStarting, "method", "POST", "url", sample.url,
                                "statusCode", 201, "elapsed", std::chrono::microseconds(1234 + i % 100), "headers",
                                sample.headers, "body", sample.body);
                }
            });
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double lines = static_cast<double>(perThread) * threads;
    const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    std::printf("%-10s %ld lines of %zu bytes on %d thread(s): %.1f ns/line\n", label, static_cast<long>(lines),
                sink->lastSize(), threads, ns / lines);
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    if (lines <= 0 || threads <= 0) {
        std::fprintf(stderr, "usage: bench_logger [LINES] [THREADS]\n");
        return 2;
    }
    const Sample sample;
    run("/dev/null", true, lines / threads, threads, sample);
    run("dropped", false, lines / threads, threads, sample);
}
