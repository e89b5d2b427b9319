// The cost of the gateway's metrics on its request path: the exact updates one
// proxied request makes (the two clock reads around the upstream exchange,
// its latency observed, the answer counted by route, method and status), run
// from 2 threads as the gateway's I/O threads run them. Prints nanoseconds per
// request. Usage: bench_metrics [requests per thread]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "common/metrics/registry.hpp"
#include "standard/gateway/gateway_metrics.hpp"

int main(int argc, char** argv) {
    using namespace tavrin;
    using Clock = std::chrono::steady_clock;
    const long perThread = argc > 1 ? std::atol(argv[1]) : 20'000'000;
    constexpr int kThreads = 2;

    metrics::Registry registry;
    gateway::GatewayMetrics gatewayMetrics(registry);
    http::Request post;
    post.method = "POST";
    post.path = "/order";
    http::Request get;
    get.method = "GET";
    get.path = "/report";

    std::vector<double> cpuSeconds(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const auto threadCPU = [] {
                    timespec now{};
                    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
                    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
                };
                const double started = threadCPU();
                const http::Request& request = t == 0 ? post : get;
                const unsigned status = t == 0 ? 201 : 200;
                for (long i = 0; i < perThread; ++i) {
                    const auto sent = Clock::now();
                    gatewayMetrics.upstreamEnded(request, Clock::now() - sent, nullptr);
                    gatewayMetrics.answered(request, status);
                }
                cpuSeconds[static_cast<std::size_t>(t)] = threadCPU() - started;
            });
        }
    }
    double total = 0;
    for (double s : cpuSeconds) total += s;
    std::printf("metrics updates of one request: %.1f ns CPU (%d threads, %ld requests each)\n",
                total * 1e9 / static_cast<double>(perThread * kThreads), kThreads, perThread);
    return 0;
}
