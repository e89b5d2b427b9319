/*
 * Answers the web console's requests: sign-in and sign-out, the pages that read the database, and
 * the requeue form. router() binds paths to handlers, and what it registers through its route
 * helper passes signedIn, which finds the session, checks the CSRF token of a POST and then calls
 * the page's member function. Such a page reads its form fields, acquires a database connection,
 * queries it and renders through page(), which adds the headers. Requests share the list of users
 * and the service results, each behind its own mutex, besides the sessions and the sign-in
 * throttle.
 */
#include "admin/console/console_app.hpp"

#include <thread>

#include <fmt/format.h>

#include "admin/command_line.hpp"
#include "admin/console/assets.hpp"
#include "admin/console/html.hpp"
#include "admin/console/pages.hpp"
#include "admin/console/service_probe.hpp"
#include "admin/console/web_form.hpp"
#include "admin/log_lines.hpp"
#include "admin/time_argument.hpp"
#include "common/config/env.hpp"
#include "common/health_server.hpp"
#include "common/random_token.hpp"

namespace tavrin::admin {

namespace {

// Rows one requeue may name; a longer list is refused as a whole.
constexpr std::size_t kMostRowsPerRequeue = 500;
// Used for both the limit and the offset of the failed page, so the two cannot drift apart.
constexpr std::int64_t kFailedPageSize = 50;
// Stuck rows shown above the failed ones (the longest stuck first).
constexpr std::int64_t kStuckRowsShown = 200;
constexpr std::int64_t kSearchLimit = 200;
// Counted in bytes; a longer term is cut to this length, not refused.
constexpr std::size_t kLongestSearchTerm = 200;

// Compares two secrets in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
    // Two empty texts do not match, so a missing token cannot equal another missing one.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A 303 makes the browser fetch the target with GET even after a POST, so reloading the page after
// sign-in does not send the password again.
http::Response redirect(std::string location) {
    http::Response r = http::Response::empty(303);
    r.headers.push_back({"Location", std::move(location)});
    addSecurityHeaders(r);
    return r;
}

http::Response assetResponse(const http::Request& request) {
    const auto asset = findAsset(request.path);
    http::Response r = asset ? http::Response{200, std::string(asset->contentType), std::string(asset->body), {}}
                             : http::Response::text(404, "Not Found");
    // Given to a found asset, not to the 404. After an update a browser may go on using its old
    // copy for up to an hour (3600 seconds).
    if (asset) r.headers.push_back({"Cache-Control", "max-age=3600"});
    addSecurityHeaders(r);
    return r;
}

}  // namespace

// Appends without looking for headers already there, so call it once per response: page, redirect
// and assetResponse have done it already.
void addSecurityHeaders(http::Response& response) {
    // Everything starts from 'none', and scripts, styles, images and form targets are then opened
    // to the console's own origin. Inline scripts stay blocked.
    response.headers.push_back(
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; form-action 'self'; "
         "frame-ancestors 'none'; base-uri 'none'"});
    response.headers.push_back({"X-Frame-Options", "DENY"});
    response.headers.push_back({"X-Content-Type-Options", "nosniff"});
    response.headers.push_back({"Referrer-Policy", "no-referrer"});
}

