#pragma once

// Builds the list of customer handlers once, at start-up, from the switches
// of the service configuration. The list's order is fixed (HIS report writer,
// HIS order writer, report verification) and is the order in which every
// item is offered to the handlers.

#include <memory>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "custom/config.hpp"
#include "custom/sync/customer_sync.hpp"

namespace tavrin::custom {

class CustomerSyncFactory {
public:
    CustomerSyncFactory(log::Logger logger, Config cfg);

    // One handler for each switched-on configuration, in list order. The
    // first failing set-up ends the whole list ("creating sync for <name>: …");
    // handlers already made are dropped. An empty pool source is refused
    // ("invalid pgPool type").
    Result<std::vector<std::unique_ptr<CustomerSyncHandler>>> CreateCustomerSyncs(const Context& ctx,
                                                                                 PoolSource pgPool) const;

    // The configurations of the switched-on handler types, in list order.
    std::vector<CustomerSyncConfig> getCustomerConfigs() const;

private:
    log::Logger logger_;
    Config cfg_;
};

}  // namespace tavrin::custom
