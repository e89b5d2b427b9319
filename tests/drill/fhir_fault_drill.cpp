// A FHIR server that answers 500, keeps silent past the time limit, or drops
// every connection for a while, and writes that fail and then succeed: the
// dispatcher keeps running, and every order ends exactly as the retry rules
// say (reads are tried once, writes three times), never without a result.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "standard/log_lines.hpp"
#include "tests/drill/drill.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/http_client.hpp"

namespace tavrin::drill {
namespace {

using namespace std::chrono_literals;

struct FHIRFaultDrill : ::testing::Test {
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db = std::make_unique<testing::TestDatabase>();
        proxy = std::make_unique<testing::FaultProxy>(fhir.port());
        auto env = testing::standardEnv(testing::freePort());
        env["DB_HOST"] = db->url();
        env["FHIR_URL"] = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/fhir/";
        env["DCM4CHEE_PATIENTS_URL"] = pacs.baseURL() + "pacs/patients";
        service = std::make_unique<Service>(TAVRINMIDDLE_BIN, env);
        ASSERT_TRUE(service->process().waitForMessage(tavrin::logline::kPollerStarted, 30s));
        ASSERT_TRUE(service->process().waitForLine(
            [](const auto& l) { return l.value("channel", "") == "examLocation"; }, 30s));
    }

    // One new order; returns "if_flag,result" once it has its outcome.
    std::string order(const std::string& accession) {
        const std::string id =
            scalar(*db,
                   "INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, "
                   "study_name, modality) VALUES ('MRN-" +
                       accession + "', 'Drill', 'NW', '" + accession + "', 'CT', 'CT') RETURNING id");
        const std::string where = " FROM middleware.examorder WHERE id = " + id;
        testing::eventually([&] { return scalar(*db, "SELECT result" + where) != "0"; }, 60s);
        return scalar(*db, "SELECT if_flag || ',' || result" + where);
    }

    // Requests the FHIR server received for `path`, by method.
    int received(const std::string& method, const std::string& path) const {
        int n = 0;
        for (const auto& r : fhir.requests()) n += r.method == method && r.path == path;
        return n;
    }

    std::unique_ptr<testing::TestDatabase> db;
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    std::unique_ptr<testing::FaultProxy> proxy;
    std::unique_ptr<Service> service;
};

TEST_F(FHIRFaultDrill, OutcomesFollowTheRetryRulesAndNothingStaysWithoutAResult) {
    const auto serverError = [](const http::Request&) -> std::optional<http::Response> {
        return http::Response::json(500, R"({"resourceType":"OperationOutcome"})");
    };

    EXPECT_EQ(order("F-OK-1"), "1,1");

    // Every call answered 500: the ServiceRequest read is tried once.
    fhir.setFault(serverError);
    EXPECT_EQ(order("F-500"), "1,2");
    EXPECT_EQ(received("GET", "/fhir/ServiceRequest/F-500"), 1);
    EXPECT_EQ(received("PUT", "/fhir/ServiceRequest/F-500"), 0);

    // No answer within the client's time limit.
    fhir.setFault([](const http::Request&) -> std::optional<http::Response> {
        std::this_thread::sleep_for(12s);
        return http::Response::json(500, "{}");
    });
    EXPECT_EQ(order("F-SILENT"), "1,2");
    EXPECT_EQ(received("GET", "/fhir/ServiceRequest/F-SILENT"), 1);
    fhir.setFault({});

    // Every connection dropped.
    proxy->refuseConnections(true);
    EXPECT_EQ(order("F-DROPPED"), "1,2");
    EXPECT_EQ(received("GET", "/fhir/ServiceRequest/F-DROPPED"), 0);
    proxy->refuseConnections(false);

    // The Patient write fails twice and then goes through: the order is
    // delivered on the third attempt.
    std::map<std::string, int> patientWrites;
    std::mutex mu;
    fhir.setFault([&](const http::Request& r) -> std::optional<http::Response> {
        if (r.method != "PUT" || !r.path.starts_with("/fhir/Patient/")) return std::nullopt;
        std::lock_guard lock(mu);
        if (++patientWrites[r.path] <= 2) return http::Response::json(503, "{}");
        return std::nullopt;
    });
    EXPECT_EQ(order("F-FLAP"), "1,1");
    EXPECT_EQ(received("PUT", "/fhir/Patient/MRN-F-FLAP"), 3);
    EXPECT_EQ(received("PUT", "/fhir/ServiceRequest/F-FLAP"), 1);

    // The ServiceRequest write fails for good: three attempts, then failed.
    fhir.setFault([&](const http::Request& r) -> std::optional<http::Response> {
        if (r.method == "PUT" && r.path.starts_with("/fhir/ServiceRequest/")) return http::Response::json(500, "{}");
        return std::nullopt;
    });
    EXPECT_EQ(order("F-WRITE-DOWN"), "1,2");
    EXPECT_EQ(received("PUT", "/fhir/ServiceRequest/F-WRITE-DOWN"), 3);
    EXPECT_EQ(received("PUT", "/fhir/Patient/MRN-F-WRITE-DOWN"), 1);
    fhir.setFault({});

    // Healthy again.
    EXPECT_EQ(order("F-OK-2"), "1,1");
    EXPECT_TRUE(service->running());
    EXPECT_EQ(number(*db, "SELECT count(*) FROM middleware.examorder WHERE if_flag = 0 OR result = 0"), 0);
    report("fhir faults", "orders through 500s, silence, dropped connections and failing writes",
           std::to_string(number(*db, "SELECT count(*) FROM middleware.examorder")));
    report("fhir faults", "failed write attempts (each retried up to three in all)",
           std::to_string(service->count(tavrin::logline::kAPIRequestFailed)));
}

}  // namespace
}  // namespace tavrin::drill
