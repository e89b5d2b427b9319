/*
 * Turns query results the caller already has into the markup inside the console's pages; nothing
 * here reads the database or changes a row. Small helpers return finished pieces of markup, which
 * the content functions join without escaping them again. Rows travel between pages as "table:id"
 * keys: the lists and the row page post them to /requeue, confirmContent shows the preview and
 * posts them once more with confirm=yes, and outcomeContent reports the result. The forms that
 * post carry the CSRF token as a hidden field.
 */
#include "admin/console/pages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "admin/command_line.hpp"
#include "admin/console/html.hpp"
#include "common/config/env.hpp"

namespace tavrin::admin {

// The form parseRowKey reads back, such as "examorder:42". It serves as the value of the posted
// row fields and as the data-row attribute, so a change here must be matched in parseRowKey.
std::string rowKey(std::string_view table, std::int64_t id) { return fmt::format("{}:{}", table, id); }

// Keys come back from the browser, so nothing in them is taken for granted: the table must be one
// of kWorkTables and the id a number above zero. A key without a colon, with another table or with
// id 0 gives nullopt.
std::optional<RowRef> parseRowKey(std::string_view key) {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view table = key.substr(0, colon);
    if (std::ranges::find(kWorkTables, table) == std::end(kWorkTables)) return std::nullopt;
    const auto id = parseInteger(key.substr(colon + 1));
    if (!id || *id <= 0) return std::nullopt;
    return RowRef{std::string(table), *id};
}

// The separator is already written as a character reference, so the result belongs in an HTML
// attribute and must not be escaped again. The table is put in as it stands and has to be a plain
// table name.
std::string rowHref(std::string_view table, std::int64_t id) {
    return fmt::format("/row?table={}&amp;id={}", table, id);
}

namespace {

// The state is both the label and part of the class name: "failed" gets the class state-failed. A
// state with a space in it would fall apart into two classes.
std::string stateBadge(std::string_view state) {
    return fmt::format(R"(<span class="state state-{0}">{0}</span>)", escapeHTML(state));
}

// For the forms a signed-in viewer posts. The sign-in form writes its own field, since there is no
// Viewer yet at that point.
std::string hiddenCSRF(const Viewer& viewer) {
    return fmt::format(R"(<input type="hidden" name="csrf" value="{}">)", escapeHTML(viewer.csrfToken));
}

std::string rowLink(std::string_view table, std::int64_t id) {
    return fmt::format(R"(<a class="row-link" href="{}">{} {}</a>)", rowHref(table, id), escapeHTML(table), id);
}

// --- overview -------------------------------------------------------------

std::string countsRow(std::string_view key, std::string_view label, const RowCounts& c) {
    // Whole minutes, rounded down: 119 seconds show as 1 min and 59 seconds as 0 min. The dash
    // means there is no waiting time to show, which differs from 0 min.
    const auto oldest = c.oldestWaitingSeconds ? fmt::format("{} min", *c.oldestWaitingSeconds / 60) : "—";
    // The extra classes begin with a space because they are appended to "num", giving "num warn"
    // or "num bad" when the count is above zero. Key and label go in unescaped, so the caller
    // passes constants or escaped text.
    return fmt::format(
        R"(<tr data-table="{}"><th scope="row">{}</th><td class="num">{}</td><td class="num">{}</td>)"
        R"(<td class="num{}">{}</td><td class="num{}">{}</td><td class="num">{}</td><td class="num">{}</td></tr>)",
        key, label, c.waiting, c.claimed, c.stuck > 0 ? " warn" : "", c.stuck, c.failedToday > 0 ? " bad" : "",
        c.failedToday, c.doneToday, oldest);
}

// Exam orders take two lines, one for each issuer code, while other tables take one line with
// their totals. The lines follow the order of overview.tables.
std::string countsTable(const Overview& overview, std::chrono::seconds stuckAfter) {
    std::string rows;
    for (const auto& table : overview.tables) {
        if (table.table == "examorder") {
            // An issuer without an entry in the map gets a default RowCounts, so both exam order
            // lines appear even when one side has no rows.
            const auto issuer = [&](const char* which) {
                const auto it = table.byIssuer.find(which);
                return it == table.byIssuer.end() ? RowCounts{} : it->second;
            };
            rows += countsRow("examorder-H", "Exam orders from the HIS", issuer("H"));
            rows += countsRow("examorder-P", "Exam orders from radiology", issuer("P"));
        } else if (table.table == "examlocation") {
            rows += countsRow("examlocation", "Locations", table.total);
        } else {
            // Any table not named above ends up here under the label "Reports", so a further work
            // table needs its own branch to get a fitting label.
            rows += countsRow(escapeHTML(table.table), "Reports", table.total);
        }
    }
    // The limit is shown in whole minutes, rounded down: the default of 900 seconds reads as 15
    // min, and 90 seconds would read as 1 min.
    return fmt::format(
        R"(<table id="overview"><thead><tr><th>Work</th><th class="num">Waiting</th><th class="num">In hand</th>)"
        R"(<th class="num">Stuck (&gt; {} min)</th><th class="num">Failed today</th><th class="num">Done today</th>)"
        R"(<th class="num">Oldest waiting</th></tr></thead><tbody>{}</tbody></table>)",
        stuckAfter.count() / 60, rows);
}

std::string newestFailures(const std::vector<FailedRow>& rows) {
    if (rows.empty()) return R"(<p class="muted" id="newest-failures-none">No failed rows.</p>)";
    std::string body;
    for (const auto& row : rows) {
        body += fmt::format(R"(<tr data-row="{}"><td>{}</td><td>{}</td><td>{}</td><td class="error-text">{}</td></tr>)",
                            rowKey(row.table, row.id), shortTime(row.finishedAt.value_or(row.createDate)),
                            rowLink(row.table, row.id), escapeOrDash(row.accessionNumber), escapeOrDash(row.error));
    }
    return fmt::format(
        R"(<table id="newest-failures"><thead><tr><th>Failed at</th><th>Row</th><th>Accession</th><th>Error</th></tr>)"
        R"(</thead><tbody>{}</tbody></table>)",
        body);
}

// With no services configured the section still appears and names the setting that would fill it.
std::string servicesSection(const std::vector<ServiceHealth>& services) {
    if (services.empty()) {
        return R"(<section id="services" class="card"><h2>Services</h2><p class="muted">No services configured )"
               R"((CONSOLE_SERVICES).</p></section>)";
    }
    std::string cards;
    for (const auto& s : services) {
        std::string counts;
        for (const auto& [label, value] : s.counts) {
            counts += fmt::format("<dt>{}</dt><dd>{}</dd>", escapeHTML(label), escapeHTML(value));
        }
        // The name is used twice, as the data-service attribute and as the heading. The problem
        // text depends on s.problem alone, not on the ready flag, so a service that is ready can
        // still show one.
        cards += fmt::format(
            R"(<div class="service" data-service="{0}"><h3>{0} {1}</h3><p class="muted">{2}</p>{3}<dl class="fields">{4}</dl></div>)",
            escapeHTML(s.name), s.ready ? stateBadge("ready") : R"(<span class="state state-failed">not ready</span>)",
            escapeHTML(s.baseURL), s.problem.empty() ? "" : "<p class=\"bad\">" + escapeHTML(s.problem) + "</p>",
            counts);
    }
    return fmt::format(R"(<section id="services" class="card"><h2>Services</h2><div class="grid">{}</div></section>)",
                       cards);
}

}  // namespace

// Draws one stacked bar per hour, failed on top of delivered, scaled so that the busiest hour
// fills the height between the margins. With 24 hours each slot is (720 - 36) / 24 = 28.5 wide. If
// the busiest hour has 65 rows, the scale is (160 - 10 - 20) / 65 = 2 units per row.
std::string chartSVG(const std::vector<HourCount>& hours) {
    constexpr int kWidth = 720, kHeight = 160, kTop = 10, kBottom = 20, kLeft = 36;
    // Starts at 1 so that a day without finished rows does not divide by zero in the scale; the
    // axis then reads 1 at the top.
    std::int64_t most = 1;
    for (const auto& h : hours) most = std::max(most, h.delivered + h.failed);
    // An empty list gets a slot of 0 in place of a division by zero, and the chart is drawn with
    // its axis and no bars.
    const double slot = hours.empty() ? 0 : double(kWidth - kLeft) / double(hours.size());
    const double scale = double(kHeight - kTop - kBottom) / double(most);
    std::string bars;
    for (std::size_t i = 0; i < hours.size(); ++i) {
        const auto& h = hours[i];
        // The 2 added here and the 4 taken off the bar's width leave a gap of 2 on either side of
        // the bar within its slot.
        const double x = kLeft + double(i) * slot + 2;
        const double doneHeight = double(h.delivered) * scale;
        const double failedHeight = double(h.failed) * scale;
        const double base = kHeight - kBottom;
        // shortTime puts the hour and minute at position 11: "2026-12-18T08:00:00+07:00" gives
        // "08:00". hourStart must therefore be a full timestamp.
        const std::string hour = shortTime(h.hourStart).substr(11, 5);
        // SVG's y grows downwards, so a bar's top is the base minus its height. At 2 units per
        // row, 60 delivered and 5 failed give a delivered bar from y 20 down to the base at 140
        // and a failed bar from 10 to 20, which just reaches the top margin. The title element
        // gives the hour's numbers as hover text.
        bars += fmt::format(R"(<g><title>{} — {} delivered, {} failed</title>)"
                            R"(<rect class="bar-done" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/>)"
                            R"(<rect class="bar-failed" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/></g>)",
                            escapeHTML(hour), h.delivered, h.failed, x, base - doneHeight, slot - 4, doneHeight, x,
                            base - doneHeight - failedHeight, slot - 4, failedHeight);
        // One label in six hours keeps the texts from running into each other; for 24 hours they
        // stand under bars 0, 6, 12 and 18.
        if (i % 6 == 0) {
            bars += fmt::format(R"(<text x="{:.1f}" y="{}">{}</text>)", x, kHeight - 6, escapeHTML(hour));
        }
    }
    // The arguments are named because several of them, such as the width and the baseline, are
    // used more than once.
    return fmt::format(
        R"(<svg id="chart" class="chart" viewBox="0 0 {w} {h}" role="img" aria-label="Rows finished per hour, last 24 hours">)"
        R"(<line class="axis" x1="{l}" y1="{b}" x2="{w}" y2="{b}"/><text x="0" y="{t2}">{most}</text>)"
        R"(<text x="0" y="{b}">0</text>{bars}</svg>)",
        fmt::arg("w", kWidth), fmt::arg("h", kHeight), fmt::arg("l", kLeft), fmt::arg("b", kHeight - kBottom),
        fmt::arg("t2", kTop + 8), fmt::arg("most", most), fmt::arg("bars", bars));
}

// The four pieces are finished markup from the functions above and go in unescaped. stuckAfter
// only labels the column here; the stuck counts arrive already made in overview.
std::string overviewContent(const Overview& overview, const std::vector<ServiceHealth>& services,
                            std::chrono::seconds stuckAfter) {
    return fmt::format(
        R"(<h1>Overview</h1><section class="card">{}</section>)"
        R"(<section class="card"><h2>Last 24 hours</h2>{}<p class="legend"><span><i class="sw sw-done"></i>delivered</span>)"
        R"(<span><i class="sw sw-failed"></i>failed</span></p></section>)"
        R"(<section class="card"><h2>Newest failures</h2>{}<p><a href="/failed">All failed and stuck rows →</a></p></section>{})",
        countsTable(overview, stuckAfter), chartSVG(overview.lastDay), newestFailures(overview.newestFailures),
        servicesSection(services));
}

// After a failed try the user name is filled in again, while the password field is written without
// a value. The token comes as its own argument because nobody is signed in yet.
std::string signInContent(std::string_view csrfToken, std::string_view name, std::optional<std::string> problem) {
    return fmt::format(
        R"(<form id="signin-form" class="signin card" method="post" action="/signin"><h1>Sign in</h1>{})"
        R"(<input type="hidden" name="csrf" value="{}">)"
        R"(<label>User name<input id="username" name="username" autocomplete="username" required value="{}"></label>)"
        R"(<label>Password<input id="password" name="password" type="password" autocomplete="current-password" required></label>)"
        R"(<button id="signin" type="submit">Sign in</button></form>)",
        problem ? "<p class=\"form-error notice bad\">" + escapeHTML(*problem) + "</p>" : "", escapeHTML(csrfToken),
        escapeHTML(name));
}

namespace {

// If chosen equals no table name, no option is marked and the browser shows the first one, "every
// table", whose value is empty.
std::string tableOptions(std::string_view chosen) {
    std::string out = R"(<option value="">every table</option>)";
    for (const char* table : kWorkTables) {
        out += fmt::format(R"(<option value="{0}"{1}>{0}</option>)", table, chosen == table ? " selected" : "");
    }
    return out;
}

// Sent with GET, so the filter stands in the address and can be reloaded or bookmarked. The fields
// show the query's texts as they are, which keeps the user's input in place when it is wrong. No
// page number is sent, so a changed filter does not stay on a later page of the old one.
std::string filterForm(const FailedQuery& q) {
    return fmt::format(R"(<form id="filter" class="filter card" method="get" action="/failed">)"
                       R"(<label>Table<select name="table">{}</select></label>)"
                       R"(<label>Since<input name="since" value="{}" placeholder="2026-12-16 08:00 or 2h"></label>)"
                       R"(<label>Until<input name="until" value="{}" placeholder="2026-12-17"></label>)"
                       R"(<label>Accession number<input name="accession" value="{}"></label>)"
                       R"(<label>Error text contains<input name="error" value="{}"></label>)"
                       R"(<button type="submit" class="secondary">Filter</button></form>)",
                       tableOptions(q.table), escapeHTML(q.since), escapeHTML(q.until), escapeHTML(q.accession),
                       escapeHTML(q.error));
}

// Repeats the whole filter, so the neighbouring page shows the same selection. Each value is
// encoded twice, in this order: percent-encoded for the query string, so that an & typed into a
// filter does not begin a new parameter, then escaped for the attribute.
std::string pageLink(const FailedQuery& q, std::int64_t page, std::string_view id, std::string_view label) {
    return fmt::format(
        R"(<a id="{}" href="/failed?table={}&amp;since={}&amp;until={}&amp;accession={}&amp;error={}&amp;page={}">{}</a>)",
        id, escapeHTML(queryValue(q.table)), escapeHTML(queryValue(q.since)), escapeHTML(queryValue(q.until)),
        escapeHTML(queryValue(q.accession)), escapeHTML(queryValue(q.error)), page, label);
}

}  // namespace

namespace {

// Viewers who may not requeue get no cell at all, not an empty one. The table heads add their
// extra column on the same mayRequeue test; the two must change together or the columns shift.
// Browsers send one row field for each ticked box and nothing for the others.
std::string chooseBox(const Viewer& viewer, const std::string& key) {
    if (!viewer.mayRequeue) return "";
    return fmt::format(R"(<td><input type="checkbox" name="row" value="{0}" aria-label="choose {0}"></td>)", key);
}

// Without stuck rows the heading goes too, since an empty string is returned; failedTable, in
// contrast, says that nothing matched.
std::string stuckTable(const std::vector<StuckRow>& rows, const Viewer& viewer, std::chrono::seconds stuckAfter) {
    if (rows.empty()) return "";
    std::string body;
    for (const auto& row : rows) {
        const std::string key = rowKey(row.table, row.id);
        body +=
            fmt::format(R"(<tr data-row="{0}">{1}<td>{2}</td><td>{3}</td><td>{4}</td><td class="num">{5}</td></tr>)",
                        key, chooseBox(viewer, key), escapeHTML(shortTime(row.claimedSince)),
                        rowLink(row.table, row.id), escapeOrDash(row.accessionNumber), row.claims);
    }
    return fmt::format(
        R"(<h2>Stuck: taken more than {} min ago, never finished</h2><table id="stuck-rows"><thead><tr>{}<th>Taken at</th>)"
        R"(<th>Row</th><th>Accession</th><th class="num">Claims</th></tr></thead><tbody>{}</tbody></table>)",
        stuckAfter.count() / 60, viewer.mayRequeue ? "<th></th>" : "", body);
}

std::string failedTable(const std::vector<FailedRow>& rows, const Viewer& viewer) {
    if (rows.empty()) return R"(<p class="muted" id="failed-none">No failed rows match.</p>)";
    std::string body;
    for (const auto& row : rows) {
        const std::string key = rowKey(row.table, row.id);
        // A failed row with no finish time shows its creation time under "Failed at".
        body += fmt::format(
            R"(<tr data-row="{0}">{1}<td>{2}</td><td>{3}</td><td>{4}</td><td class="num">{5}</td><td class="error-text">{6}</td></tr>)",
            key, chooseBox(viewer, key), escapeHTML(shortTime(row.finishedAt.value_or(row.createDate))),
            rowLink(row.table, row.id), escapeOrDash(row.accessionNumber), row.claims, escapeOrDash(row.error));
    }
    // The select-all box has no name, so it is never posted as a row itself. It is written hidden.
    return fmt::format(
        R"(<h2>Failed</h2><table id="failed-rows"><thead><tr>{}<th>Failed at</th><th>Row</th><th>Accession</th>)"
        R"(<th class="num">Claims</th><th>Error</th></tr></thead><tbody>{}</tbody></table>)",
        viewer.mayRequeue ? R"(<th><input type="checkbox" id="select-all" hidden aria-label="choose all"></th>)" : "",
        body);
}

}  // namespace

// Both tables share one form, so stuck and failed rows can be chosen together and sent in one
// post. The filter form and the pager stay outside it, because HTML forms cannot be nested.
std::string failedContent(const FailedQuery& query, const FailedPage& found, const Viewer& viewer,
                          const std::optional<std::string>& problem) {
    std::string tables = stuckTable(found.stuck, viewer, found.stuckAfter) + failedTable(found.failed, viewer);
    // With no rows or without the right to requeue, the tables stand without form, token or
    // button. The button leads to the confirmation step, as this form sends no confirm field.
    if (viewer.mayRequeue && (!found.stuck.empty() || !found.failed.empty())) {
        tables = fmt::format(
            R"(<form id="requeue-form" method="post" action="/requeue">{}{}<p><button id="requeue-selected" type="submit">)"
            R"(Requeue chosen rows…</button></p></form>)",
            hiddenCSRF(viewer), tables);
    }
    std::string pager;
    // Pages count from 1, so the first has no "newer" link; page 3 links to 2 and, if hasNextPage
    // is set, to 4.
    if (query.page > 1) pager += pageLink(query, query.page - 1, "previous-page", "← newer");
    if (found.hasNextPage) pager += pageLink(query, query.page + 1, "next-page", "older →");
    return fmt::format(
        R"(<h1>Failed and stuck rows</h1>{}{}<section class="card">{}<nav class="pager">{}</nav></section>)",
        filterForm(query), problem ? "<p class=\"notice bad\">" + escapeHTML(*problem) + "</p>" : "", tables, pager);
}

// Absent field values show as a dash, while a history entry without an error leaves its cell
// blank, so that a dash does not stand in the error column of ordinary events.
std::string rowContent(const RowDetail& row, const Viewer& viewer) {
    std::string fields;
    for (const auto& [name, value] : row.fields) {
        fields += fmt::format("<dt>{}</dt><dd>{}</dd>", escapeHTML(name), escapeOrDash(value));
    }
    std::string history;
    for (const auto& event : row.history) {
        history += fmt::format(R"(<tr><td>{}</td><td>{}</td><td>{}</td><td class="error-text">{}</td></tr>)",
                               escapeHTML(shortTime(event.at)), escapeHTML(event.what), escapeOrDash(event.by),
                               event.error ? escapeHTML(*event.error) : "");
    }
    std::string produced;
    for (const auto& [label, value] : row.produced) {
        produced += fmt::format("<dt>{}</dt><dd>{}</dd>", escapeHTML(label), escapeHTML(value));
    }
    std::string requeue;
    // Needs both the operator's right and a row that can be requeued in its present state. The
    // form posts the same row field as the list, so one row goes through the same confirmation as
    // many.
    if (viewer.mayRequeue && row.requeueable) {
        requeue = fmt::format(
            R"(<form id="requeue-form" method="post" action="/requeue">{}<input type="hidden" name="row" value="{}">)"
            R"(<button id="requeue-row" type="submit">Requeue this row…</button></form>)",
            hiddenCSRF(viewer), rowKey(row.table, row.id));
    }
    // An empty journal still writes a hidden table with the id journal, so the id is on the page
    // in both cases.
    return fmt::format(
        R"(<h1>{} {} <span id="row-state">{}</span></h1>{}<p class="muted">Claimed {} time(s).</p>)"
        R"(<div class="grid"><section class="card"><h2>Fields</h2><dl id="row-fields" class="fields">{}</dl></section>)"
        R"(<div><section class="card"><h2>History</h2>{}</section>)"
        R"(<section id="produced" class="card"><h2>What it produced</h2>{}</section></div></div>)",
        escapeHTML(row.table), row.id, stateBadge(row.state), requeue, row.claims, fields,
        history.empty()
            ? R"(<p class="muted" id="journal-none">No journal entries.</p><table id="journal" hidden></table>)"
            : R"(<table id="journal"><thead><tr><th>When</th><th>What</th><th>By</th><th>Error</th></tr></thead><tbody>)" +
                  history + "</tbody></table>",
        produced.empty() ? R"(<p class="muted">Nothing yet.</p>)" : "<dl class=\"fields\">" + produced + "</dl>");
}

// searched tells a page opened without a term from a search that found nothing: the first leaves
// the results section empty, the second says "Nothing found." The term is put back into the box
// either way.
std::string searchContent(std::string_view term, const std::vector<SearchHit>& hits, bool searched) {
    std::string body;
    for (const auto& hit : hits) {
        body +=
            fmt::format(R"(<tr data-row="{}"><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>)",
                        rowKey(hit.table, hit.id), rowLink(hit.table, hit.id), escapeOrDash(hit.accessionNumber),
                        escapeOrDash(hit.patientID), escapeOrDash(hit.patientName), stateBadge(hit.state),
                        escapeHTML(shortTime(hit.createDate)));
    }
    std::string results;
    if (searched) {
        results =
            hits.empty()
                ? R"(<p class="muted" id="search-none">Nothing found.</p>)"
                : fmt::format(
                      R"(<table id="search-results"><thead><tr><th>Row</th><th>Accession</th><th>Patient id</th>)"
                      R"(<th>Patient name</th><th>State</th><th>Created</th></tr></thead><tbody>{}</tbody></table>)",
                      body);
    }
    return fmt::format(
        R"(<h1>Search</h1><form id="search" class="filter card" method="get" action="/search">)"
        R"(<label>Accession number or patient id<input name="q" value="{}" autofocus></label>)"
        R"(<button type="submit" class="secondary">Search</button></form><section class="card">{}</section>)",
        escapeHTML(term), results);
}

namespace {

// Shared by the confirmation and the outcome page, for success and refusal alike. The state shown
// is the one in the given rows, and with no rows just the table head remains.
std::string selectedRowsTable(const std::vector<SelectedRow>& rows) {
    std::string body;
    for (const auto& row : rows) {
        body += fmt::format(R"(<tr data-row="{}"><td>{}</td><td>{}</td><td>{}</td></tr>)", rowKey(row.table, row.id),
                            rowLink(row.table, row.id), escapeOrDash(row.accessionNumber), stateBadge(row.state));
    }
    return fmt::format(
        R"(<table id="confirm-rows"><thead><tr><th>Row</th><th>Accession</th><th>State now</th></tr></thead><tbody>{}</tbody></table>)",
        body);
}

// Returns plain text, which the callers escape as a whole. Apart from the case that no row exists,
// the reasons are added one after another, so both may appear: with examorder:12 and examorder:15
// in hand it says 2 row(s) are in hand and lists the two keys, then any keys that match no row.
std::string refusalText(const RequeueOutcome& outcome) {
    if (outcome.kind == RequeueOutcome::Kind::NothingMatched) return "None of the chosen rows exists.";
    std::vector<std::string> inFlight;
    for (const auto& row : outcome.inFlight) inFlight.push_back(rowKey(row.table, row.id));
    std::string text = "Nothing was requeued.";
    if (!inFlight.empty()) {
        text += fmt::format(" {} row(s) are in hand by a service right now and not stuck: {}.", inFlight.size(),
                            fmt::join(inFlight, " "));
    }
    if (!outcome.unmatched.empty()) text += fmt::format(" These match no row: {}.", fmt::join(outcome.unmatched, " "));
    return text;
}

}  // namespace

// In a preview the kind Requeued means the request would go through, so the page asks first; any
// other kind shows the refusal and offers no form to confirm.
std::string confirmContent(const RequeueOutcome& preview, const Viewer& viewer) {
    if (preview.kind != RequeueOutcome::Kind::Requeued) {
        return fmt::format(
            R"(<h1>Requeue</h1><p id="refusal" class="notice bad">{}</p>{}<p><a href="/failed">Back</a></p>)",
            escapeHTML(refusalText(preview)), selectedRowsTable(preview.rows));
    }
    std::string hidden;
    // The next post carries the rows of the preview as hidden fields, so what is confirmed is the
    // same list the table shows and the heading counts.
    for (const auto& row : preview.rows) {
        hidden += fmt::format(R"(<input type="hidden" name="row" value="{}">)", rowKey(row.table, row.id));
    }
    return fmt::format(
        R"(<h1>Requeue {} row(s)?</h1><p>Each row goes back to waiting, and its service takes it up again. )"
        R"(Your name is written in the row's history.</p>{})"
        R"(<form id="confirm-form" method="post" action="/requeue">{}{}<input type="hidden" name="confirm" value="yes">)"
        R"(<p><button id="confirm" type="submit" class="danger">Requeue</button> <a href="/failed">Cancel</a></p></form>)",
        preview.rows.size(), selectedRowsTable(preview.rows), hiddenCSRF(viewer), hidden);
}

// Takes the same type as confirmContent, but here Requeued means it has been done, so the page
// reports the number of rows and has no form.
std::string outcomeContent(const RequeueOutcome& outcome) {
    if (outcome.kind != RequeueOutcome::Kind::Requeued) {
        return fmt::format(
            R"(<h1>Requeue</h1><p id="outcome" class="notice bad">{}</p>{}<p><a href="/failed">Back</a></p>)",
            escapeHTML(refusalText(outcome)), selectedRowsTable(outcome.rows));
    }
    return fmt::format(R"(<h1>Requeue</h1><p id="outcome" class="notice ok">Requeued {} row(s).</p>{})"
                       R"(<p><a href="/failed">Back to the failed rows</a></p>)",
                       outcome.rows.size(), selectedRowsTable(outcome.rows));
}

// Both texts are escaped here, so callers pass plain text; markup in them would show up as
// characters.
std::string problemContent(std::string_view heading, std::string_view text) {
    return fmt::format(R"(<h1>{}</h1><p class="notice bad">{}</p><p><a href="/">Back to the overview</a></p>)",
                       escapeHTML(heading), escapeHTML(text));
}

}  // namespace tavrin::admin
