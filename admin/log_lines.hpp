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

// The web console (tavrinmiddle-admin serve) is listening; "address" is where.
inline constexpr char kConsoleListening[] = "ℹ️ console listening";
// The web console stopped after SIGINT or SIGTERM.
inline constexpr char kConsoleStopped[] = "ℹ️ console stopped";
// The web console could not listen.
inline constexpr char kConsoleFailed[] = "❌ console failed";
// The console users file could not be read: nobody can sign in.
inline constexpr char kConsoleUsersNotLoaded[] = "❌ console users file not loaded";
// A console user signed in.
inline constexpr char kConsoleSignedIn[] = "ℹ️ console sign-in";
// A console sign-in was refused (wrong password, unknown user, locked name); never the password.
inline constexpr char kConsoleSignInFailed[] = "⚠️ console sign-in failed";
// A console user signed out.
inline constexpr char kConsoleSignedOut[] = "ℹ️ console sign-out";
// A console request was refused: no session, a wrong CSRF token, or a role that may not do it.
inline constexpr char kConsoleRequestRefused[] = "⚠️ console request refused";

}  // namespace tavrin::logline
