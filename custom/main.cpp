// tavrinmiddle-custom: the sync loop, the health listener and the database
// connection monitor. SIGINT or SIGTERM stops it gracefully: no new batch is
// claimed, the batch in hand goes on within DRAIN_TIMEOUT and what is left of
// it goes back to waiting; then the handlers and the connection pool are
// closed and the process exits 0. A second signal stops it at once.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/command_line.hpp"
#include "common/config/dotenv.hpp"
#include "common/context.hpp"
#include "common/db/connection_manager.hpp"
#include "common/error.hpp"
#include "common/health_server.hpp"
#include "common/log/logger.hpp"
#include "common/log/masking_sink.hpp"
#include "common/log_lines.hpp"
#include "common/metrics/process_metrics.hpp"
#include "common/metrics/registry.hpp"
#include "common/service_runner.hpp"
#include "common/systemd/notify.hpp"
#include "common/systemd/watchdog.hpp"
#include "common/text/quote.hpp"
#include "custom/config.hpp"
#include "custom/configured_secrets.hpp"
#include "custom/handlers.hpp"
#include "custom/log_lines.hpp"
#include "custom/version.hpp"

namespace {

using namespace tavrin;

// The health listener serves for the life of the process and is never
// joined: every exit after it has started ends the process at once. Log
// lines are written unbuffered, so nothing is lost.
[[noreturn]] void exitNow(int status) { std::_Exit(status); }

// How long the sync loop may go without a sign of life before the watchdog
// takes it for hung: one row offered to every handler (each database
// statement and HTTP call bounded, with the handlers' retries) and a batch's
// claim fit well inside it. The wait for a tick beats every second.
constexpr auto kSyncStallLimit = std::chrono::minutes(10);

// The two fatal lines written before the JSON logger exists: one plain text
// line on standard error, "2006/01/02 15:04:05 ERROR <msg> error=<quoted>",
// in local time.
void earlyFatal(std::string_view msg, const Error& err) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    const std::string line = fmt::format("{} ERROR {} error={}\n", stamp, msg, text::quoteOneLine(err.message()));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// config.env, then the settings; nullopt once the failure is written.
std::optional<custom::Config> loadSettings() {
    if (auto loaded = loadEnv("config.env"); !loaded) {
        earlyFatal("failed to load env file", loaded.error());
        return std::nullopt;
    }
    auto loadedConfig = custom::loadConfig();
    if (!loadedConfig) {
        earlyFatal("failed to load configuration", loadedConfig.error());
        return std::nullopt;
    }
    return *std::move(loadedConfig);
}

void logStart(const log::Logger& logger, const custom::Config& cfg) {
    std::optional<std::string> start;
    if (cfg.syncDateTimeStart) start = formatRFC3339(*cfg.syncDateTimeStart);
    logger.info(logline::kSyncServiceStarting, "version", custom::kCustomVersion, "sync_interval", cfg.syncInterval,
                "sync_datetime_start", start, "examreport_sync", cfg.examReportSyncEnabled, "examorder_sync",
                cfg.examOrderSyncEnabled, "torvalen_report_enabled", cfg.torvalenReportEnabled,
                "torvalen_order_enabled", cfg.torvalenOrderEnabled, "ravelo_report_enabled", cfg.raveloReportEnabled,
                "health_server_port", cfg.healthServerPort);
}

// The health listener, serving the metrics at "/metrics", on a thread of its own.
std::jthread startHealthListener(const log::Logger& logger, const custom::Config& cfg, metrics::Registry& registry,
                                 systemd::Watchdog& watchdog, systemd::Readiness& readiness) {
    return std::jthread([logger, port = cfg.healthServerPort, limits = cfg.healthLimits, &registry,
                         watch = systemd::ListenerWatch{[&readiness] { readiness.partReady(); },
                                                        watchdog.heartbeat("health listener")}] {
        const Error err = startHealthServer(logger, port, limits, &registry, watch);
        logger.error(logline::kHealthServerFailed, "error", err);
    });
}

// The first database connection, and the sync manager with its handlers on
// it; the process exits 1 when either fails.
std::unique_ptr<custom::SyncManager> connectSyncManager(const ServiceRunner& runner, const log::Logger& logger,
                                                        db::DBConnectionManager& dbManager, const custom::Config& cfg,
                                                        const custom::SyncMetrics& syncMetrics) {
    if (auto connected = dbManager.connect(); !connected) {
        logger.error(logline::kInitialConnectionFailed, "error", connected.error());
        exitNow(1);
    }
    auto built = custom::makeSyncManager(runner.contexts().intake, logger, dbManager, cfg);
    if (!built) {
        logger.error(logline::kSyncManagerNotBuilt, "error", built.error());
        exitNow(1);
    }
    std::unique_ptr<custom::SyncManager> syncManager = *std::move(built);
    syncManager->countIn(syncMetrics);
    return syncManager;
}

// The sync loop when a sync job is enabled; else a part that waits for the
// stop, while the health listener and the database connection stay up.
void startSyncJobs(ServiceRunner& runner, custom::SyncManager& syncManager, systemd::Watchdog& watchdog,
                   const log::Logger& logger, const custom::Config& cfg) {
    if (!cfg.examReportSyncEnabled && !cfg.examOrderSyncEnabled) {
        logger.info(logline::kNoSyncJobsEnabled);
        runner.start("idle", [&logger](const StopContexts& stop) {
            while (!stop.intake.cancelled()) stop.intake.sleepFor(std::chrono::hours(1));
            logger.info(logline::kApplicationStopped, "reason", "context cancelled");
        });
        return;
    }
    syncManager.watchWith(watchdog.heartbeat("sync loop", kSyncStallLimit));
    runner.start("sync loop", [&runner, &syncManager, &logger](const StopContexts& stop) {
        auto ran = syncManager.runSyncLoop(stop);
        if (!ran && !is(ran.error(), kCancelledTag)) {
            logger.error(logline::kSyncLoopFailed, "error", ran.error());
            exitNow(1);
        }
        if (ran) {
            logger.info(logline::kApplicationExitedCleanly);
            runner.requestStop();
        } else {
            logger.info(logline::kApplicationStopped, "reason", "context cancelled");
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrin::custom;
    const tavrin::ProgramIdentity identity{
        "tavrinmiddle-custom", kCustomVersion,
        "The sync service of the radiology middleware: hands claimed reports and orders to\n"
        "the customer's handlers (report verification, the hospital's HIS database)."};
    if (auto answered = tavrin::answerServiceCommandLine(identity, std::span<char* const>(argv + 1, argc - 1))) {
        return *answered;
    }

    // A peer closing its socket early must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::optional<Config> settings = loadSettings();
    if (!settings) return 1;
    const Config& cfg = *settings;

    // Before any other thread starts: only the runner sees the stop signals.
    ServiceRunner runner;

    // Every line passes a sink that masks the configured secrets, whatever a
    // line's own code forgot to mask.
    const log::Logger logger(log::maskingSink(log::stdoutSink(), configuredSecrets(cfg)),
                             log::getLogger(log::LevelSetting::TrimAndLowerCase).minimum());
    runner.setLogger(logger);
    logStart(logger, cfg);

    // The service's metrics, served at "/metrics" on the health listener.
    metrics::Registry registry;
    metrics::registerProcessMetrics(registry);
    const SyncMetrics syncMetrics(registry);

    // Under a service manager: "READY=1" once the health listener is bound and
    // the sync loop has started, "STOPPING=1" when the stop begins, and
    // keep-alives while the loops turn. Elsewhere all of it does nothing.
    systemd::Watchdog watchdog(logger);
    runner.onStopBegins([&watchdog] {
        systemd::notify("STOPPING=1");
        watchdog.stop();
    });
    systemd::Readiness readiness(2);
    const std::jthread healthTask = startHealthListener(logger, cfg, registry, watchdog, readiness);

    // The manager lives until the end of the stop and is closed explicitly.
    // Every statement on its pools is bounded, so that a silent database
    // ends a call instead of holding the sync loop.
    db::ManagerTiming timing;
    timing.statementTimeout = std::chrono::ceil<std::chrono::milliseconds>(cfg.databaseStatementTimeout);
    db::DBConnectionManager dbManager(Context(), cfg.databaseURL, logger, timing);
    dbManager.countReconnectsIn(syncMetrics.reconnects());
    const std::unique_ptr<SyncManager> syncManager = connectSyncManager(runner, logger, dbManager, cfg, syncMetrics);
    startSyncJobs(runner, *syncManager, watchdog, logger, cfg);
    readiness.partReady();
    watchdog.start();

    runner.runUntilStopped(cfg.drainTimeout);

    syncManager->close();
    syncManager->writeBack().settleAtStop();
    dbManager.close();
    runner.releaseSignals();
    exitNow(0);
}