// sessions_ reads config_.sessionIdle, so config_ must be declared before it in the class: members
// are initialised in the order of their declaration, not of this list.
ConsoleApp::ConsoleApp(AdminConfig database, ConsoleConfig config, log::Logger logger)
    : databases_(std::move(database)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      sessions_(config_.sessionIdle, kLongestSession) {}

// The handlers capture `this`, so the ConsoleApp has to outlive the router it returns.
http::Router ConsoleApp::router() {
    http::Router r;
    const auto secured = [](http::Response response) -> http::Answer {
        addSecurityHeaders(response);
        return response;
    };
    r.handleOpen("/health", {"GET", "HEAD"}, [secured](const http::Request&) { return secured(healthyResponse()); });
    r.handleOpen("/ready", {"GET", "HEAD"}, [secured](const http::Request&) { return secured(readyResponse()); });
    for (const char* path : {"/static/console.css", "/static/console.js", "/static/icon.svg"}) {
        r.handle(path, {"GET", "HEAD"}, [](const http::Request& req) -> http::Answer { return assetResponse(req); });
    }
    // Given to the POST of /signin, which may sleep, and to the routes whose handlers wait for the
    // database.
    const auto blocking = http::Router::Mode::Blocking;
    r.handle("/signin", {"GET", "HEAD"}, [this](const http::Request& req) -> http::Answer { return signInForm(req); });
    r.handle(
        "/signin", {"POST"}, [this](const http::Request& req) -> http::Answer { return signIn(req); }, blocking);
    // The helper captures by reference because it is used up within this function. The handler it
    // registers lives longer and therefore copies the member pointer. A GET route answers HEAD
    // too.
    const auto route = [&](std::string_view path, const char* method, PageHandler handler) {
        std::vector<std::string> methods{method};
        if (std::string_view(method) == "GET") methods.emplace_back("HEAD");
        r.handle(
            path, methods, [this, handler](const http::Request& req) -> http::Answer { return signedIn(req, handler); },
            blocking);
    };
    route("/signout", "POST", &ConsoleApp::signOut);
    route("/", "GET", &ConsoleApp::overview);
    route("/failed", "GET", &ConsoleApp::failed);
    route("/row", "GET", &ConsoleApp::row);
    route("/search", "GET", &ConsoleApp::search);
    route("/requeue", "POST", &ConsoleApp::requeue);
    // Looks up no session, so an unknown path gives the same page to visitors and signed-in users.
    r.fallback([this](const http::Request&) -> http::Answer {
        return page(404, nullptr, "Not found", "", problemContent("Not found", "There is no such page."));
    });
    return r;
}

// Returns a shared snapshot: a request keeps the list it got, even when another one loads a newer
// file meanwhile. When the file cannot be read the result is null, and then nobody can sign in and
// visitorOf ends the sessions it meets.
std::shared_ptr<const ConsoleUsers> ConsoleApp::users() {
    const std::lock_guard lock(usersMutex_);
    std::error_code ec;
    // The time is taken before the file is loaded. A change during the load then leaves a newer
    // time on the file than the one stored, and the next call loads it again.
    const auto stamp = std::filesystem::last_write_time(config_.usersFile, ec);
    if (ec) {
        users_.reset();
        return users_;
    }
    // Compared for inequality, not for newer, so putting back an older copy of the file is noticed
    // as well.
    if (!users_ || stamp != usersStamp_) {
        auto loaded = ConsoleUsers::load(config_.usersFile);
        if (!loaded) {
            logger_.error(logline::kConsoleUsersNotLoaded, "error", loaded.error());
            // Dropping the list also makes the next call try again, whatever the file's time is.
            users_.reset();
            return users_;
        }
        users_ = std::make_shared<const ConsoleUsers>(std::move(*loaded));
        usersStamp_ = stamp;
    }
    return users_;
}

std::vector<ServiceHealth> ConsoleApp::services() {
    // Held while the services are asked, so requests that arrive together wait for one round of
    // probes and share its result.
    const std::lock_guard lock(servicesMutex_);
    const auto now = std::chrono::steady_clock::now();
    // The default time point stands for "not asked yet".
    if (servicesAsked_ == std::chrono::steady_clock::time_point{} || now - servicesAsked_ > kServicesFreshFor) {
        services_ = probeServices(config_.services);
        // The clock is read again so that the result's age counts from the end of the probes, not
        // from their start.
        servicesAsked_ = std::chrono::steady_clock::now();
    }
    return services_;
}

std::optional<ConsoleApp::Visitor> ConsoleApp::visitorOf(const http::Request& request) {
    const auto cookies = request.header("Cookie");
    if (!cookies) return std::nullopt;
    auto token = cookieValue(*cookies, kSessionCookie);
    if (!token) return std::nullopt;
    auto session = sessions_.find(*token);
    if (!session) return std::nullopt;
    // A user removed from the file, or given another role, is signed out.
    const auto all = users();
    // `user` points into the list that `all` holds, so `all` has to stay in scope while it is
    // used.
    const ConsoleUser* user = all ? all->find(session->user) : nullptr;
    if (!user || user->role != session->role) {
        // Closes every session of that user, not just the one behind this cookie, so a changed
        // role applies to their other browsers too.
        sessions_.closeAllOf(session->user);
        return std::nullopt;
    }
    // The token goes along because signOut needs it to close this very session.
    return Visitor{std::move(*session), std::move(*token)};
}

// Handlers can count on a live session and, for a POST, on a checked token. The role is not looked
// at here: a page that needs one checks it itself, as requeue does.
http::Response ConsoleApp::signedIn(const http::Request& request, PageHandler handler) {
    auto visitor = visitorOf(request);
    if (!visitor) {
        // A redirect would turn the POST into a GET of the sign-in page and drop the submitted
        // form without a word.
        if (request.method == "POST") return forbidden(nullptr, "no session", request);
        return redirect("/signin");
    }
    if (request.method == "POST") {
        const auto form = FormFields::parse(request.body);
        if (!sameSecret(form.first("csrf").value_or(""), visitor->session.csrfToken)) {
            return forbidden(&*visitor, "missing or wrong CSRF token", request);
        }
    }
    return (this->*handler)(request, *visitor);
}

// Opening and expiring share this text because a browser replaces a cookie only when name and path
// agree. With `expire` set, Max-Age=0 removes it at once.
std::string ConsoleApp::sessionCookie(const std::string& token, bool expire) const {
    return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}{}", kSessionCookie, token,
                       expire ? "; Max-Age=0" : "", config_.secureCookie ? "; Secure" : "");
}

