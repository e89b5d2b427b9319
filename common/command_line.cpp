/*
 * Compares the arguments with the few accepted forms and hands the outcome back as an exit status
 * or an empty optional, leaving the caller to exit or start. An option counts when it stands
 * alone, and the rest falls through to one refusal that reuses the help text.
 */
#include "common/command_line.hpp"

#include <string>

#include <fmt/format.h>

namespace tavrin {
namespace {

constexpr int kExitDone = 0;
constexpr int kExitUsage = 2;

std::string usageOf(const ProgramIdentity& program) {
    return fmt::format(
        "usage: {0} [--help | --version]\n"
        "\n"
        "{1}\n"
        "\n"
        "Without arguments it starts. It reads config.env from its working directory\n"
        "(mandatory, may be empty), then its settings from the environment, which wins\n"
        "over the file, and logs one JSON line per event on standard output.\n"
        "\n"
        "Options:\n"
        "  --help     this text\n"
        "  --version  the program's version\n",
        program.name, program.summary);
}

}  // namespace

std::optional<int> answerServiceCommandLine(const ProgramIdentity& program, std::span<char* const> args, std::FILE* out,
                                            std::FILE* err) {
    if (args.empty()) return std::nullopt;
    const std::string_view first = args.front();
    if (args.size() == 1 && (first == "--help" || first == "-h")) {
        fmt::print(out, "{}", usageOf(program));
        return kExitDone;
    }
    if (args.size() == 1 && first == "--version") {
        fmt::print(out, "{} {}\n", program.name, program.version);
        return kExitDone;
    }
    // A known option gets here only with something after it, so args[1] exists and is the word to
    // blame: "--help x" names x, while "--port 80" names --port.
    const std::string_view wrong = (first == "--help" || first == "-h" || first == "--version") ? args[1] : first;
    fmt::print(err, "{}: unexpected argument \"{}\"\n\n{}", program.name, wrong, usageOf(program));
    return kExitUsage;
}

}  // namespace tavrin
