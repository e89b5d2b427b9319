// The console's pieces that need no server: what a browser sends, sessions
// and the sign-in brake, and what the pages show of outside text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/console/console_config.hpp"
#include "admin/console/html.hpp"
#include "admin/console/pages.hpp"
#include "admin/console/service_probe.hpp"
#include "admin/console/sessions.hpp"
#include "admin/console/web_form.hpp"

namespace tavrin::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConsoleFormTest, FieldsAndCookiesAreDecoded) {
    // A plus sign means a space and %2B a real plus, so the plus signs must be replaced before the
    // escapes are decoded: "ACC+1%2B2" becomes "ACC 1+2". A name without "=" counts as present
    // with an empty value, unlike a missing one, which gives no value.
    const auto form = FormFields::parse("row=examorder%3A12&row=examreport%3A3&q=ACC+1%2B2&empty=&bare&%zz=1");
    EXPECT_EQ(form.all("row"), (std::vector<std::string>{"examorder:12", "examreport:3"}));
    EXPECT_EQ(form.first("q"), "ACC 1+2");
    EXPECT_EQ(form.first("empty"), "");
    EXPECT_EQ(form.first("bare"), "");
    EXPECT_EQ(form.first("%zz"), "1");  // a malformed escape stays as written
    EXPECT_FALSE(form.first("missing"));

    EXPECT_EQ(cookieValue("a=1; tavrin_console_session=abc; b=2", "tavrin_console_session"), "abc");
    // The whole cookie name has to match, not just its end.
    EXPECT_FALSE(cookieValue("xtavrin_console_session=abc", "tavrin_console_session"));
}

TEST(ConsoleFormTest, RowKeysNameOnlyWorkTablesAndPositiveIDs) {
    const auto ok = parseRowKey("examlocation:7");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->table, "examlocation");
    EXPECT_EQ(ok->id, 7);
    // The id must be a whole positive number with nothing after it, and row_journal is refused
    // because it is not a work table.
    for (const char* bad : {"examorder", "examorder:", "examorder:0", "examorder:-1", "examorder:1x", "row_journal:1",
                            "examorder;drop:1", ":5"}) {
        EXPECT_FALSE(parseRowKey(bad)) << bad;
    }
}

TEST(ConsoleConfigTest, ListenAddresses) {
    EXPECT_EQ(splitListenAddress("127.0.0.1:8090").value(), (std::pair<std::string, std::string>{"127.0.0.1", "8090"}));
    // The brackets of an IPv6 address are dropped from the host part, and port 0 is accepted.
    EXPECT_EQ(splitListenAddress("[::1]:0").value(), (std::pair<std::string, std::string>{"::1", "0"}));
    // The host must be present and numeric, so "localhost" is refused, and a port must be a number
    // no greater than 65535.
    for (const char* bad : {"8090", ":8090", "localhost:8090", "127.0.0.1:99999", "127.0.0.1:x"}) {
        EXPECT_FALSE(splitListenAddress(bad)) << bad;
    }
}

TEST(ConsoleSessionTest, SessionsEndWhenIdleOrTooOld) {
    using namespace std::chrono_literals;
    // The first limit is the idle time, the second the whole life of a session. Times are passed
    // in, so the test needs no waiting.
    SessionStore store(30min, 12h);
    const auto t0 = SessionStore::Clock::time_point{} + 1000h;
    const std::string token = store.open("ana", ConsoleRole::Operator, t0);
    const auto found = store.find(token, t0 + 29min);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, "ana");
    EXPECT_EQ(found->csrfToken.size(), 64u);
    EXPECT_NE(found->csrfToken, token);
    // The lookup at 29 minutes counts as use, so this one comes after 31 idle minutes, one more
    // than allowed.
    EXPECT_FALSE(store.find(token, t0 + 29min + 31min)) << "idle too long";

    const std::string busy = store.open("ana", ConsoleRole::Operator, t0);
    // Each lookup renews the idle time. The last one falls at 11h40, so the check at 12h01 comes
    // after 21 idle minutes and can only fail on the 12 hour limit.
    for (auto t = t0; t < t0 + 12h; t += 20min) ASSERT_TRUE(store.find(busy, t));
    EXPECT_FALSE(store.find(busy, t0 + 12h + 1min)) << "older than the longest session";

    const std::string other = store.open("ben", ConsoleRole::Viewer, t0);
    store.closeAllOf("ben");
    EXPECT_FALSE(store.find(other, t0));
    EXPECT_FALSE(store.find("not-a-token", t0));
}

TEST(ConsoleSessionTest, RepeatedFailuresLockANameForAWhile) {
    using namespace std::chrono_literals;
    SignInThrottle throttle;
    const auto t0 = SignInThrottle::Clock::time_point{} + 1000h;
    // Starting at 1 makes this one failure fewer than allowed. The next failure reaches the limit,
    // and failed() returns true for it because it sets the lock.
    for (std::size_t i = 1; i < SignInThrottle::kAllowedFailures; ++i) EXPECT_FALSE(throttle.failed("ana", t0));
    EXPECT_FALSE(throttle.locked("ana", t0));
    EXPECT_TRUE(throttle.failed("ana", t0 + 1min));
    EXPECT_TRUE(throttle.locked("ana", t0 + 2min));
    EXPECT_FALSE(throttle.locked("ben", t0 + 2min)) << "other names are not affected";
    // The lock runs from the failure that set it, at one minute past t0, not from the first
    // failure.
    EXPECT_FALSE(throttle.locked("ana", t0 + 1min + SignInThrottle::kLockout + 1s));

    // Failures spread wider than the window never add up to a lock.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(throttle.failed("cai", t0 + i * 16min));
}

