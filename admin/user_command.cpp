/*
 * Adds, replaces, removes and lists console users, and words the outcome as JSON or text.
 * runUserCommand loads the whole user set, changes it in memory and saves it back, and logs a
 * change only once the save has succeeded. What the caller can put right, such as an empty
 * password or an unknown name, travels as a Refused outcome, while a failed load or save is an
 * error. userJSON and userText then work from the UserOutcome alone.
 */
#include "admin/user_command.hpp"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "admin/log_lines.hpp"
#include "admin/text_table.hpp"
#include "common/scope_exit.hpp"

namespace tavrin::admin {

namespace {

// The name of the unix user running the program (its uid when it has none).
std::string unixUserName() {
    const uid_t uid = ::getuid();
    // getpwuid returns storage that a later call may overwrite; returning a std::string copies the
    // name out at once.
    if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    return std::to_string(uid);
}

// One line of standard input without its line end; nullopt at its end.
std::optional<std::string> readInputLine() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    // getline removes only the "\n", so input with Windows line ends would otherwise leave a "\r"
    // as part of the password.
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

// Asks on the terminal of standard input, with echo off while typing.
std::optional<std::string> askWithoutEcho(const std::string& prompt) {
    // The prompt goes to stderr, which keeps it out of output redirected from stdout.
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios saved{};
    const bool canHide = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (canHide) {
        termios hidden = saved;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    // Runs after the line has been read, on end of input too, so the terminal does not stay
    // without echo. The settings are put back only if they could be read before. The newline
    // stands in for the Enter that was not echoed.
    const ScopeExit restore([&] {
        if (canHide) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    });
    return readInputLine();
}

// The new password, or why there is none.
Result<std::string> readNewPassword(const std::string& name) {
    // Piped input supplies the password as a single line, with no prompt and no repeat; only a
    // terminal is asked twice, since typing there cannot be seen.
    if (::isatty(STDIN_FILENO) == 0) {
        auto line = readInputLine();
        if (!line || line->empty()) return fail("no password on standard input");
        return *line;
    }
    auto first = askWithoutEcho("Password for " + name + ": ");
    if (!first || first->empty()) return fail("no password given");
    auto second = askWithoutEcho("The same password again: ");
    if (!second || *second != *first) return fail("the two passwords differ");
    return *first;
}

// The file's users; an empty set when `add` finds no file yet.
Result<ConsoleUsers> usersToChange(const std::filesystem::path& file, UserAction action) {
    std::error_code ec;
    // If exists() itself fails, ec is set and load() gets to report the trouble. Treating that
    // case as "no file yet" would start from an empty set, and saving it could replace the
    // existing users.
    if (action == UserAction::Add && !std::filesystem::exists(file, ec) && !ec) return ConsoleUsers();
    return ConsoleUsers::load(file);
}

Result<UserOutcome> addUser(const Command& cmd, ConsoleUsers users, const std::filesystem::path& file,
                            const log::Logger& logger) {
    UserOutcome outcome{UserOutcome::Kind::Added, cmd.userName, cmd.role, {}, {}};
    auto password = readNewPassword(cmd.userName);
    // A password error is carried over into hash, so the one test below turns both a missing
    // password and a failed hashing into a refusal, before the user set is touched.
    auto hash = password ? hashPassword(*password) : Result<std::string>(std::unexpected(password.error()));
    if (!hash) {
        outcome.kind = UserOutcome::Kind::Refused;
        outcome.refusal = hash.error().message();
        return outcome;
    }
    // put() reports whether the name was already there, which is what separates Replaced from
    // Added. The role must be set by now, as it is dereferenced without a test.
    if (users.put(ConsoleUser{cmd.userName, *cmd.role, std::move(*hash)})) outcome.kind = UserOutcome::Kind::Replaced;
    if (auto saved = users.save(file); !saved) return fail(saved.error());
    logger.info(outcome.kind == UserOutcome::Kind::Added ? logline::kConsoleUserAdded : logline::kConsoleUserReplaced,
                "user", cmd.userName, "role", std::string(roleName(*cmd.role)), "by", unixUserName(), "file",
                file.string());
    return outcome;
}

}  // namespace

Result<UserOutcome> runUserCommand(const Command& cmd, const log::Logger& logger) {
    const std::filesystem::path file = consoleUsersFile();
    auto users = usersToChange(file, cmd.userAction);
    if (!users) return fail(users.error());
    if (cmd.userAction == UserAction::Add) return addUser(cmd, std::move(*users), file, logger);
    // Listing returns here, before any code that saves, so it leaves the file as it was.
    if (cmd.userAction == UserAction::List) return UserOutcome{UserOutcome::Kind::Listed, {}, {}, users->all(), {}};
    UserOutcome outcome{UserOutcome::Kind::Removed, cmd.userName, std::nullopt, {}, {}};
    // The role has to be read before remove() takes the entry away; for an unknown name it stays
    // empty.
    if (const ConsoleUser* user = users->find(cmd.userName)) outcome.role = user->role;
    if (!users->remove(cmd.userName)) {
        outcome.kind = UserOutcome::Kind::Refused;
        outcome.refusal = fmt::format("no console user \"{}\"", cmd.userName);
        return outcome;
    }
    if (auto saved = users->save(file); !saved) return fail(saved.error());
    logger.info(logline::kConsoleUserRemoved, "user", cmd.userName, "by", unixUserName(), "file", file.string());
    return outcome;
}

nlohmann::ordered_json userJSON(const UserOutcome& outcome) {
    using Kind = UserOutcome::Kind;
    if (outcome.kind == Kind::Listed) {
        // Starting from an explicit array makes an empty user list come out as [] and not as null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // Only name and role are copied, which keeps the password hash out of the output.
        for (const auto& user : outcome.users) list.push_back({{"name", user.name}, {"role", roleName(user.role)}});
        return {{"users", list}};
    }
    // The last branch catches whatever is left, so a new Kind would be reported as "refused" until
    // it gets a branch of its own.
    const char* kind = outcome.kind == Kind::Added      ? "added"
                       : outcome.kind == Kind::Replaced ? "replaced"
                       : outcome.kind == Kind::Removed  ? "removed"
                                                        : "refused";
    nlohmann::ordered_json doc{{"outcome", kind}, {"user", outcome.name}};
    // The key is present even without a role, as null, whereas "reason" appears only for a
    // refusal.
    doc["role"] = outcome.role ? nlohmann::ordered_json(roleName(*outcome.role)) : nlohmann::ordered_json(nullptr);
    if (outcome.kind == Kind::Refused) doc["reason"] = outcome.refusal;
    return doc;
}

std::string userText(const UserOutcome& outcome) {
    using Kind = UserOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Added: return fmt::format("added console user {} ({})\n", outcome.name, roleName(*outcome.role));
        case Kind::Replaced:
            return fmt::format("replaced the password and role of console user {} (now {})\n", outcome.name,
                               roleName(*outcome.role));
        case Kind::Removed: return fmt::format("removed console user {}\n", outcome.name);
        case Kind::Refused: return fmt::format("refused: {}; nothing was changed\n", outcome.refusal);
        // Listed is the one kind that leaves the switch, to be drawn as a table below; with no
        // users, that is just the header line.
        case Kind::Listed: break;
    }
    std::vector<std::vector<std::string>> lines;
    for (const auto& user : outcome.users) lines.push_back({user.name, std::string(roleName(user.role))});
    return renderTable({"NAME", "ROLE"}, lines);
}

}  // namespace tavrin::admin