// A null visitor leaves user, role and CSRF token out of the frame, as on the sign-in page.
http::Response ConsoleApp::page(unsigned status, const Visitor* visitor, std::string_view title, std::string_view nav,
                                std::string_view content) const {
    PageFrame frame{std::string(title), std::nullopt, "", "", std::string(nav)};
    if (visitor) {
        frame.user = visitor->session.user;
        frame.role = std::string(roleName(visitor->session.role));
        frame.csrfToken = visitor->session.csrfToken;
    }
    http::Response r{status, "text/html; charset=utf-8", renderPage(frame, content), {}};
    // Pages carry row data and the session's CSRF token, so browsers are told to keep no copy.
    r.headers.push_back({"Cache-Control", "no-store"});
    addSecurityHeaders(r);
    return r;
}

// The error itself goes to the log; the visitor sees a fixed text. When a query failed, the caller
// discards its connection before coming here.
http::Response ConsoleApp::databaseProblem(const Visitor& visitor, const Error& error) const {
    logger_.error(logline::kAdminDatabaseFailed, "error", error);
    return page(503, &visitor, "Database unavailable", "",
                problemContent("Database unavailable",
                               "The middleware database could not be read just now. The console's log has the "
                               "details; try again in a moment."));
}

// The reason is logged and not shown in the answer.
http::Response ConsoleApp::forbidden(const Visitor* visitor, std::string_view why, const http::Request& request) const {
    logger_.warn(logline::kConsoleRequestRefused, "user", visitor ? visitor->session.user : std::string(), "path",
                 request.path, "reason", std::string(why));
    return page(403, visitor, "Forbidden", "", problemContent("Forbidden", "This request was refused."));
}

// --- sign-in ----------------------------------------------------------------

