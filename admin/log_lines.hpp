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

}  // namespace tavrin::logline
