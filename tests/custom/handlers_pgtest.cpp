/*
 * Checks how configuration becomes connector settings and a list of sync handlers. The first test
 * copies a filled Config into the settings of each connector. The second builds handlers through
 * the factory while switching them off one by one, which reveals the order in which they are
 * created and the error that stops the list.
 */
#include "custom/handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/custom/sync_database_fixture.hpp"

namespace tavrin::custom {
namespace {

using ::testing::IsEmpty;

struct HandlerWiringTest : testing::SyncDatabaseTest {};

TEST_F(HandlerWiringTest, EachConnectorGetsItsSettingsFromTheConfiguration) {
    Config cfg = baseConfig();
    cfg.torvalenDatabaseURL = "his:pw@tcp(127.0.0.1:1)/his";
    // 2,500,001 microseconds is 2500.001 milliseconds. Rounding down or to nearest would give
    // 2500, so this value proves the rounding up expected below.
    cfg.torvalenDatabaseTimeout = std::chrono::microseconds(2'500'001);
    cfg.torvalenOrderFHIRMode = "api";
    cfg.torvalenTimeCorrection = 7;
    cfg.torvalenRetryAttempts = 3;
    cfg.fhirURL = "http://fhir/";
    cfg.raveloReportXAPIKey = "key";
    cfg.raveloReportVerifyURL = "http://v/verify";
    cfg.raveloRetryAttempts = 4;

    const HISDatabaseSettings his = hisDatabaseSettings(cfg);
    EXPECT_EQ(his.databaseURL, "his:pw@tcp(127.0.0.1:1)/his");
    EXPECT_EQ(his.timeout, std::chrono::milliseconds(2501));  // whole milliseconds, rounded up
    const HISReportWriterSettings report = hisReportWriterSettings(cfg);
    // One correction setting feeds both the report writer and the order writer.
    EXPECT_EQ(report.timeCorrection, 7);
    const HISOrderWriterSettings order = hisOrderWriterSettings(cfg);
    EXPECT_EQ(order.timeCorrection, 7);
    // The two retry settings differ, 3 here and 4 for verification, so swapping them would show.
    EXPECT_EQ(order.retryAttempts, 3);
    const PractitionerLookupSettings staff = practitionerLookupSettings(cfg);
    EXPECT_EQ(staff.fhirMode, "api");
    EXPECT_EQ(staff.fhirURL, "http://fhir/");
    const ReportVerificationSettings verification = reportVerificationSettings(cfg);
    EXPECT_EQ(verification.xAPIKey, "key");
    EXPECT_EQ(verification.verifyURL, "http://v/verify");
    EXPECT_EQ(verification.retryAttempts, 4);
}

// The order is read from the refusals: with everything on, torvalen_report fails first, and once
// it is off torvalen_order does.
TEST_F(HandlerWiringTest, TheFactoryBuildsTheSwitchedOnHandlersInItsFixedOrder) {
    Config cfg = baseConfig();
    cfg.torvalenReportEnabled = true;
    cfg.torvalenOrderEnabled = true;
    cfg.raveloReportEnabled = true;
    // The address is well formed but expected to have no listener, so set-up gets as far as the
    // ping and fails there.
    cfg.torvalenDatabaseURL = "his:pw@tcp(127.0.0.1:1)/his";
    cfg.torvalenOrderFHIRMode = "api";
    cfg.fhirURL = "http://fhir/";
    cfg.raveloReportXAPIKey = "key";
    cfg.raveloReportVerifyURL = "http://v/verify";

    // Nothing answers at the HIS address, so the HIS writers cannot be set
    // up; the first refusal ends the list.
    auto refused = CustomerSyncFactory(logs.logger(), cfg).createCustomerSyncs(Context(), currentPool());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                ::testing::StartsWith("creating sync for torvalen_report: initializing Torvalen for torvalen_report: "
                                      "torvalen mysql ping failed: "));
    cfg.torvalenReportEnabled = false;
    EXPECT_THAT(CustomerSyncFactory(logs.logger(), cfg).createCustomerSyncs(Context(), currentPool()).error().message(),
                ::testing::StartsWith("creating sync for torvalen_order: initializing Torvalen for torvalen_order: "
                                      "torvalen mysql ping failed: "));

    // With both HIS writers off the database address is still set but no longer matters, and the
    // remaining handler is built.
    cfg.torvalenOrderEnabled = false;
    auto made = CustomerSyncFactory(logs.logger(), cfg).createCustomerSyncs(Context(), currentPool());
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ((*made)[0]->name(), "ravelo_report");

    // The base configuration switches no handler on, which gives an empty list and not an error.
    EXPECT_THAT(CustomerSyncFactory(logs.logger(), baseConfig()).createCustomerSyncs(Context(), currentPool()).value(),
                IsEmpty());
    // An empty pool source is refused, although the same configuration succeeded above with a real
    // pool.
    EXPECT_EQ(CustomerSyncFactory(logs.logger(), cfg).createCustomerSyncs(Context(), PoolSource()).error().message(),
              "invalid pgPool type");
}

}  // namespace
}  // namespace tavrin::custom
