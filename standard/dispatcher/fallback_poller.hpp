#pragma once

// The poll path of the dispatcher: every 5 seconds, the waiting rows written
// through the HIS API (issuer 'H', if_flag 0) that no notification brought.

#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/db/connection_manager.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "standard/config.hpp"

namespace tavrin::dispatcher {

// Runs the poll path until `ctx` is cancelled, with its own connection
// manager; starts afresh after a failed first connection (10 s later) or an
// unexpected fault (5 s later).
void StartFallbackPoller(const Context& ctx, const log::Logger& logger, const BackgroundConfig& cfg);

// One pass: waiting orders, then waiting locations, each in ascending id order.
void runFallbackOnce(const Context& ctx, const std::shared_ptr<db::PgPool>& pool, const BackgroundConfig& cfg,
                     const log::Logger& logger, db::DBConnectionManager& dbManager);

// Up to 100 ids (as text, lowest first) of the waiting issuer 'H' rows of
// `table` (schema-qualified, inserted as given).
Result<std::vector<std::string>> queryPendingIDs(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
                                                 const std::string& table);

}  // namespace tavrin::dispatcher
