/*
 * Wires together the parts that both paths share and supplies the retry loop in which a path runs.
 * The constructor builds the clients, the processors and the write-back once. `runPath` then makes
 * a connection manager and work tables for each attempt and lends them to the caller's body, so
 * that a fault discards them while the shared parts live on.
 */
#include "standard/dispatcher/dispatcher.hpp"

#include <chrono>
#include <utility>

#include "common/fault.hpp"

namespace tavrin::dispatcher {

// Members are initialised in the order the class declares them, not in the order of this list.
// `metrics_` and `cfg_` must stay declared ahead of the clients, which read both here.
Dispatcher::Dispatcher(log::Logger logger, BackgroundConfig cfg, DispatcherMetrics* metrics, Pause pause)
    : ownRegistry_(metrics ? nullptr : std::make_unique<metrics::Registry>()),
      ownMetrics_(metrics ? nullptr : std::make_unique<DispatcherMetrics>(*ownRegistry_)),
      metrics_(metrics ? *metrics : *ownMetrics_),
      logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      pause_(realPauseUnlessSet(std::move(pause))),
      http_(http::ClientOptions{.timeout = kRequestLimit}),
      fhir_(http_, cfg_.fhirURL, logger_, {}, &metrics_.fhir()),
      pacs_(http_, cfg_.pacsURL, logger_, {}, &metrics_.pacs()),
      orders_(fhir_, pacs_, cfg_.timeZone, logger_),
      locations_(fhir_, logger_),
      writeBack_(std::make_shared<db::WriteBack>(cfg_.databaseURL, logger_)),
      earlyPass_(std::make_unique<EarlyPass>()) {}

// The pool is asked for through a lambda, so the tables follow a reconnection to the new pool. It
// captures `dbManager` by reference, so the manager must outlive the tables.
WorkTables Dispatcher::workTables(db::DBConnectionManager& dbManager, const Context& work, Path path) const {
    return WorkTables([&dbManager] { return dbManager.pool(); }, cfg_.databaseSchema, writeBack_, work, logger_,
                      metrics_.orders(path), metrics_.locations(path));
}

void Dispatcher::runPath(Path path, const StopContexts& stop, std::string_view connectFailed, std::string_view fault,
                         const std::function<void(db::DBConnectionManager&, WorkTables&)>& body,
                         const systemd::Heartbeat& heartbeat) const {
    using namespace std::chrono_literals;
    // Intake ends the loop and is given to the pauses, while the manager and the rows run under
    // `stop.work`.
    const Context& ctx = stop.intake;
    while (!ctx.cancelled()) {
        heartbeat.beat();
        try {
            db::DBConnectionManager dbManager(stop.work, cfg_.databaseURL, logger_);
            dbManager.countReconnectsIn(metrics_.reconnects(path));
            if (auto connected = dbManager.connect(); !connected) {
                logger_.error(connectFailed, "error", connected.error());
                (void)pause_(ctx, 10s);
                continue;
            }
            WorkTables tables = workTables(dbManager, stop.work, path);
            body(dbManager, tables);
            return;
        } catch (...) {
            logger_.error(fault, "panic", currentFaultDescription());
            (void)pause_(ctx, 5s);
        }
    }
}

}  // namespace tavrin::dispatcher
