#pragma once

// The exit codes of tavrinmiddle-admin.

namespace tavrin::admin {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailure = 1;  // configuration or database failure
inline constexpr int kExitUsage = 2;    // the command line could not be read; nothing was done
inline constexpr int kExitRefused = 3;  // requeue refused: nothing matched, or rows in hand; nothing changed

}  // namespace tavrin::admin
