#pragma once

// What the dispatcher's two paths, the notifier and the poller, share. Each
// path owns its connection manager and its view of the work tables; they
// share the settings, the write-back that records outcomes (and keeps those
// it could not write yet), and the poller's early-pass request.

#include <memory>

#include "common/db/write_back.hpp"
#include "common/log/logger.hpp"
#include "standard/config.hpp"
#include "standard/dispatcher/early_pass.hpp"

namespace tavrin::dispatcher {

struct Dispatcher {
    log::Logger logger;
    BackgroundConfig cfg;
    std::shared_ptr<db::WriteBack> writeBack;
    std::shared_ptr<EarlyPass> earlyPass;

    // Both shared parts made for `cfg`.
    static Dispatcher create(log::Logger logger, BackgroundConfig cfg) {
        auto writeBack = std::make_shared<db::WriteBack>(cfg.DatabaseURL, logger);
        return Dispatcher{std::move(logger), std::move(cfg), std::move(writeBack), std::make_shared<EarlyPass>()};
    }
};

}  // namespace tavrin::dispatcher
