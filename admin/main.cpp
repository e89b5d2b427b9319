// tavrinmiddle-admin: the operators' command for the work tables. Shows their
// status and failed rows, puts rows back to waiting, prunes the row journal,
// keeps the web console's users and runs the console. Results go to
// standard output (aligned tables, or one JSON document with --json); log
// lines and errors go to standard error. Exit codes are those of
// exit_code.hpp, described in docs/admin.md.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "admin/admin_config.hpp"
#include "admin/admin_database.hpp"
#include "admin/command_line.hpp"
#include "admin/console/serve.hpp"
#include "admin/exit_code.hpp"
#include "admin/failed_rows.hpp"
#include "admin/log_lines.hpp"
#include "admin/prune.hpp"
#include "admin/requeue.hpp"
#include "admin/status_report.hpp"
#include "admin/user_command.hpp"
#include "common/config/env.hpp"
#include "common/db/conninfo_secrets.hpp"
#include "common/log/logger.hpp"
#include "common/log/masking_sink.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::admin;

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void printJSON(const nlohmann::ordered_json& doc) {
    print(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// LOG_LEVEL as tavrinmiddle reads it, from the environment or config.env.
log::Level logLevel() { return log::parseLogLevel(optionalEnv("LOG_LEVEL", ""), log::LevelSetting::LowerCaseOnly); }

// The commands that read or change the work tables, on one connection.
int runWithDatabase(const Command& cmd, const AdminConfig& config, const log::Logger& logger) {
    auto database = AdminDatabase::open(config);
    if (!database) {
        logger.error(logline::kAdminDatabaseFailed, "error", database.error());
        return kExitFailure;
    }
    switch (cmd.kind) {
        case CommandKind::Status: {
            auto status = readStatus(*database, cmd.stuckAfter);
            if (!status) {
                logger.error(logline::kAdminDatabaseFailed, "error", status.error());
                return kExitFailure;
            }
            cmd.json ? printJSON(statusJSON(*status, cmd.stuckAfter)) : print(statusText(*status, cmd.stuckAfter));
            return kExitDone;
        }
        case CommandKind::Failed: {
            auto rows = readFailedRows(*database, cmd);
            if (!rows) {
                logger.error(logline::kAdminDatabaseFailed, "error", rows.error());
                return kExitFailure;
            }
            cmd.json ? printJSON(failedJSON(*rows)) : print(failedText(*rows));
            return kExitDone;
        }
        case CommandKind::Requeue: {
            auto outcome = requeueRows(*database, cmd, logger);
            if (!outcome) {
                logger.error(logline::kAdminDatabaseFailed, "error", outcome.error());
                return kExitFailure;
            }
            cmd.json ? printJSON(requeueJSON(*outcome)) : print(requeueText(*outcome));
            return outcome->kind == RequeueOutcome::Kind::Requeued ? kExitDone : kExitRefused;
        }
        case CommandKind::User:
        case CommandKind::Prune:
        case CommandKind::Serve:
        case CommandKind::Help:
        case CommandKind::Version: break;
    }
    return kExitFailure;
}

// `prune`: needs the database only when the retention is on.
int runPrune(const Command& cmd, const AdminConfig& config, const log::Logger& logger) {
    auto retention = pruneRetention(cmd);
    if (!retention) {
        logger.error(logline::kAdminConfigNotLoaded, "error", retention.error());
        return kExitFailure;
    }
    if (!*retention) {
        cmd.json ? printJSON(pruneOffJSON()) : print(pruneOffText());
        return kExitDone;
    }
    auto database = AdminDatabase::open(config);
    if (!database) {
        logger.error(logline::kAdminDatabaseFailed, "error", database.error());
        return kExitFailure;
    }
    auto outcome = pruneJournal(*database, **retention, logger);
    if (!outcome) {
        logger.error(logline::kAdminDatabaseFailed, "error", outcome.error());
        return kExitFailure;
    }
    cmd.json ? printJSON(pruneJSON(*outcome)) : print(pruneText(*outcome));
    return kExitDone;
}

// `user add|remove|list`: the users file alone, no database.
int runUser(const Command& cmd, const std::optional<std::filesystem::path>& configFile, const log::Logger& logger) {
    if (auto loaded = loadConfigFile(configFile); !loaded) {
        logger.error(logline::kAdminConfigNotLoaded, "error", loaded.error());
        return kExitFailure;
    }
    auto outcome = runUserCommand(cmd, logger);
    if (!outcome) {
        logger.error(logline::kConsoleUsersFileFailed, "error", outcome.error());
        return kExitFailure;
    }
    cmd.json ? printJSON(userJSON(*outcome)) : print(userText(*outcome));
    return outcome->kind == UserOutcome::Kind::Refused ? kExitRefused : kExitDone;
}

int run(const Command& cmd) {
    const log::Logger early(log::descriptorSink(2), logLevel());
    const auto configFile = chooseConfigFile(cmd.configFile, {"config.env", kInstalledConfigFile});
    if (cmd.kind == CommandKind::User) return runUser(cmd, configFile, early);
    auto config = loadAdminConfig(configFile);
    if (!config) {
        early.error(logline::kAdminConfigNotLoaded, "error", config.error());
        return kExitFailure;
    }
    // Every line passes a sink that masks the connection string's passwords.
    text::SecretSet secrets(log::kShortestSecretInLines);
    db::addConninfoSecrets(secrets, config->databaseURL);
    const log::Logger logger(log::maskingSink(log::descriptorSink(2), std::move(secrets)), logLevel());
    // The console opens its own connections, and starts without the database.
    if (cmd.kind == CommandKind::Serve) return serveConsole(*config, logger);
    if (cmd.kind == CommandKind::Prune) return runPrune(cmd, *config, logger);
    return runWithDatabase(cmd, *config, logger);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto cmd = parseCommandLine(args);
    if (!cmd) {
        std::fprintf(stderr, "tavrinmiddle-admin: %s\n\n%s", cmd.error().message().c_str(), usageText());
        return kExitUsage;
    }
    if (cmd->kind == CommandKind::Help) {
        print(usageText());
        return kExitDone;
    }
    if (cmd->kind == CommandKind::Version) {
        print(std::string("tavrinmiddle-admin ") + TAVRIN_PACKAGE_VERSION + "\n");
        return kExitDone;
    }
    return run(*cmd);
}
