#pragma once

// The users of the web console: a text file of one user per line,
// "name:role:hash", written by `tavrinmiddle-admin user add|remove`. Lines
// starting with "#" and blank lines are ignored. Passwords are kept only as
// salted yescrypt hashes (libxcrypt), checked in constant time.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavrin::admin {

// Where the package keeps the file unless CONSOLE_USERS_FILE names another.
inline const std::filesystem::path kDefaultConsoleUsersFile = "/etc/tavrinmiddle/console-users";
// The fewest characters (code points) a password may have.
inline constexpr std::size_t kShortestPassword = 10;
// The most bytes a password may have (libxcrypt's limit is 512 with the end).
inline constexpr std::size_t kLongestPassword = 511;

enum class ConsoleRole { Viewer, Operator };

// "viewer" (read-only) or "operator" (may requeue).
std::string_view roleName(ConsoleRole role);
// The role a name gives; an error naming both roles otherwise.
Result<ConsoleRole> parseRole(std::string_view name);

// Whether `name` may name a user: 1 to 64 of A-Z a-z 0-9 . _ -
bool isValidUserName(std::string_view name);

struct ConsoleUser {
    std::string name;
    ConsoleRole role = ConsoleRole::Viewer;
    std::string hash;
};

class ConsoleUsers {
public:
    ConsoleUsers() = default;

    // Reads the file. A missing or unreadable file, one that group or others
    // may write, and a line that cannot be read are errors naming the file.
    static Result<ConsoleUsers> load(const std::filesystem::path& file);
    // Reads the text of a file; errors say "line N: …".
    static Result<ConsoleUsers> parse(std::string_view text);

    const ConsoleUser* find(std::string_view name) const;
    const std::vector<ConsoleUser>& all() const { return users_; }

    // Adds `user`, or replaces the one of the same name; true when it replaced one.
    bool put(ConsoleUser user);
    // Removes the user of that name; false when there was none.
    bool remove(std::string_view name);

    // The file's text: a comment line, then the users in the order added.
    std::string text() const;
    // Replaces `file` at once (a temporary file in the same folder, synced,
    // then renamed over it), mode 0640, with the group of the file it
    // replaces or, for a new file, of its folder.
    Result<void> save(const std::filesystem::path& file) const;

private:
    std::vector<ConsoleUser> users_;
};

// CONSOLE_USERS_FILE from the environment (config.env loaded before), or the default.
std::filesystem::path consoleUsersFile();

// True when `password` matches `user.hash`. A dummy verification of the same
// cost is done for an unknown user by the caller through
// verifyAgainstNobody(password) so that timing does not tell names apart.
bool verifyPassword(const ConsoleUser& user, std::string_view password);
void verifyAgainstNobody(std::string_view password);

// A new yescrypt hash with a fresh random salt. Refuses a password shorter
// than kShortestPassword characters, longer than kLongestPassword bytes, or
// holding a NUL or line break.
Result<std::string> hashPassword(std::string_view password);

}  // namespace tavrin::admin
