#pragma once

// The start-up wiring of the customer handlers: from the service
// configuration it builds, once, the settings of every switched-on connector,
// the clients they use and the handler list in its fixed order (HIS report
// writer, HIS order writer, report verification), which is the order in
// which every item is offered to the handlers. Then the sync manager around
// that list.

#include <memory>
#include <vector>

#include "common/context.hpp"
#include "common/db/connection_manager.hpp"
#include "common/error.hpp"
#include "common/http/client.hpp"
#include "common/log/logger.hpp"
#include "custom/config.hpp"
#include "custom/connectors/his_connection.hpp"
#include "custom/connectors/his_order_writer.hpp"
#include "custom/connectors/his_report_writer.hpp"
#include "custom/connectors/practitioners.hpp"
#include "custom/connectors/verification.hpp"
#include "custom/sync/customer_sync.hpp"
#include "custom/sync/sync_manager.hpp"

namespace tavrin::custom {

// The typed settings of each connector, as the configuration gives them.
SyncSettings syncSettings(const Config& cfg);
HISDatabaseSettings hisDatabaseSettings(const Config& cfg);
HISReportWriterSettings hisReportWriterSettings(const Config& cfg);
HISOrderWriterSettings hisOrderWriterSettings(const Config& cfg);
PractitionerLookupSettings practitionerLookupSettings(const Config& cfg);
ReportVerificationSettings reportVerificationSettings(const Config& cfg);

class CustomerSyncFactory {
public:
    CustomerSyncFactory(log::Logger logger, Config cfg);

    // One handler for each switched-on connector, in list order. The first
    // failing set-up ends the whole list ("creating sync for <name>:
    // initializing Torvalen for <name>: …"); handlers already made are
    // dropped. An empty pool source is refused ("invalid pgPool type").
    Result<std::vector<std::unique_ptr<CustomerSyncHandler>>> createCustomerSyncs(const Context& ctx,
                                                                                  PoolSource pgPool) const;

private:
    log::Logger logger_;
    Config cfg_;
    // Shared by every HIS order writer built here, and kept by them.
    std::shared_ptr<TorvalenCache> cache_;
    // The FHIR client of the practitioner lookups: no time limit of its own,
    // no headers of ours, connections kept for the next lookup.
    std::shared_ptr<const http::HTTPClient> fhirClient_;
};

// Builds the handler list from `cfg` and the manager around it. Needs a
// connected `dbManager` ("database connection not available" otherwise), which
// must outlive the manager; a failing handler set-up reads "initializing
// customer syncs: …".
Result<std::unique_ptr<SyncManager>> makeSyncManager(const Context& ctx, const log::Logger& logger,
                                                     db::DBConnectionManager& dbManager, const Config& cfg);

}  // namespace tavrin::custom