TEST(ConsolePagesTest, OutsideTextIsShownAsText) {
    const std::string hostile = R"(<script>alert(1)</script>" onmouseover="x' &amp;)";
    // The ampersand of an existing "&amp;" is escaped again, so the reader sees the text exactly
    // as it was sent.
    EXPECT_EQ(escapeHTML(hostile), "&lt;script&gt;alert(1)&lt;/script&gt;&quot; onmouseover=&quot;x&#39; &amp;amp;");

    RowDetail row;
    row.table = "examorder";
    row.id = 5;
    row.state = "failed";
    row.fields = {{"patient_name", hostile}, {"ward", std::nullopt}};
    row.history = {{"2026-12-18T08:00:00+07:00", "failed", std::nullopt, hostile}};
    row.produced = {{"HIS keys", hostile}};
    row.requeueable = true;
    // The row itself can be requeued, so a missing form can only come from the viewer's lack of
    // the right.
    const std::string viewerPage = rowContent(row, Viewer{false, "tok"});
    EXPECT_THAT(viewerPage, Not(HasSubstr("<script>")));
    // A raw quote before onmouseover would end an attribute value and start a new attribute.
    EXPECT_THAT(viewerPage, Not(HasSubstr("\" onmouseover")));
    EXPECT_THAT(viewerPage, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_THAT(viewerPage, Not(HasSubstr("requeue-form"))) << "a viewer is offered no requeue";
    EXPECT_THAT(rowContent(row, Viewer{true, "tok"}), HasSubstr(R"(name="csrf" value="tok")"));

    FailedRow failed{"examorder", 5, hostile, "H", 1, std::nullopt, "2026-12-18T08:00:00+07:00", hostile};
    // The final true says that more rows follow, which is what brings out the next-page link. The
    // stuck row is rendered beside the failed one, and its key has the table:id form that
    // parseRowKey reads.
    const FailedPage found{{StuckRow{"examreport", 8, hostile, "P", 1, "2026-12-18T07:00:00+07:00"}},
                           std::chrono::minutes(15),
                           {failed},
                           true};
    const std::string list = failedContent(FailedQuery{"", hostile, "", "", ""}, found, Viewer{}, hostile);
    EXPECT_THAT(list, HasSubstr(R"(data-row="examreport:8")"));
    EXPECT_THAT(list, Not(HasSubstr("<script>")));
    EXPECT_THAT(list, HasSubstr("id=\"next-page\""));
    EXPECT_THAT(list, Not(HasSubstr("requeue-form")));

    SearchHit hit{"examorder", 5, "ACC-1", "MRN-1", hostile, "failed", "2026-12-18T08:00:00+07:00"};
    EXPECT_THAT(searchContent(hostile, {hit}, true), Not(HasSubstr("<script>")));
}

TEST(ConsolePagesTest, RefusedRequeueOffersNoConfirmation) {
    RequeueOutcome refused;
    refused.kind = RequeueOutcome::Kind::Refused;
    refused.rows = {SelectedRow{"examorder", 9, "ACC-9", "H", "claimed"}};
    // The one selected row is also the one in flight, so the page must name it and leave out the
    // form.
    refused.inFlight = refused.rows;
    const std::string page = confirmContent(refused, Viewer{true, "tok"});
    EXPECT_THAT(page, HasSubstr("id=\"refusal\""));
    EXPECT_THAT(page, HasSubstr("examorder:9"));
    EXPECT_THAT(page, Not(HasSubstr("confirm-form")));

    // The kind keeps its default here, which the pages take as a requeue that may go ahead.
    RequeueOutcome fine;
    fine.rows = {SelectedRow{"examorder", 9, "ACC-9", "H", "failed"}};
    EXPECT_THAT(confirmContent(fine, Viewer{true, "tok"}), HasSubstr("id=\"confirm-form\""));
    EXPECT_THAT(outcomeContent(fine), HasSubstr("Requeued 1 row(s)."));
}

// Samples are added up by their result label over the other labels: 7 + 3 = 10 delivered and 2
// failed. The metric name must match in full, or the "totalx" line would turn the 1 reconnect into
// 100.
TEST(ConsoleServicesTest, KeyCountsSumTheirSamples) {
    const auto counts = keyCounts(
        "# TYPE tavrinmiddle_dispatcher_rows_processed_total counter\n"
        "tavrinmiddle_dispatcher_rows_processed_total{path=\"notify\",table=\"examorder\",result=\"1\"} 7\n"
        "tavrinmiddle_dispatcher_rows_processed_total{path=\"poll\",table=\"examorder\",result=\"1\"} 3\n"
        "tavrinmiddle_dispatcher_rows_processed_total{path=\"poll\",table=\"examorder\",result=\"2\"} 2\n"
        "tavrinmiddle_database_reconnects_total{path=\"poll\"} 1\n"
        "tavrinmiddle_database_reconnects_totalx 99\n");
    EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::string>>{
                          {"delivered since start", "10"}, {"failed since start", "2"}, {"database reconnects", "1"}}));
}

}  // namespace
}  // namespace tavrin::admin
