#pragma once

// The order dispatcher, made once at start: its HTTP client (a 10-second
// limit per request), the FHIR and PACS clients over it, the order and
// location processors that use them, the write-back that records outcomes
// (and keeps those it could not write yet), and the poller's early-pass
// request. The notifier and the poller are given the dispatcher; each path
// owns its connection manager and its view of the work tables.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/context.hpp"
#include "common/db/connection_manager.hpp"
#include "common/db/write_back.hpp"
#include "common/http/client.hpp"
#include "common/log/logger.hpp"
#include "common/service_runner.hpp"
#include "common/systemd/watchdog.hpp"
#include "common/time/pause.hpp"
#include "standard/config.hpp"
#include "standard/dispatcher/dispatcher_metrics.hpp"
#include "standard/dispatcher/early_pass.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/location_processing.hpp"
#include "standard/dispatcher/order_processing.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

// The limit of one request to the FHIR server or the PACS.
inline constexpr std::chrono::seconds kRequestLimit{10};

class Dispatcher {
public:
    // Counts into `metrics` (which outlives the dispatcher), or into a
    // registry of its own when none is given. The paths wait between their
    // attempts with `pause` (empty: for real).
    Dispatcher(log::Logger logger, BackgroundConfig cfg, DispatcherMetrics* metrics = nullptr, Pause pause = {});
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    const log::Logger& logger() const { return logger_; }
    const BackgroundConfig& config() const { return cfg_; }
    // How the paths wait before they try again.
    const Pause& pause() const { return pause_; }
    const OrderProcessor& orders() const { return orders_; }
    const LocationProcessor& locations() const { return locations_; }
    db::WriteBack& writeBack() const { return *writeBack_; }
    EarlyPass& earlyPass() const { return *earlyPass_; }
    DispatcherMetrics& metrics() const { return metrics_; }

    // A path's view of the work tables: over `dbManager`'s pool of the
    // moment, its rows' work under `work`, counted as `path`'s.
    WorkTables workTables(db::DBConnectionManager& dbManager, const Context& work, Path path = Path::Poll) const;

    // Runs one path until the stop. Each turn is a fresh start with a new
    // connection manager and work-table view, handed to `body`: a failed
    // first connection is logged as `connectFailed` and tried again 10 s
    // later, a fault escaping `body` is logged as `fault` (with "panic") and
    // the path starts afresh 5 s later. When `body` returns, so does the path.
    // `heartbeat` is beaten at each fresh start.
    void runPath(Path path, const StopContexts& stop, std::string_view connectFailed, std::string_view fault,
                 const std::function<void(db::DBConnectionManager&, WorkTables&)>& body,
                 const systemd::Heartbeat& heartbeat = {}) const;

private:
    std::unique_ptr<metrics::Registry> ownRegistry_;
    std::unique_ptr<DispatcherMetrics> ownMetrics_;
    DispatcherMetrics& metrics_;
    log::Logger logger_;
    BackgroundConfig cfg_;
    Pause pause_;
    http::HTTPClient http_;
    FHIRClient fhir_;
    PACSClient pacs_;
    OrderProcessor orders_;
    LocationProcessor locations_;
    std::shared_ptr<db::WriteBack> writeBack_;
    std::unique_ptr<EarlyPass> earlyPass_;
};

}  // namespace tavrin::dispatcher
