// tavrinmiddle: the HIS API gateway, the order dispatcher's notification and
// poll paths, and (when it has a port of its own) the health listener.
//
// SIGINT or SIGTERM stops it gracefully: the gateway accepts no new
// connection and the dispatcher claims no new row; open requests and the
// rows in hand finish within DRAIN_TIMEOUT; rows whose work is cut then go
// back to waiting; the process exits 0. A second signal stops it at once.

#include <csignal>
#include <cstdlib>
#include <optional>
#include <span>
#include <thread>

#include "common/command_line.hpp"
#include "common/config/dotenv.hpp"
#include "common/health_server.hpp"
#include "common/log/logger.hpp"
#include "common/log/masking_sink.hpp"
#include "common/log_lines.hpp"
#include "common/metrics/process_metrics.hpp"
#include "common/metrics/registry.hpp"
#include "common/service_runner.hpp"
#include "common/systemd/notify.hpp"
#include "common/systemd/watchdog.hpp"
#include "standard/config.hpp"
#include "standard/configured_secrets.hpp"
#include "standard/dispatcher/dispatcher.hpp"
#include "standard/dispatcher/fallback_poller.hpp"
#include "standard/dispatcher/notifier.hpp"
#include "standard/gateway/server.hpp"
#include "standard/log_lines.hpp"
#include "standard/version.hpp"

namespace {

using namespace tavrin;

// The health listener serves for the life of the process; every exit ends it
// with the process instead of waiting for it.
[[noreturn]] void exitNow(int status) { std::_Exit(status); }

// How long a dispatcher path may go without a sign of life before the
// watchdog takes it for hung: one row's FHIR and PACS exchanges (each call
// bounded, with its retries) and a fresh start's connection attempt and pause
// fit well inside it.
constexpr auto kDispatcherStallLimit = std::chrono::minutes(5);

// config.env, then the settings; nullopt once the failure is logged.
std::optional<AppConfig> loadSettings(const log::Logger& early) {
    if (auto loaded = loadEnv("config.env"); !loaded) {
        early.error(logline::kEnvFileNotLoaded, "error", loaded.error());
        return std::nullopt;
    }
    auto config = loadConfig();
    if (!config) {
        early.error(logline::kConfigNotLoaded, "error", config.error());
        return std::nullopt;
    }
    return *std::move(config);
}

// The start line, and the health listener on a thread of its own when it has
// a port of its own (`integrated` when it shares the API's).
std::optional<std::jthread> startHealthListener(const log::Logger& logger, const AppConfig& cfg, bool integrated,
                                                metrics::Registry& registry, systemd::Watchdog& watchdog,
                                                systemd::Readiness& readiness) {
    if (integrated) {
        logger.info(logline::kApplicationStarting, "version", kStandardVersion, "api_port", cfg.api.port, "health_mode",
                    "integrated", "health_endpoints", "available on API_PORT only");
        return std::nullopt;
    }
    logger.info(logline::kApplicationStarting, "version", kStandardVersion, "api_port", cfg.api.port,
                "health_server_port", cfg.health.port, "health_mode", "separate", "health_endpoints",
                "available on both API_PORT and HEALTH_SERVER_PORT");
    return std::jthread([logger, health = cfg.health, &registry,
                         watch = systemd::ListenerWatch{[&readiness] { readiness.partReady(); },
                                                        watchdog.heartbeat("health listener")}] {
        const Error err = startHealthServer(logger, health.port, health.limits, &registry, watch);
        logger.error(logline::kHealthServerFailed, "error", err);
    });
}

// The HIS API gateway, as a part of the runner; `exposed` serves "/metrics"
// on it when the health listener shares its port.
void startGateway(ServiceRunner& runner, const log::Logger& logger, const AppConfig& cfg,
                  gateway::GatewayMetrics& gatewayMetrics, metrics::Registry* exposed, systemd::Watchdog& watchdog,
                  systemd::Readiness& readiness) {
    runner.start(
        "gateway", [&logger, api = cfg.api, &gatewayMetrics, exposed,
                    watch = systemd::ListenerWatch{[&readiness] { readiness.partReady(); },
                                                   watchdog.heartbeat("API listener")}](const StopContexts& stop) {
            if (auto served = gateway::startAPIGateway(logger, api, stop, &gatewayMetrics, exposed, watch); !served) {
                logger.error(logline::kGatewayFailed, "error", served.error());
                exitNow(1);
            }
        });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrin;
    const ProgramIdentity identity{"tavrinmiddle", kStandardVersion,
                                   "The HIS API gateway of the radiology middleware, and the dispatcher that delivers\n"
                                   "new exam orders and locations to the FHIR server and the PACS."};
    if (auto answered = answerServiceCommandLine(identity, std::span<char* const>(argv + 1, argc - 1))) {
        return *answered;
    }
    // A peer closing its socket early must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any other thread starts: only the runner sees the stop signals.
    ServiceRunner runner;

    const log::Logger early = log::getLogger(log::LevelSetting::LowerCaseOnly);
    runner.setLogger(early);
    const std::optional<AppConfig> settings = loadSettings(early);
    if (!settings) exitNow(1);
    const AppConfig& cfg = *settings;
    // From here on every line passes a sink that masks the configured
    // secrets, whatever a line's own code forgot to mask.
    const log::Logger logger(log::maskingSink(log::stdoutSink(), configuredSecrets(cfg)), early.minimum());
    runner.setLogger(logger);

    // The program's metrics, served at "/metrics" without credentials: on the
    // health listener, or on the API port when it is also the health port.
    metrics::Registry registry;
    metrics::registerProcessMetrics(registry);
    gateway::GatewayMetrics gatewayMetrics(registry);
    const bool integrated = cfg.api.port == cfg.health.port;

    // Under a service manager: "READY=1" once the listeners are bound and the
    // dispatcher has started, "STOPPING=1" when the stop begins, and
    // keep-alives while the loops turn. Elsewhere all of it does nothing.
    systemd::Watchdog watchdog(logger);
    runner.onStopBegins([&watchdog] {
        systemd::notify("STOPPING=1");
        watchdog.stop();
    });
    systemd::Readiness readiness(integrated ? 2 : 3);
    const std::optional<std::jthread> healthTask =
        startHealthListener(logger, cfg, integrated, registry, watchdog, readiness);

    // The dispatcher's two paths, each with a connection manager of its own.
    // Neither is waited for: they connect and retry by themselves while the
    // gateway serves.
    dispatcher::DispatcherMetrics dispatcherMetrics(registry);
    const dispatcher::Dispatcher dispatcher(logger, cfg.background, &dispatcherMetrics);
    const dispatcher::Notifier notifier(dispatcher, watchdog.heartbeat("notifier", kDispatcherStallLimit));
    const dispatcher::FallbackPoller poller(dispatcher, watchdog.heartbeat("poller", kDispatcherStallLimit));
    runner.start("notifier", [&notifier](const StopContexts& stop) { notifier.run(stop); });
    runner.start("poller", [&poller](const StopContexts& stop) { poller.run(stop); });
    readiness.partReady();
    startGateway(runner, logger, cfg, gatewayMetrics, integrated ? &registry : nullptr, watchdog, readiness);

    watchdog.start();

    runner.runUntilStopped(cfg.drainTimeout);
    const std::size_t left = dispatcher.writeBack().settleAtStop();
    logger.info(logline::kApplicationStopped, "rows_released", dispatcher.writeBack().released(), "writes_left", left);
    exitNow(0);
}