http::Response ConsoleApp::signInPage(const std::string& name, std::optional<std::string> problem) const {
    // The form's token is also set as a cookie; a sign-in whose two copies
    // differ did not come from this form.
    const std::string token = randomHex(16);
    // The name typed before is put back into the form; the password is not.
    http::Response r = page(200, nullptr, "Sign in", "", signInContent(token, name, std::move(problem)));
    r.headers.push_back({"Set-Cookie", fmt::format("{}={}; Path=/signin; HttpOnly; SameSite=Strict{}", kSignInCookie,
                                                   token, config_.secureCookie ? "; Secure" : "")});
    return r;
}

http::Response ConsoleApp::signInForm(const http::Request& request) {
    if (visitorOf(request)) return redirect("/");
    return signInPage("", std::nullopt);
}

// The order counts: the token first, then the lock, then the password. A request refused for its
// token never reaches the throttle.
http::Response ConsoleApp::signIn(const http::Request& request) {
    const auto form = FormFields::parse(request.body);
    const std::string name = form.text("username");
    const std::string password = form.first("password").value_or("");
    const auto cookies = request.header("Cookie");
    const auto expected = cookies ? cookieValue(*cookies, kSignInCookie) : std::nullopt;
    if (!expected || !sameSecret(form.first("csrf").value_or(""), *expected)) {
        return forbidden(nullptr, "missing or wrong CSRF token", request);
    }
    // Tested before the password, so even the right one is refused while the name is locked. The
    // attempt is not reported to the throttle as another failure.
    if (throttle_.locked(name)) {
        logger_.warn(logline::kConsoleSignInFailed, "user", name, "reason", "locked after repeated failures");
        std::this_thread::sleep_for(kFailedSignInPause);
        return signInPage(name, "Too many failed sign-ins for this name. Try again in 15 minutes.");
    }
    const auto all = users();
    const ConsoleUser* user = all ? all->find(name) : nullptr;
    // For an unknown name the password still goes to verifyAgainstNobody, and the comma operator
    // then makes the result false whatever that call gives. The same happens when the list of
    // users could not be loaded.
    const bool right = user ? verifyPassword(*user, password) : (verifyAgainstNobody(password), false);
    if (!right) {
        const bool lockedNow = throttle_.failed(name);
        logger_.warn(logline::kConsoleSignInFailed, "user", name, "reason", user ? "wrong password" : "unknown user",
                     "locked", lockedNow);
        std::this_thread::sleep_for(kFailedSignInPause);
        // One text for both cases, so the page does not tell whether the name exists; the log line
        // above does.
        return signInPage(name, "The user name or the password is wrong.");
    }
    throttle_.succeeded(name);
    // `user` cannot be null here, because `right` is true only when a user was found. The session
    // takes over the role, which visitorOf compares with the file on later requests.
    const std::string token = sessions_.open(user->name, user->role);
    logger_.info(logline::kConsoleSignedIn, "user", user->name, "role", std::string(roleName(user->role)));
    http::Response r = redirect("/");
    r.headers.push_back({"Set-Cookie", sessionCookie(token, false)});
    return r;
}

http::Response ConsoleApp::signOut(const http::Request&, const Visitor& visitor) {
    // The session is closed on the server first, so the token stops working even if the browser
    // keeps the cookie.
    sessions_.close(visitor.token);
    logger_.info(logline::kConsoleSignedOut, "user", visitor.session.user);
    http::Response r = redirect("/signin");
    r.headers.push_back({"Set-Cookie", sessionCookie("", true)});
    return r;
}

// --- pages ------------------------------------------------------------------

http::Response ConsoleApp::overview(const http::Request&, const Visitor& visitor) {
    auto db = databases_.acquire();
    if (!db) return databaseProblem(visitor, db.error());
    auto read = readOverview(**db, config_.stuckAfter);
    if (!read) {
        // A connection whose read failed is discarded before the answer is built; the other pages
        // do the same, and a new one should too.
        db->discard();
        return databaseProblem(visitor, read.error());
    }
    // services() is asked after the database read has succeeded, so a failed read does not wait
    // for the probes.
    return page(200, &visitor, "Overview", "overview", overviewContent(*read, services(), config_.stuckAfter));
}

