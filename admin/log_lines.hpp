#pragma once

// The log lines of tavrinmiddle-admin (written to standard error).
// Their texts are part of what operators and their log tooling rely on
// (docs/logging.md): a text changes here and nowhere else, and tests
// refer to these names.

namespace tavrin::logline {

// The admin CLI could not read its configuration file.
inline constexpr char kAdminConfigNotLoaded[] = "❌ failed to load config";
// The admin CLI could not open the middleware database or a command's statements failed.
inline constexpr char kAdminDatabaseFailed[] = "❌ database failure";
// The admin CLI put a row back to waiting (one line per row, after the commit).
inline constexpr char kRowRequeued[] = "ℹ️ row requeued";
// The console users file could not be read or written; nothing was changed.
inline constexpr char kConsoleUsersFileFailed[] = "❌ console users file failure";
// A console user was added, had password and role replaced, or was removed
// (with the unix user who did it; never the password or its hash).
inline constexpr char kConsoleUserAdded[] = "ℹ️ console user added";
inline constexpr char kConsoleUserReplaced[] = "ℹ️ console user replaced";
inline constexpr char kConsoleUserRemoved[] = "ℹ️ console user removed";
// Old row journal entries (and requeue history) were deleted.
inline constexpr char kJournalPruned[] = "ℹ️ row journal pruned";

}  // namespace tavrin::logline
