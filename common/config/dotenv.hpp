#pragma once

// Loader of the "config.env" file: one NAME=value assignment per line, whose
// entries fill in the process environment but never override it. The dialect
// is described in docs/configuration.md.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tavrin {

// Resolves a name referenced as $NAME or ${NAME} in a value; nullopt when the
// name is not set (loadEnv passes the process environment).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses dotenv text into its assignments, each name once, in the order of its
// first appearance, with the value of its last appearance. A reference to a
// name resolves to `lookup`'s value when it has one, else to the value of an
// earlier line of the same text, else to empty text. Errors read
// "<source>:<line>: <what>".
Result<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view content, const EnvLookup& lookup,
                                                                     std::string_view source = "config.env");

// Reads the file at `path` and sets each of its names in the process
// environment unless the environment already has that name (an empty value
// counts as having it). Fails when the file cannot be read or is malformed;
// nothing is set then. An empty file is fine.
Result<void> loadEnv(const std::string& path = "config.env");

}  // namespace tavrin
