// tavrinmiddle-admin: the operators' command for the work tables. Shows their
// status and failed rows, and puts rows back to waiting. Results go to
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
#include "admin/exit_code.hpp"
#include "admin/failed_rows.hpp"
#include "admin/log_lines.hpp"
#include "admin/requeue.hpp"
#include "admin/status_report.hpp"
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

int run(const Command& cmd) {
    const log::Logger early(log::descriptorSink(2), logLevel());
    auto config = loadAdminConfig(chooseConfigFile(cmd.configFile, {"config.env", kInstalledConfigFile}));
    if (!config) {
        early.error(logline::kAdminConfigNotLoaded, "error", config.error());
        return kExitFailure;
    }
    // Every line passes a sink that masks the connection string's passwords.
    text::SecretSet secrets(log::kShortestSecretInLines);
    db::addConninfoSecrets(secrets, config->databaseURL);
    const log::Logger logger(log::maskingSink(log::descriptorSink(2), std::move(secrets)), logLevel());

    auto database = AdminDatabase::open(*config);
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
        case CommandKind::Help:
        case CommandKind::Version: break;
    }
    return kExitFailure;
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
