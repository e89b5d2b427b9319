#pragma once

// `user add|remove|list`: keeps the console users file that
// CONSOLE_USERS_FILE names (read from the environment and config.env).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/command_line.hpp"
#include "admin/console_users.hpp"
#include "common/log/logger.hpp"

namespace tavrin::admin {

struct UserOutcome {
    enum class Kind { Added, Replaced, Removed, Listed, Refused };
    Kind kind = Kind::Listed;
    std::string name;
    std::optional<ConsoleRole> role;
    std::vector<ConsoleUser> users;  // Listed: every user (the hashes are never shown)
    std::string refusal;             // Refused: why nothing changed
};

// Carries out `cmd` on the users file. The password of `user add` is one line
// of standard input, asked twice without echo when that is a terminal. A
// change is logged with `logger`, naming the unix user who made it. Errors
// are those of reading or writing the file; a refused password or an
// unknown name to remove is a Refused outcome.
Result<UserOutcome> runUserCommand(const Command& cmd, const log::Logger& logger);

nlohmann::ordered_json userJSON(const UserOutcome& outcome);
std::string userText(const UserOutcome& outcome);

}  // namespace tavrin::admin