namespace {

// The filter of the failed page from its query; the error says which field
// could not be read.
Result<FailedFilter> failedFilterOf(const FailedQuery& q) {
    // An empty field leaves its part of the filter unset. The first unreadable field ends the
    // work, so one problem is reported at a time.
    FailedFilter filter;
    if (!q.table.empty()) {
        if (std::ranges::find(kWorkTables, q.table) == std::end(kWorkTables)) return fail("unknown table");
        filter.table = q.table;
    }
    if (!q.since.empty()) {
        auto since = parseTimeArgument(q.since);
        if (!since) return fail(wrap("Failed since", since.error()));
        filter.since = *since;
    }
    if (!q.until.empty()) {
        auto until = parseTimeArgument(q.until);
        if (!until) return fail(wrap("Until", until.error()));
        filter.until = *until;
    }
    if (!q.accession.empty()) filter.accession = q.accession;
    if (!q.error.empty()) filter.errorText = q.error;
    // One more than a page: whether there is a next one.
    filter.limit = kFailedPageSize + 1;
    // Pages count from 1, and the caller makes sure of it, so the offset is not negative: page 3
    // gives (3 - 1) * 50 = 100, and with the limit of 51 it covers rows 101 to 151.
    filter.offset = (q.page - 1) * kFailedPageSize;
    return filter;
}

}  // namespace

http::Response ConsoleApp::failed(const http::Request& request, const Visitor& visitor) {
    const auto form = FormFields::parse(request.query);
    // Keeps the fields as text, so the form can be shown again with them even when the filter
    // cannot be read.
    FailedQuery q{form.text("table"), form.text("since"), form.text("until"), form.text("accession"),
                  form.text("error")};
    const auto pageNumber = parseInteger(form.text("page"));
    // A missing, unreadable or out-of-range number gives page 1 instead of an error: "0" and
    // "200000" both do.
    q.page = pageNumber && *pageNumber >= 1 && *pageNumber <= 100000 ? *pageNumber : 1;
    // The flag shapes the page alone; requeue checks the role again when the form arrives.
    const Viewer viewer{visitor.session.role == ConsoleRole::Operator, visitor.session.csrfToken};
    auto filter = failedFilterOf(q);
    if (!filter) {
        return page(400, &visitor, "Failed rows", "failed", failedContent(q, {}, viewer, filter.error().message()));
    }
    auto db = databases_.acquire();
    if (!db) return databaseProblem(visitor, db.error());
    FailedPage found;
    found.stuckAfter = config_.stuckAfter;
    auto rows = readFailedRows(**db, *filter);
    // Stuck rows stand above the first page, so later pages skip the query and use an empty list.
    auto stuck = q.page == 1 ? readStuckRows(**db, *filter, config_.stuckAfter, kStuckRowsShown)
                             : Result<std::vector<StuckRow>>(std::vector<StuckRow>{});
    if (!rows || !stuck) {
        db->discard();
        return databaseProblem(visitor, !rows ? rows.error() : stuck.error());
    }
    // With 51 rows there is a next page and the extra row is cut off below; with exactly 50 there
    // is none.
    found.hasNextPage = rows->size() > static_cast<std::size_t>(kFailedPageSize);
    if (found.hasNextPage) rows->resize(kFailedPageSize);
    found.failed = std::move(*rows);
    found.stuck = std::move(*stuck);
    return page(200, &visitor, "Failed rows", "failed", failedContent(q, found, viewer, std::nullopt));
}

