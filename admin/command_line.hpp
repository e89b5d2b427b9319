#pragma once

// The command line of tavrinmiddle-admin, read into a Command before anything
// touches the configuration or the database: a line that cannot be read
// changes nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/console_users.hpp"
#include "admin/time_argument.hpp"
#include "common/error.hpp"

namespace tavrin::admin {

// The work tables the program looks at, in the order it shows them.
inline constexpr const char* kWorkTables[] = {"examorder", "examreport", "examlocation"};

// Whether `table` has an accession_number column.
bool hasAccessionNumber(std::string_view table);

enum class CommandKind { Help, Version, Status, Failed, Requeue, User, Prune, Serve };

// What `user` does.
enum class UserAction { None, Add, Remove, List };

// How requeue chooses its rows.
enum class Selection { None, IDs, Accessions, FailedSince };

inline constexpr std::chrono::seconds kDefaultStuckAfter{15 * 60};
inline constexpr std::int64_t kDefaultFailedLimit = 50;

struct Command {
    CommandKind kind = CommandKind::Help;
    bool json = false;
    std::optional<std::string> configFile;
    std::chrono::seconds stuckAfter = kDefaultStuckAfter;
    std::optional<std::string> table;  // one of kWorkTables; none: all that apply
    // failed
    std::optional<TimeArgument> since;
    std::int64_t limit = kDefaultFailedLimit;
    // requeue
    Selection selection = Selection::None;
    std::vector<std::int64_t> ids;
    std::vector<std::string> accessions;
    std::optional<TimeArgument> failedSince;
    bool dryRun = false;
    // user
    UserAction userAction = UserAction::None;
    std::string userName;
    std::optional<ConsoleRole> role;
    // prune: none means the JOURNAL_RETENTION setting
    std::optional<std::chrono::seconds> olderThan;
};

// Reads the arguments after the program name. The error text says what is
// wrong with them; the caller shows it with the usage.
Result<Command> parseCommandLine(const std::vector<std::string>& args);

// The usage text, ending in a line feed.
const char* usageText();

}  // namespace tavrin::admin
