#include "admin/console/serve.hpp"

#include <csignal>
#include <thread>

#include "admin/console/console_app.hpp"
#include "admin/exit_code.hpp"
#include "admin/log_lines.hpp"
#include "common/http/server.hpp"
#include "common/service_runner.hpp"

namespace tavrin::admin {

namespace {
// How long requests under way may take to finish once a stop begins.
constexpr std::chrono::seconds kDrain{10};
}  // namespace

int serveConsole(const AdminConfig& config, const log::Logger& logger) {
    std::signal(SIGPIPE, SIG_IGN);
    // Before any other thread starts: only the runner sees the stop signals.
    ServiceRunner runner;
    runner.setLogger(logger);
    auto consoleConfig = loadConsoleConfig();
    if (!consoleConfig) {
        logger.error(logline::kAdminConfigNotLoaded, "error", consoleConfig.error());
        return kExitFailure;
    }
    // Without a readable users file nobody could sign in: say so at once.
    if (auto users = ConsoleUsers::load(consoleConfig->usersFile); !users) {
        logger.error(logline::kConsoleUsersNotLoaded, "error", users.error());
        return kExitFailure;
    }
    ConsoleApp app(config, *consoleConfig, logger);
    http::HTTPServer server(app.router(), logger,
                            http::ServerOptions{.ioThreads = 1, .maxWorkers = 16, .bodyLimit = 256 * 1024});
    if (auto listening = server.listen(consoleConfig->listenPort, consoleConfig->listenAddress); !listening) {
        logger.error(logline::kConsoleFailed, "error", listening.error());
        return kExitFailure;
    }
    const std::string host = consoleConfig->listenAddress.find(':') == std::string::npos
                                 ? consoleConfig->listenAddress
                                 : "[" + consoleConfig->listenAddress + "]";
    logger.info(logline::kConsoleListening, "address", host + ":" + std::to_string(server.port()));
    runner.start("console", [&server, &logger](const StopContexts& stop) {
        std::jthread serving([&server] { server.run(); });
        while (!stop.intake.cancelled()) stop.intake.sleepFor(std::chrono::hours(1));
        server.shutdown(stop.work);
        serving.join();
        logger.info(logline::kConsoleStopped);
    });
    runner.runUntilStopped(kDrain);
    return kExitDone;
}

}  // namespace tavrin::admin
