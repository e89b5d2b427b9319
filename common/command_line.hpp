#pragma once

// The command line of a service. A service is set up by its environment and
// config.env alone; its command line only asks about the program: --help and
// --version are answered without reading any setting or starting anything,
// and any other argument is refused, so that a mistyped option never starts
// the service as if it had not been given.

#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin {

// What a service's answers name: the program, its version and one sentence
// on what it does.
struct ProgramIdentity {
    std::string_view name;
    std::string_view version;
    std::string_view summary;
};

// The exit status when the command line was answered here (0 for --help and
// --version, 2 for anything else, with the usage on `err`); nothing when there
// are no arguments and the service starts.
std::optional<int> answerServiceCommandLine(const ProgramIdentity& program, std::span<char* const> args,
                                            std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace tavrin
