// The operator console's reads against a large middleware database: each is
// run RUNS times in a row on one connection (as the console runs them) and
// its median and 95th percentile are printed beside the target.
//
//   bench_console DATABASE_URL [RUNS]
//
// DATABASE_URL names a middleware database (db/middleware.sql applied) that
// bench/console has filled with a million work rows and journal entries.
// Exit status 1 when a read fails or a targeted read misses its target.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "admin/admin_database.hpp"
#include "admin/failed_rows.hpp"
#include "admin/overview.hpp"
#include "admin/row_detail.hpp"
#include "admin/search.hpp"
#include "admin/status_report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tavrin;

constexpr std::chrono::seconds kStuckAfter = 15min;

struct Timing {
    double medianMs = 0;
    double p95Ms = 0;
};

// Runs `read` `runs` times (after one unmeasured run that warms the caches);
// nullopt when a run fails.
std::optional<Timing> timeRead(int runs, const std::function<bool()>& read) {
    if (!read()) return std::nullopt;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!read()) return std::nullopt;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(ms);
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return Timing{at(0.5), at(0.95)};
}

// One line of the report; returns false when the read failed or missed its target.
bool report(const std::string& what, const std::optional<Timing>& t, std::optional<double> targetMs) {
    if (!t) {
        fmt::print("{:<46} FAILED\n", what);
        return false;
    }
    const bool met = !targetMs || t->medianMs <= *targetMs;
    fmt::print("{:<46} median {:7.2f} ms   p95 {:7.2f} ms   {}\n", what, t->medianMs, t->p95Ms,
               targetMs ? fmt::format("target <= {:.0f} ms: {}", *targetMs, met ? "met" : "MISSED") : "");
    return met;
}

template <class T>
bool succeeded(const Result<T>& r) {
    if (!r) std::fprintf(stderr, "bench_console: %s\n", r.error().message().c_str());
    return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_console DATABASE_URL [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    auto opened = admin::AdminDatabase::open({argv[1], "middleware"});
    if (!succeeded(opened)) return 1;
    admin::AdminDatabase& db = *opened;
    auto rows = db.exec(
        "SELECT (SELECT count(*) FROM middleware.examorder) + (SELECT count(*) FROM"
        " middleware.examreport) + (SELECT count(*) FROM middleware.examlocation),"
        " (SELECT count(*) FROM middleware.row_journal)");
    if (!succeeded(rows)) return 1;
    fmt::print("work rows {}, journal rows {}, {} runs each\n", rows->text(0, 0), rows->text(0, 1), runs);

    const auto failedPage = [&](admin::FailedFilter filter) {
        return [&db, filter] { return succeeded(admin::readFailedRows(db, filter)); };
    };
    admin::FailedFilter first, deep, reports, byError, byAccession;
    deep.offset = 950;
    reports.table = "examreport";
    byError.errorText = "409 conflict";
    byAccession.accession = "ACC-500000";
    bool ok = true;
    ok &= report("overview (status, last 24 h, newest failures)",
                 timeRead(runs, [&] { return succeeded(admin::readOverview(db, kStuckAfter)); }), 50);
    ok &= report("failed page 1 (50 rows, every table)", timeRead(runs, failedPage(first)), 50);
    report("  status alone", timeRead(runs, [&] { return succeeded(admin::readStatus(db, kStuckAfter)); }), {});
    report("  last 24 h alone", timeRead(runs, [&] { return succeeded(admin::readLastDay(db)); }), {});
    report("failed page 20 (offset 950)", timeRead(runs, failedPage(deep)), {});
    report("failed, examreport only", timeRead(runs, failedPage(reports)), {});
    report("failed, error text \"409 conflict\"", timeRead(runs, failedPage(byError)), {});
    report("failed, accession number", timeRead(runs, failedPage(byAccession)), {});
    report("search by accession number",
           timeRead(runs, [&] { return succeeded(admin::searchRows(db, "ACC-500000", 50, kStuckAfter)); }), {});
    report("search by patient id",
           timeRead(runs, [&] { return succeeded(admin::searchRows(db, "MRN-4242", 50, kStuckAfter)); }), {});
    report("row page", timeRead(runs, [&] { return succeeded(admin::readRow(db, "examorder", 500000, kStuckAfter)); }),
           {});
    return ok ? 0 : 1;
}
