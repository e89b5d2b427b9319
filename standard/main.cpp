// tavrinmiddle: the HIS API gateway in the foreground; the health listener
// (when it has a port of its own) and the order dispatcher's notification and
// poll paths in the background.

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/config/dotenv.hpp"
#include "common/health_server.hpp"
#include "common/log/logger.hpp"
#include "standard/config.hpp"
#include "standard/dispatcher/fallback_poller.hpp"
#include "standard/dispatcher/notifier.hpp"
#include "standard/gateway/server.hpp"
#include "standard/version.hpp"

namespace {

// Background tasks serve for the life of the process; a fatal exit ends them
// with it instead of waiting for them.
[[noreturn]] void exitNow(int status) { std::_Exit(status); }

}  // namespace

int main() {
    using namespace tavrin;
    // A peer closing its socket early must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const log::Logger logger = log::getLogger(log::LevelSetting::LowerCaseOnly);

    if (auto loaded = LoadEnv("config.env"); !loaded) {
        logger.error("failed to load env", "error", loaded.error());
        exitNow(1);
    }
    auto config = LoadConfig();
    if (!config) {
        logger.error("failed to load config", "error", config.error());
        exitNow(1);
    }
    const AppConfig cfg = *std::move(config);

    std::optional<std::jthread> healthTask;
    if (cfg.API.Port == cfg.Health.Port) {
        logger.info("ℹ️ starting application", "version", kStandardVersion, "api_port", cfg.API.Port, "health_mode",
                    "integrated", "health_endpoints", "available on API_PORT only");
    } else {
        logger.info("ℹ️ starting application", "version", kStandardVersion, "api_port", cfg.API.Port,
                    "health_server_port", cfg.Health.Port, "health_mode", "separate", "health_endpoints",
                    "available on both API_PORT and HEALTH_SERVER_PORT");
        healthTask.emplace([logger, port = cfg.Health.Port] {
            const Error err = StartHealthServer(logger, port);
            logger.error("❌ health server failed", "error", err);
        });
    }

    // The dispatcher's two paths, each with a connection manager of its own,
    // under a context that is never cancelled. Neither is waited for: they
    // connect and retry by themselves while the gateway serves.
    const Context root;
    std::jthread notifier([&] { dispatcher::StartNotifier(root, logger, cfg.Background); });
    std::jthread poller([&] { dispatcher::StartFallbackPoller(root, logger, cfg.Background); });

    const Error err = gateway::StartAPIGateway(logger, cfg.API);
    logger.error("❌ API Gateway error", "error", err);
    exitNow(1);
}
