// The built tavrinmiddle's real answers, one of each kind the HIS can get,
// checked against the API description in docs/openapi.yaml by
// tests/openapi/check_answers.pl (Debian: libjson-validator-perl,
// libyaml-libyaml-perl). A missing validator fails the test.

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/programs.hpp"

namespace tavrin {
namespace {

using nlohmann::json;
using testing::HeaderList;

// Used for the cases with credentials set; runRaw() writes the same two headers into its text by
// hand.
const HeaderList kAnswerCredentials = {{"x-id", testing::kTestXID}, {"x-key", testing::kTestXKey}};

const std::string kAnswerOrder =
    json{{"PatientID", "P-001"},       {"PatientName", "Siti Aminah"}, {"OrderControl", "NW"},
         {"AccessionNumber", "ACC-1"}, {"StudyName", "CT Thorax"},     {"Modality", "CT"}}
        .dump();

struct Upstream {
    unsigned status;
    std::string body;
    std::string contentType = "application/json";
};

// One request and the answer it must get. An empty upstream is a claim of its own: run() then
// checks that PostgREST was not contacted. The members are filled by position, so a new one with a
// default belongs at the end.
struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;                        // what the gateway must answer, so that each kind is really covered
    std::optional<Upstream> upstream;  // PostgREST's answer, when the request reaches it
    bool credentials = true;
};

// An exitCode of -1 means the command could not be started or did not end by a normal exit; other
// values are the command's own.
struct Outcome {
    int exitCode;
    std::string output;
};

// Runs the checker on the description and the recorded exchanges.
Outcome checkAgainstDescription(const std::filesystem::path& exchanges) {
    // The single quotes keep a path with blanks in one argument. 2>&1 brings error output into the
    // pipe too, so a missing Perl module shows up in the test's failure message.
    const std::string command = std::string("perl '") + TAVRIN_SOURCE_DIR + "/tests/openapi/check_answers.pl' '" +
                                TAVRIN_SOURCE_DIR + "/docs/openapi.yaml' '" + exchanges.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    // Covers only a failure to start the shell. When perl is not found, popen still succeeds and
    // the shell reports it through a non-zero exit code.
    if (pipe == nullptr) return {-1, "cannot run " + command};
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // Called after the output has been read to its end, so the checker cannot block on a full
    // pipe. The result is a wait status, not an exit code, and has to be unpacked with the macros
    // below.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Collects real exchanges and validates them together at the end. Each request goes through
// record(), which checks the status and stores the answer; expectAllDocumented() then hands the
// whole list to the checker, so it must come after the last request.
class OpenAPIConformance : public ::testing::Test {
protected:
    void start(const std::string& postgrestURL) {
        port_ = testing::freePort();
        program_ =
            std::make_unique<testing::RunningProgram>(TAVRINMIDDLE_BIN, testing::standardEnv(port_, postgrestURL));
        ASSERT_TRUE(testing::waitForPort(port_));
    }

    // The ASSERT returns early when there was no answer, so such an exchange fails the test but is
    // not stored. What is stored is the status received, not the expected one, so the checker
    // judges what the gateway really did.
    void record(const std::string& method, const std::string& target, const std::optional<testing::HTTPReply>& reply,
                int expectedStatus) {
        ASSERT_TRUE(reply) << method << " " << target << ": no answer";
        EXPECT_EQ(reply->status, expectedStatus) << method << " " << target << ": " << reply->body;
        // A missing Content-Type, possible for answers without a body, is stored as an empty
        // string so that each entry has the same members.
        exchanges_.push_back({{"method", method},
                              {"target", target},
                              {"status", reply->status},
                              {"contentType", reply->header("Content-Type").value_or("")},
                              {"body", reply->body}});
    }

    void run(const Case& c) {
        SCOPED_TRACE(c.name);
        if (c.upstream) upstream_.answer(c.upstream->status, c.upstream->body, c.upstream->contentType);
        const std::size_t before = upstream_.requests().size();
        record(c.method, c.target,
               testing::request(port_, c.method, c.target, c.credentials ? kAnswerCredentials : HeaderList{}, c.body),
               c.status);
        // Exactly one more request when the case has an upstream answer, and none otherwise. This
        // catches a gateway that gives the right status by the wrong route.
        EXPECT_EQ(upstream_.requests().size(), before + (c.upstream ? 1 : 0)) << "PostgREST reached or not as planned";
    }

    // A request written out byte by byte, for the answers of the HTTP layer
    // and for HEAD (whose answer has no body to read).
    void runRaw(const std::string& method, const std::string& target, const std::string& headers, int status) {
        SCOPED_TRACE(method + " " + target);
        // Each line in headers must bring its own line end, because the final \r\n is the blank
        // line that closes the header block.
        const std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nx-id: " + testing::kTestXID +
                                "\r\nx-key: " + testing::kTestXKey + "\r\nConnection: close\r\n" + headers + "\r\n";
        // The last argument is true for HEAD, whose reply must not be read as if a body followed.
        record(method, target, testing::sendRaw(port_, raw, method == "HEAD"), status);
    }

    void expectAllDocumented() {
        // Lives until the end of this method, so the exchange file still exists while the checker
        // reads it.
        testing::TempDir dir;
        // By default dump() throws on text that is not valid UTF-8, so the recorded bodies have to
        // be valid UTF-8.
        const auto file = dir.write("exchanges.json", exchanges_.dump(2));
        const Outcome outcome = checkAgainstDescription(file);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    }

    // Declared before program_ and so destroyed after it, which keeps the upstream there for as
    // long as the gateway runs.
    testing::FakeUpstream upstream_;
    unsigned short port_ = 0;
    std::unique_ptr<testing::RunningProgram> program_;
    // Starts as an array, so the file holds a list even before anything is recorded; a default
    // json value would be written as null.
    json exchanges_ = json::array();
};

TEST_F(OpenAPIConformance, EveryKindOfAnswerIsDescribed) {
    // An ASSERT inside start() only leaves start(). The wrapper ends the test here, so the cases
    // are not run against a gateway that did not come up.
    ASSERT_NO_FATAL_FAILURE(start(upstream_.baseURL()));
    const Upstream created{201, ""};
    const Upstream noRows{200, "[]"};
    // Several statuses show which check comes first: DELETE without credentials gets 401 and not
    // 405, and a body of 4 MiB plus one byte gets 413 although it is not JSON either. Other
    // methods on /order and /report give 405, whereas POST /health, /order/5 and unknown paths
    // give 204.
    const Case cases[] = {
        {"order stored", "POST", "/order", kAnswerOrder, 201, created},
        {"order not valid", "POST", "/order", R"({"ExamUrgent":"x","PatientSex":"Z","Ward":7})", 400, {}},
        {"order not an object", "POST", "/order", "[]", 400, {}},
        {"order without credentials", "POST", "/order", kAnswerOrder, 401, {}, false},
        {"order refused by PostgREST", "POST", "/order", kAnswerOrder, 409,
         Upstream{409, R"({"code":"23505","message":"duplicate key"})"}},
        {"PostgREST down for maintenance", "POST", "/order", kAnswerOrder, 503,
         Upstream{503, "down for maintenance", "text/plain"}},
        {"order lookup", "GET", "/order?acc=A1", "", 200, Upstream{200, R"([{"urllink":"http://pacs/9.pdf"}])"}},
        {"order lookup, no result yet", "GET", "/ORDER/?acc=A1", "", 404, noRows},
        {"order filter", "GET", "/order?modality=eq.CT", "", 200, Upstream{200, R"([{"id":1},{"id":2}])"}},
        {"order filter, unknown column", "GET", "/order?nope=eq.1", "", 400,
         Upstream{400, R"({"code":"42703","message":"column examorder.nope does not exist"})"}},
        {"order query without a query", "GET", "/order", "", 400, {}},
        {"report lookup", "GET", "/report?acc=A1", "", 200,
         Upstream{200, R"([{"id":3,"accession_number":"A1","report":"ok","report_status":"F",)"
                       R"("confirm_date_time":null}])"}},
        {"report lookup, none", "GET", "/report?acc=A1", "", 404, noRows},
        {"report lookup, PostgREST failing", "GET", "/report?acc=A1", "", 503,
         Upstream{503, "unavailable", "text/plain"}},
        {"report filter, no rows", "GET", "/report?accession_number=eq.X", "", 200, noRows},
        {"report filter without parameters", "GET", "/report?&", "", 400, {}},
        {"report post", "POST", "/report", "{}", 405, {}},
        {"put", "PUT", "/order", kAnswerOrder, 405, {}},
        {"delete without credentials", "DELETE", "/report", "", 401, {}, false},
        {"health", "GET", "/health", "", 200, {}},
        {"ready", "GET", "/Ready/", "", 200, {}},
        {"health without credentials", "GET", "/health", "", 401, {}, false},
        {"post to health", "POST", "/health", "", 204, {}},
        {"below a route", "GET", "/order/5", "", 204, {}},
        {"unknown path", "POST", "/orders", "{}", 204, {}},
        {"body over the limit", "POST", "/order", std::string(4 * 1024 * 1024 + 1, 'a'), 413, {}},
    };
    for (const Case& c : cases) run(c);

    // These three are built by hand: HEAD is refused with 405, a header padded with 5000
    // characters gives 431, and a transfer coding other than chunked gives 400.
    runRaw("HEAD", "/health", "", 405);
    runRaw("GET", "/health", "X-Padding: " + std::string(5000, 'p') + "\r\n", 431);
    runRaw("POST", "/order", "Transfer-Encoding: gzip\r\n", 400);
    expectAllDocumented();
}

// The gateway is pointed at a port with no listener, so its own 502 answers for storing, looking
// up and filtering are recorded and checked against the description.
TEST_F(OpenAPIConformance, UnreachablePostgrestIsDescribed) {
    ASSERT_NO_FATAL_FAILURE(start("http://127.0.0.1:" + std::to_string(testing::freePort()) + "/"));
    for (const Case& c : {Case{"order", "POST", "/order", kAnswerOrder, 502, {}},
                          Case{"order lookup", "GET", "/order?acc=A1", "", 502, {}},
                          Case{"report filter", "GET", "/report?issuer=eq.P", "", 502, {}}}) {
        SCOPED_TRACE(c.name);
        record(c.method, c.target, testing::request(port_, c.method, c.target, kAnswerCredentials, c.body), c.status);
    }
    expectAllDocumented();
}

}  // namespace
}  // namespace tavrin
