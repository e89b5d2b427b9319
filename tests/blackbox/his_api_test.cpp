// The HIS API of the built tavrinmiddle against a recording PostgREST
// stand-in, and in mock mode.

#include <signal.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/programs.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HeaderList;
using testing::kTestAnonKey;
using testing::kTestXID;
using testing::kTestXKey;

// call() puts these two headers in front of any extra ones, so a test that needs a request without
// credentials has to use testing::request directly, as the stop test does.
const HeaderList kCredentials = {{"x-id", kTestXID}, {"x-key", kTestXKey}};

// These six members are exactly the ones the "null" case below reports as missing. Taking one out
// would turn the expected 201 answers into 400.
const json kValidOrder = {
    {"PatientID", "P-001"},       {"PatientName", "Siti Aminah"}, {"OrderControl", "NW"},
    {"AccessionNumber", "ACC-1"}, {"StudyName", "CT Thorax"},     {"Modality", "CT"},
};

// The first list is taken by value, so appending changes a copy and kCredentials stays as it is.
// Names are not merged: a header present in both lists is sent twice.
HeaderList with(HeaderList headers, const HeaderList& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// A gateway whose PostgREST is a recording stand-in (or a given address).
class HISAPI : public ::testing::Test {
protected:
    // Picks a port, launches the gateway on it and waits until it accepts connections. The ASSERT
    // only leaves this helper, so a test body that calls start() itself runs on after a failure,
    // while a failure inside SetUp keeps the body from running.
    void start(const std::string& postgrestURL) {
        port_ = testing::freePort();
        program_ =
            std::make_unique<testing::RunningProgram>(TAVRINMIDDLE_BIN, testing::standardEnv(port_, postgrestURL));
        ASSERT_TRUE(testing::waitForPort(port_));
    }
    // Runs before each test body. A test that needs another PostgREST address drops program_ and
    // calls start() again, or derives a fixture that overrides this.
    void SetUp() override { start(upstream_.baseURL()); }

    // The optional is empty when no reply came back, so tests assert on it before they read the
    // status or body.
    std::optional<testing::HTTPReply> call(std::string_view method, std::string_view target, std::string_view body = {},
                                           const HeaderList& extra = {}) {
        return testing::request(port_, method, target, with(kCredentials, extra), body);
    }

    // Waits up to five seconds for the message, since the gateway writes its log from another
    // process and the line may arrive after the HTTP answer. A missing line is recorded as a
    // non-fatal failure and gives a null value.
    json lastLine(std::string_view msg) const {
        const auto line = program_->process->waitForMessage(std::string(msg), 5s);
        EXPECT_TRUE(line) << "no line " << msg;
        // Going through text turns the helper's line into a plain nlohmann value, which the tests
        // can index and compare.
        return line ? json::parse(line->dump()) : json();
    }

    // Sees only what the gateway has written to stdout up to this moment. Call it last, after
    // lastLine() has waited for the lines that could carry the key.
    void expectNoSecretLogged() const {
        const std::string out = program_->process->stdoutText();
        EXPECT_EQ(out.find(kTestAnonKey), std::string::npos);
        EXPECT_EQ(out.find(kTestXKey), std::string::npos);
    }

    // Members are destroyed in reverse order, so program_ goes first and the upstream outlives the
    // gateway that talks to it.
    testing::FakeUpstream upstream_;
    unsigned short port_ = 0;
    std::unique_ptr<testing::RunningProgram> program_;
};

// Follows one order from the HIS through to the row PostgREST receives, then checks what was
// logged about it. The upstream's 201 has an empty body, so the text in the reply is the gateway's
// own.
TEST_F(HISAPI, OrderIsForwardedAsTheExactRowWithTheHISHeaders) {
    upstream_.answer(201, "");
    json order = kValidOrder;
    // The added members each show one mapping rule: a number stays a number (70), text keeps its
    // outer blanks ("  ICU  "), a numeric text is trimmed and converted (" 1 " becomes 1), and a
    // member with no column is left out of the row.
    order["PatientWeight"] = 70;
    order["Ward"] = "  ICU  ";
    order["ExamUrgent"] = " 1 ";
    order["Unknown"] = "dropped";
    auto reply =
        call("POST", "/order", order.dump(), {{"X-Trace", "t-1"}, {"content-type", "application/json; charset=utf-8"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(json::parse(reply->body), json::parse(R"({"kode":201,"pesan":"Order berhasil ditambahkan"})"));

    ASSERT_TRUE(upstream_.waitForRequests(1));
    const auto sent = upstream_.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    // The real key must be in the address that is sent. Only the logged address, checked further
    // down, has it masked.
    EXPECT_EQ(sent.target, std::string("/examorder?apikey=") + kTestAnonKey);
    EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");  // the HIS's value wins
    EXPECT_EQ(sent.header("X-Id"), kTestXID);
    EXPECT_EQ(sent.header("X-Key"), kTestXKey);
    EXPECT_EQ(sent.header("X-Trace"), "t-1");
    // The names are compared by exact spelling here: x-id, x-key and content-type went in as lower
    // case and must come out as X-Id, X-Key and Content-Type. The superset match leaves room for
    // headers the HTTP client adds.
    std::vector<std::string> names;
    for (const auto& h : sent.headers) names.push_back(h.name);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"Content-Type", "X-Id", "X-Key", "X-Trace"}));  // canonical

    // Members in ascending order, no insignificant white space.
    const std::regex now(R"("order_datetime":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")");
    // The time differs on each run, so its shape is checked first and its value is then masked
    // before the exact comparison.
    EXPECT_TRUE(std::regex_search(sent.body, now)) << sent.body;
    // Columns the order did not supply are sent as null and not left out. The values if_flag 0,
    // result 0 and issuer "H" do not come from the order; the gateway fills them in.
    const std::string expected =
        R"({"accession_number":"ACC-1","attending_doctor":null,"body_part":null,"clinic_comments":null,)"
        R"("exam_room":null,"exam_urgent":1,"field1":null,"field2":null,"if_flag":0,"insurance":null,"issuer":"H",)"
        R"("modality":"CT","operator_name":null,"order_control":"NW",)"
        R"("order_datetime":"@","order_department":null,"ordering_doctor":null,"patient_birthday":null,)"
        R"("patient_class":null,"patient_id":"P-001","patient_name":"Siti Aminah","patient_sex":null,)"
        R"("patient_weight":70,"reason_for_study":null,"referring_doctor":null,"result":0,)"
        R"("scheduled_datetime":null,"sickness_name":null,"study_code":null,"study_name":"CT Thorax",)"
        R"("urllink":null,"urllink2":null,"ward":"  ICU  "})";
    std::string body = sent.body;
    // The searched text "order_datetime":" with its quotes and colon is 18 characters long, so at
    // points to the first digit of the year. The time itself, YYYY-MM-DD HH:MM:SS, takes 19
    // characters and is replaced by one @.
    const auto at = body.find("\"order_datetime\":\"") + 18;
    body.replace(at, 19, "@");
    // Compares text and not parsed JSON, so a changed member order or an added blank fails the
    // test too.
    EXPECT_EQ(body, expected);

    const json making = lastLine(tavrin::logline::kOrderPostForwarding);
    EXPECT_EQ(making["url"], "http://127.0.0.1:" + std::to_string(upstream_.port()) + "/examorder?apikey=****");
    // Logged header values are lists, because a header may occur more than once, so the mask
    // appears as a list with one element.
    EXPECT_EQ(making["headers"]["X-Key"], json::array({"****"}));
    EXPECT_EQ(making["bodySize"], sent.body.size());
    expectNoSecretLogged();
}

// PostgREST's status is passed on unchanged. Its body goes into pesan as a JSON value when it
// parses and as a plain string when it does not. Bodies that fail the gateway's own checks get 400
// and must not reach PostgREST.
TEST_F(HISAPI, OrderAnswersFollowPostgrest) {
    struct Case {
        const char* name;
        std::string body;
        unsigned upstreamStatus;
        std::string upstreamBody;
        int status;
        json answer;
        bool forwarded;
    };
    // The nested braces follow nlohmann's rule: a list made up only of pairs that start with a
    // string becomes an object, anything else an array. So the code and message pairs form an
    // object, and the six error texts form an array. Note that a body of null is not refused like
    // [] is: it counts as an order without members and yields the full list of validation errors,
    // whose order is compared as well.
    const Case cases[] = {
        {"conflict with a JSON error",
         kValidOrder.dump(),
         409,
         R"({"code":"23505","message":"duplicate key"})",
         409,
         {{"kode", 409}, {"pesan", {{"code", "23505"}, {"message", "duplicate key"}}}},
         true},
        {"server error with text",
         kValidOrder.dump(),
         503,
         "down for maintenance",
         503,
         {{"kode", 503}, {"pesan", "down for maintenance"}},
         true},
        {"empty body", "", 0, "", 400, {{"kode", 400}, {"pesan", "error"}, {"error", "Invalid request body"}}, false},
        {"an array", "[]", 0, "", 400, {{"kode", 400}, {"pesan", "error"}, {"error", "Invalid request body"}}, false},
        {"trailing text",
         kValidOrder.dump() + " x",
         0,
         "",
         400,
         {{"kode", 400}, {"pesan", "error"}, {"error", "Invalid request body"}},
         false},
        {"null",
         "null",
         0,
         "",
         400,
         {{"kode", 400},
          {"pesan", "Validasi gagal"},
          {"errors",
           {"AccessionNumber wajib diisi", "PatientID wajib diisi", "PatientName tidak bisa kosong",
            "OrderControl wajib diisi", "StudyName tidak bisa kosong", "Modality tidak bisa kosong"}}},
         false},
    };
    std::size_t forwarded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upstream_.answer(c.upstreamStatus, c.upstreamBody);
        auto reply = call("POST", "/order", c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(json::parse(reply->body), c.answer);
        if (c.forwarded) ++forwarded;
        EXPECT_EQ(upstream_.requests().size(), forwarded);
    }
}

// A non-empty acc turns a GET into a lookup of one row: the gateway builds the whole filter
// itself, sorts by id descending with limit 1, and answers with a single object, or 404 when
// PostgREST returns no rows.
TEST_F(HISAPI, LookupsAskForTheNewestRowWithAnEncodedAccessionNumber) {
    const std::string resource = std::string("?apikey=") + kTestAnonKey;
    struct Case {
        const char* name;
        std::string target;
        std::string upstreamBody;
        // The full target is compared, so parameter order matters: limit comes first for orders
        // and last for reports, and only orders are narrowed with order_control=eq.CM.
        std::string sentTarget;
        int status;
        json answer;
    };
    // The value is decoded once and encoded again. A%201%26id%3Dgt.0%25 means "A 1&id=gt.0%" and
    // must leave as one value, so its & cannot start a new filter; the second acc is ignored. A
    // plus sign counts as a blank and leaves as %20. An order answer keeps only urllink, while a
    // report answer keeps the whole row, with kode overwritten by the status ("x" becomes 200).
    const Case cases[] = {
        {"order found",
         "/order?acc=A1",
         R"([{"id":9,"urllink":"http://pacs/9.pdf"}])",
         "/examorder" + resource + "&limit=1&order_control=eq.CM&accession_number=eq.A1&order=id.desc",
         200,
         {{"kode", 200}, {"urllink", "http://pacs/9.pdf"}}},
        {"order not found",
         "/Order/?acc=A1",
         "[]",
         "/examorder" + resource + "&limit=1&order_control=eq.CM&accession_number=eq.A1&order=id.desc",
         404,
         {{"kode", 404}, {"urllink", nullptr}}},
        {"accession number that tries to add filters",
         "/order?acc=A%201%26id%3Dgt.0%25&acc=second",
         "[]",
         "/examorder" + resource +
             "&limit=1&order_control=eq.CM&accession_number=eq.A%201%26id%3Dgt.0%25&order=id.desc",
         404,
         {{"kode", 404}, {"urllink", nullptr}}},
        {"report found",
         "/report?acc=A1",
         R"([{"id":3,"report":"ok","kode":"x"}])",
         "/examreport" + resource + "&accession_number=eq.A1&order=id.desc&limit=1",
         200,
         {{"id", 3}, {"report", "ok"}, {"kode", 200}}},
        {"report not found",
         "/report?acc=A+1",
         "[]",
         "/examreport" + resource + "&accession_number=eq.A%201&order=id.desc&limit=1",
         404,
         {{"kode", 404}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upstream_.answer(200, c.upstreamBody);
        const auto before = upstream_.requests().size();
        auto reply = call("GET", c.target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(json::parse(reply->body), c.answer);
        // Fatal on purpose: back() on an empty list would be undefined behaviour, and an older
        // request would give a misleading comparison.
        ASSERT_EQ(upstream_.requests().size(), before + 1);
        const auto sent = upstream_.requests().back();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.target, c.sentTarget);
        EXPECT_EQ(sent.header("X-Key"), kTestXKey);
    }
    const json built = lastLine(tavrin::logline::kOrderQueryBuilt);
    // The & after the mask shows that masking stops at the end of the key and leaves the rest of
    // the query readable in the log.
    EXPECT_THAT(built.value("finalURL", ""), ::testing::HasSubstr("apikey=****&"));
    expectNoSecretLogged();
}

// Without a non-empty acc the query is passed on as filters, and the answer is a list: pesan holds
// the rows and jumlah_pesan their number. No rows is still a 200 here, unlike the 404 of a lookup.
TEST_F(HISAPI, FiltersArePassedOnAndAnsweredAsLists) {
    const std::string resource = std::string("?apikey=") + kTestAnonKey;
    struct Case {
        const char* name;
        std::string target;
        unsigned upstreamStatus;
        std::string upstreamBody;
        std::string sentTarget;  // empty: nothing sent
        int status;
        json answer;
    };
    // Of a repeated parameter the last one is sent, so eq.MR followed by eq.CT leaves as eq.CT. An
    // error object from PostgREST counts as one message, hence jumlah_pesan 1. A missing query and
    // a query holding only & are both refused before PostgREST, but with different error texts.
    const Case cases[] = {
        {"rows",
         "/order?modality=eq.MR&modality=eq.CT",
         200,
         R"([{"id":1},{"id":2}])",
         "/examorder" + resource + "&modality=eq.CT",
         200,
         {{"kode", 200}, {"pesan", {{{"id", 1}}, {{"id", 2}}}}, {"jumlah_pesan", 2}}},
        {"no rows",
         "/report?accession_number=eq.X&order=id.desc",
         200,
         "[]",
         "/examreport" + resource + "&accession_number=eq.X&order=id.desc",
         200,
         {{"kode", 200}, {"pesan", "No data available"}, {"jumlah_pesan", 0}}},
        {"empty acc is a filter",
         "/report?acc=",
         200,
         "[]",
         "/examreport" + resource + "&acc=",
         200,
         {{"kode", 200}, {"pesan", "No data available"}, {"jumlah_pesan", 0}}},
        {"unknown column",
         "/order?nope=eq.1",
         400,
         R"({"code":"42703","message":"column examorder.nope does not exist"})",
         "/examorder" + resource + "&nope=eq.1",
         400,
         {{"kode", 400},
          {"pesan", {{"code", "42703"}, {"message", "column examorder.nope does not exist"}}},
          {"jumlah_pesan", 1}}},
        {"no query",
         "/order",
         200,
         "",
         "",
         400,
         {{"kode", 400}, {"pesan", "error"}, {"error", "Query parameter required"}}},
        {"no parameter",
         "/report?&",
         200,
         "",
         "",
         400,
         {{"kode", 400}, {"pesan", "error"}, {"error", "Invalid query parameters"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upstream_.answer(c.upstreamStatus, c.upstreamBody);
        const auto before = upstream_.requests().size();
        auto reply = call("GET", c.target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(json::parse(reply->body), c.answer);
        if (c.sentTarget.empty()) {
            EXPECT_EQ(upstream_.requests().size(), before);
        } else {
            ASSERT_EQ(upstream_.requests().size(), before + 1);
            EXPECT_EQ(upstream_.requests().back().target, c.sentTarget);
        }
    }
}

// Whatever the body, the gateway must give an answer of 400 or 201 and keep running; which of the
// two is left open except for the last input.
TEST_F(HISAPI, BadInputNeverBreaksTheGateway) {
    upstream_.answer(201, "");
    json duplicate = kValidOrder;
    // substr(1) drops the opening brace of the valid order, so its members follow the new one and
    // Modality occurs twice: first "MR", later "CT".
    const std::string withDuplicate = R"({"Modality":"MR",)" + duplicate.dump().substr(1);
    // The inputs stress different parts: nesting 200000 levels deep, a number too large for a
    // double, a string with an invalid escape, a size just under the limit, and duplicate members.
    // The long one adds 22 characters around its 4 MiB minus 40 letters, so it ends 18 bytes below
    // 4 MiB. withDuplicate has to stay last, because the check after the loop reads the latest
    // forwarded request.
    const std::string inputs[] = {
        std::string(200000, '[') + std::string(200000, ']'),
        R"({"PatientWeight":1e999999})",
        std::string(R"({"PatientName":"bad \xff\xfe"})"),
        R"({"AccessionNumber":")" + std::string(4 * 1024 * 1024 - 40, 'a') + R"("})",
        withDuplicate,
    };
    for (const std::string& body : inputs) {
        auto reply = call("POST", "/order", body);
        ASSERT_TRUE(reply) << body.substr(0, 60);
        EXPECT_TRUE(reply->status == 400 || reply->status == 201) << reply->status;
    }
    // Of duplicate members the last one counts.
    ASSERT_TRUE(upstream_.waitForRequests(1));
    EXPECT_EQ(json::parse(upstream_.requests().back().body)["modality"], "CT");
    // A later request that still gets 200 shows the process survived all the inputs.
    EXPECT_EQ(call("GET", "/health")->status, 200);
}

TEST_F(HISAPI, UnreachablePostgrestGives502WithoutLeakingTheKey) {
    // Stops the gateway from SetUp first. start() builds the new program before it assigns
    // program_, so without this both would run for a moment.
    program_.reset();
    // A port that was just found free has no listener, so the connection fails at once and no time
    // limit is involved.
    start("http://127.0.0.1:" + std::to_string(testing::freePort()) + "/");
    auto order = call("POST", "/order", kValidOrder.dump());
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, 502);
    EXPECT_EQ(json::parse(order->body),
              json::parse(R"({"kode":502,"pesan":"error","error":"Failed to forward request"})"));
    auto report = call("GET", "/report?acc=A1");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 502);
    EXPECT_EQ(json::parse(report->body),
              json::parse(R"({"kode":502,"pesan":"error","error":"Failed to fetch report data"})"));

    // The error text names the address that failed, so the key has to be masked there as well as
    // in the url member.
    EXPECT_THAT(lastLine(tavrin::logline::kOrderPostNotForwarded).value("error", ""),
                ::testing::HasSubstr("apikey=****"));
    const json failed = lastLine(tavrin::logline::kUpstreamRequestFailed);
    EXPECT_THAT(failed.value("error", ""), ::testing::HasSubstr("apikey=****"));
    EXPECT_THAT(failed.value("url", ""),
                ::testing::EndsWith("apikey=****&accession_number=eq.A1&order=id.desc&limit=1"));
    // The result is not needed: lastLine() itself fails the test when the line is missing.
    lastLine(tavrin::logline::kReportQueryFailed);
    expectNoSecretLogged();
}

// The upstream holds its answer for 15 seconds, longer than the gateway is willing to wait. The
// measured time must lie from 9 up to 15 seconds: less would mean it gave up early, more that it
// waited for the upstream.
TEST_F(HISAPI, SlowPostgrestGives502AfterTheClientLimit) {
    upstream_.delayAnswers(15s);
    const auto started = std::chrono::steady_clock::now();
    auto reply = call("GET", "/order?acc=A1");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(json::parse(reply->body)["error"], "Failed to fetch order data");
    EXPECT_GE(took, 9s);  // the gateway waited for its limit, not for the upstream
    EXPECT_LT(took, 15s);
}

// Same fixture with a mock address. The upstream_ member still exists but is not configured, which
// lets a test prove that nothing is sent to it.
class MockMode : public HISAPI {
protected:
    // Upper case here and lower case in the second test: the scheme is recognised in both
    // spellings.
    void SetUp() override { start("MOCK://postgrest/"); }
};

TEST_F(MockMode, AnswersFromCannedData) {
    auto order = call("POST", "/order", kValidOrder.dump());
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, 201);
    EXPECT_EQ(json::parse(order->body), json::parse(R"({"kode":201,"pesan":"Order berhasil ditambahkan"})"));
    EXPECT_EQ(call("POST", "/order", "{}")->status, 400);  // validation still runs

    auto lookup = call("GET", "/order?acc=A1");
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->status, 200);
    EXPECT_EQ(json::parse(lookup->body), json::parse(R"({"kode":200,"urllink":"https://example.com/report.pdf"})"));

    // The canned row echoes the filter as it was passed, operator included, so "eq.X" comes back
    // and not "X". In the same way the report lookup below returns "eq.A1", which shows the filter
    // the gateway built from acc=A1.
    auto filtered = json::parse(call("GET", "/order?patient_id=eq.X")->body);
    EXPECT_EQ(filtered["jumlah_pesan"], 1);
    EXPECT_EQ(filtered["pesan"][0]["patient_id"], "eq.X");
    EXPECT_EQ(filtered["pesan"][0]["order_data"], json::parse(R"({"patient":"eq.X"})"));
    EXPECT_EQ(filtered["pesan"][0]["accession_number"], "ACC001");

    auto report = json::parse(call("GET", "/report?acc=A1")->body);
    EXPECT_EQ(report["kode"], 200);
    EXPECT_EQ(report["accession_number"], "eq.A1");
    EXPECT_EQ(report["report_status"], "C");

    EXPECT_EQ(json::parse(call("GET", "/report?accession_number=eq.A2")->body)["jumlah_pesan"], 1);
    EXPECT_EQ(json::parse(call("GET", "/report?modality=CT")->body),
              json::parse(R"({"kode":200,"pesan":"No data available","jumlah_pesan":0})"));
    EXPECT_EQ(upstream_.requests().size(), 0u);
}

// With nothing between the scheme and the resource name, no canned row is found: a lookup gives
// 404 and a filter gives an empty list, while posting an order still succeeds.
TEST_F(MockMode, ResourceInTheHostGivesEmptyAnswers) {
    program_.reset();
    start("mock://");
    EXPECT_EQ(call("POST", "/order", kValidOrder.dump())->status, 201);
    auto lookup = call("GET", "/order?acc=A1");
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->status, 404);
    EXPECT_EQ(json::parse(call("GET", "/report?modality=CT")->body)["pesan"], "No data available");
}

// A stop signal while a request is under way: the gateway takes no new
// connection and closes idle ones, answers the open request, and the
// program exits 0.
TEST_F(HISAPI, AStopSignalLetsTheOpenRequestFinish) {
    upstream_.answer(201, "");
    // Keeps the order open long enough for the signal and the checks on the other connections to
    // happen while it is still unanswered.
    upstream_.delayAnswers(1500ms);
    // Connected before the signal and left without a request, so it is an idle connection when the
    // stop begins.
    testing::RawConnection idle(port_);
    ASSERT_TRUE(idle.connected());
    // The async policy starts a thread right away. A deferred call would not send the order until
    // get(), and the wait on the next line would fail.
    auto open = std::async(std::launch::async, [&] { return call("POST", "/order", kValidOrder.dump()); });
    // The signal must not be sent before the order has reached the upstream, or there would be no
    // open request to finish.
    ASSERT_TRUE(upstream_.waitForRequests(1));

    program_->process->signal(SIGTERM);
    ASSERT_TRUE(program_->process->waitForMessage(tavrin::logline::kGatewayStopping));
    std::this_thread::sleep_for(200ms);  // the listener closes right after that line
    EXPECT_FALSE(idle.readReply(false, 2s)) << "an idle connection stays open during the stop";
    // Sent without credentials, which does not matter: even a 401 would mean the connection was
    // served, and only the absence of a reply passes.
    EXPECT_FALSE(testing::request(port_, "GET", "/health")) << "a new connection was served during the stop";

    const auto reply = open.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->header("Connection"), std::optional<std::string>("close"));
    ASSERT_EQ(program_->process->waitExit(15s), 0) << program_->process->stdoutText();
    // Read after the exit, when no more output can follow, so the last element is the program's
    // final line.
    const auto last = program_->process->logLines().back();
    EXPECT_EQ(last["msg"], tavrin::logline::kApplicationStopped);
    EXPECT_EQ(last["rows_released"], 0);
}

}  // namespace
}  // namespace tavrin
