/*
 * Asks configured services over HTTP how they are and condenses the answers into rows for display.
 * Each service is asked for /ready first; if any HTTP answer comes back, /metrics follows and its
 * text goes through keyCounts. That function looks up a fixed list of metric families, summing the
 * matching samples line by line and formatting the totals. Nothing is kept between calls, and a
 * failed request ends up in the result instead of stopping the round.
 */
#include "admin/console/service_probe.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/http/client.hpp"

namespace tavrin::admin {

namespace {

// The sum of every sample of `family` whose labels contain `labelPart`
// (empty: every sample); nullopt when the family has no such sample.
std::optional<double> sampleSum(std::string_view exposition, std::string_view family, std::string_view labelPart) {
    // Stays unset until a sample matches, so a counter standing at 0 is told apart from one that
    // is absent.
    std::optional<double> sum;
    while (!exposition.empty()) {
        const auto eol = exposition.find('\n');
        std::string_view line = exposition.substr(0, eol);
        exposition = eol == std::string_view::npos ? std::string_view() : exposition.substr(eol + 1);
        if (!line.starts_with(family)) continue;
        const std::string_view rest = line.substr(family.size());
        // The name must end here, at a space or an opening brace; otherwise a longer name that
        // merely begins with the family would be added in.
        if (rest.empty() || (rest.front() != ' ' && rest.front() != '{')) continue;
        if (!labelPart.empty() && rest.find(labelPart) == std::string_view::npos) continue;
        // Label values may hold spaces themselves, so the number is looked for after the last one.
        const auto space = rest.rfind(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view number = rest.substr(space + 1);
        double value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec != std::errc()) continue;
        sum = sum.value_or(0) + value;
    }
    return sum;
}

std::string wholeNumber(double value) { return fmt::format("{:.0f}", value); }

http::ClientRequest getRequest(std::string url) {
    http::ClientRequest request;
    request.url = std::move(url);
    return request;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> keyCounts(std::string_view exposition) {
    struct Count {
        const char* label;
        const char* family;
        const char* labelPart;
    };
    // The closing quote in a label part matters: without it, result="1 would also match
    // result="10".
    static constexpr Count kCounts[] = {
        {"delivered since start", "tavrinmiddle_dispatcher_rows_processed_total", "result=\"1\""},
        {"failed since start", "tavrinmiddle_dispatcher_rows_processed_total", "result=\"2\""},
        {"synced since start", "tavrinmiddle_sync_rows_processed_total", "result=\"1\""},
        {"sync failures since start", "tavrinmiddle_sync_rows_processed_total", "result=\"2\""},
        {"HIS API requests", "tavrinmiddle_http_requests_total", ""},
        {"PostgREST failures", "tavrinmiddle_upstream_failures_total", ""},
        {"database reconnects", "tavrinmiddle_database_reconnects_total", ""},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const Count& c : kCounts) {
        // A family the service does not expose gives no row, so one table can serve services with
        // different metrics.
        if (auto sum = sampleSum(exposition, c.family, c.labelPart)) out.emplace_back(c.label, wholeNumber(*sum));
    }
    if (auto memory = sampleSum(exposition, "process_resident_memory_bytes", "")) {
        out.emplace_back("memory", fmt::format("{:.0f} MB", *memory / (1024 * 1024)));
    }
    if (auto started = sampleSum(exposition, "process_start_time_seconds", "")) {
        // The metric is a Unix time in seconds, hence the wall clock. Both parts are floored
        // because the format would round: 7190 seconds gives 1 h 59 min, where rounding the hours
        // would show 2.
        const double up = static_cast<double>(std::time(nullptr)) - *started;
        out.emplace_back(
            "up for", fmt::format("{:.0f} h {:.0f} min", std::floor(up / 3600), std::floor(std::fmod(up, 3600) / 60)));
    }
    return out;
}

std::vector<ServiceHealth> probeServices(const std::vector<ServiceEndpoint>& services) {
    std::vector<ServiceHealth> out;
    if (services.empty()) return out;
    // Services are asked in turn, so these limits keep one that hangs from holding up the rest for
    // long.
    const http::HTTPClient client(
        http::ClientOptions{.timeout = std::chrono::seconds(2), .connectTimeout = std::chrono::seconds(1)});
    for (const auto& service : services) {
        ServiceHealth health;
        health.name = service.name;
        health.baseURL = service.baseURL;
        auto ready = client.perform(getRequest(service.baseURL + "/ready"));
        if (!ready) {
            health.problem = ready.error().error.message();
        } else {
            health.reachable = true;
            // A 503, say, leaves the service reachable but not ready.
            health.ready = ready->status == 200;
            if (!health.ready) health.problem = "/ready answered " + ready->statusText();
            // Asked even when /ready did not answer 200; a failure here only leaves the counts
            // empty.
            if (auto metrics = client.perform(getRequest(service.baseURL + "/metrics"));
                metrics && metrics->status == 200) {
                health.counts = keyCounts(metrics->body);
            }
        }
        out.push_back(std::move(health));
    }
    return out;
}

}  // namespace tavrin::admin