http::Response ConsoleApp::row(const http::Request& request, const Visitor& visitor) {
    const auto form = FormFields::parse(request.query);
    // Builds the same "table:id" key that the requeue form sends, so parseRowKey checks both.
    const auto ref = parseRowKey(form.text("table") + ":" + form.text("id"));
    if (!ref) return page(404, &visitor, "Not found", "", problemContent("Not found", "There is no such row."));
    auto db = databases_.acquire();
    if (!db) return databaseProblem(visitor, db.error());
    auto detail = readRow(**db, ref->table, ref->id, config_.stuckAfter);
    if (!detail) {
        db->discard();
        return databaseProblem(visitor, detail.error());
    }
    // Two layers: an error above means the read failed, an empty value here means there is no such
    // row.
    if (!*detail) return page(404, &visitor, "Not found", "", problemContent("Not found", "There is no such row."));
    const Viewer viewer{visitor.session.role == ConsoleRole::Operator, visitor.session.csrfToken};
    return page(200, &visitor, fmt::format("{} {}", ref->table, ref->id), "", rowContent(**detail, viewer));
}

http::Response ConsoleApp::search(const http::Request& request, const Visitor& visitor) {
    const auto form = FormFields::parse(request.query);
    std::string term = form.text("q");
    if (term.size() > kLongestSearchTerm) term.resize(kLongestSearchTerm);
    std::vector<SearchHit> hits;
    // An empty term skips the database, and the last argument of searchContent tells the page that
    // no search was made.
    if (!term.empty()) {
        auto db = databases_.acquire();
        if (!db) return databaseProblem(visitor, db.error());
        auto found = searchRows(**db, term, kSearchLimit, config_.stuckAfter);
        if (!found) {
            db->discard();
            return databaseProblem(visitor, found.error());
        }
        hits = std::move(*found);
    }
    return page(200, &visitor, "Search", "search", searchContent(term, hits, !term.empty()));
}

// Serves two steps. A POST without confirm=yes runs as a dry run and shows what would happen; the
// confirmed one sends the rows again and does the work, judged on their state at that moment.
http::Response ConsoleApp::requeue(const http::Request& request, const Visitor& visitor) {
    if (visitor.session.role != ConsoleRole::Operator) return forbidden(&visitor, "the role may not requeue", request);
    const auto form = FormFields::parse(request.body);
    std::vector<RowRef> rows;
    for (const auto& key : form.all("row")) {
        auto ref = parseRowKey(key);
        // One unreadable key refuses the whole request, before a connection is acquired.
        if (!ref) return page(400, &visitor, "Requeue", "", problemContent("Requeue", "A chosen row is not a row."));
        // Drops repeated keys and keeps the order of the first ones.
        if (std::ranges::none_of(rows, [&](const RowRef& r) { return r.table == ref->table && r.id == ref->id; })) {
            rows.push_back(std::move(*ref));
        }
    }
    if (rows.empty()) return page(400, &visitor, "Requeue", "", problemContent("Requeue", "Choose at least one row."));
    // Counts distinct rows: 600 keys that name 500 different rows pass.
    if (rows.size() > kMostRowsPerRequeue) {
        return page(400, &visitor, "Requeue", "",
                    problemContent("Requeue", fmt::format("Choose at most {} rows at once.", kMostRowsPerRequeue)));
    }
    const bool confirmed = form.text("confirm") == "yes";
    auto db = databases_.acquire();
    if (!db) return databaseProblem(visitor, db.error());
    // The fifth argument is the dry run, hence the negation. The "console:" prefix sets the user's
    // name apart as coming from the web console.
    auto outcome =
        requeueChosen(**db, rows, config_.stuckAfter, "console:" + visitor.session.user, !confirmed, logger_);
    if (!outcome) {
        db->discard();
        return databaseProblem(visitor, outcome.error());
    }
    const Viewer viewer{true, visitor.session.csrfToken};
    if (!confirmed) return page(200, &visitor, "Requeue", "", confirmContent(*outcome, viewer));
    // 409 says that the request was well formed but the rows were not requeued.
    const unsigned status = outcome->kind == RequeueOutcome::Kind::Requeued ? 200 : 409;
    return page(status, &visitor, "Requeue", "", outcomeContent(*outcome));
}

}  // namespace tavrin::admin
