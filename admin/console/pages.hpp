#pragma once

// The content of each console page, from what was read for it. Pure
// functions: no database, no request; everything from outside is escaped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/console/service_probe.hpp"
#include "admin/failed_rows.hpp"
#include "admin/overview.hpp"
#include "admin/requeue.hpp"
#include "admin/row_detail.hpp"
#include "admin/search.hpp"
#include "admin/stuck_rows.hpp"

namespace tavrin::admin {

// "examorder:12", the form value naming a row; and back.
std::string rowKey(std::string_view table, std::int64_t id);
std::optional<RowRef> parseRowKey(std::string_view key);

// The link to a row's page.
std::string rowHref(std::string_view table, std::int64_t id);

// Who looks at a page, for what it offers.
struct Viewer {
    bool mayRequeue = false;
    std::string csrfToken;
};

std::string signInContent(std::string_view csrfToken, std::string_view name, std::optional<std::string> problem);

std::string overviewContent(const Overview& overview, const std::vector<ServiceHealth>& services,
                            std::chrono::seconds stuckAfter);
// The last day as bars of delivered and failed rows per hour.
std::string chartSVG(const std::vector<HourCount>& hours);

// What the failed page's filter form holds, as typed.
struct FailedQuery {
    std::string table, since, until, accession, error;
    std::int64_t page = 1;
};
// What the failed page shows: the stuck rows (on its first page) and a page
// of failed rows.
struct FailedPage {
    std::vector<StuckRow> stuck;
    std::chrono::seconds stuckAfter{0};
    std::vector<FailedRow> failed;
    bool hasNextPage = false;
};
std::string failedContent(const FailedQuery& query, const FailedPage& found, const Viewer& viewer,
                          const std::optional<std::string>& problem);

std::string rowContent(const RowDetail& row, const Viewer& viewer);
std::string searchContent(std::string_view term, const std::vector<SearchHit>& hits, bool searched);

// The confirmation step (a dry run of the requeue) and the outcome.
std::string confirmContent(const RequeueOutcome& preview, const Viewer& viewer);
std::string outcomeContent(const RequeueOutcome& outcome);

// A page saying what went wrong, with a way back.
std::string problemContent(std::string_view heading, std::string_view text);

}  // namespace tavrin::admin
