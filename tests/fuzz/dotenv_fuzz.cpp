// The "config.env" reader: any file content, with a fixed environment behind
// the $NAME references.
//
// Properties: no fault escapes; an error names the file and a line; every name
// read is a valid name and comes once; and the assignments written back as
// double-quoted values (every special character escaped) read back to the
// same assignments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/dotenv.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tavrin;

std::optional<std::string> environment(std::string_view name) {
    if (name == "HOME") return std::string("/root");
    if (name == "EMPTY") return std::string();
    if (name == "DB_PASSWORD") return std::string("pa$$ \"word\"\n");
    return std::nullopt;
}

bool isValidName(std::string_view s) {
    const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (s.empty() || !start(s.front())) return false;
    for (char c : s) {
        if (!start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
    }
    return true;
}

// NAME="value" with the escapes of double-quoted values, one per line.
std::string writeBack(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    for (const auto& [name, value] : entries) {
        out += name;
        out += "=\"";
        for (char c : value) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '$': out += "\\$"; break;
                default: out += c;
            }
        }
        out += "\"\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = fuzz::asText(data, size);
    const auto entries = parseDotenv(content, environment, "fuzz.env");
    if (!entries) {
        fuzz::require(entries.error().message().starts_with("fuzz.env:"), "an error names the file and the line",
                      entries.error().message());
        return 0;
    }
    std::set<std::string> seen;
    for (const auto& [name, value] : *entries) {
        fuzz::require(isValidName(name), "every name read is a valid name", name);
        fuzz::require(seen.insert(name).second, "every name comes once", name);
        fuzz::require(value.find('\0') == std::string::npos, "no value holds a NUL byte", value);
    }

    const std::string written = writeBack(*entries);
    const auto reread = parseDotenv(written, {}, "written.env");
    fuzz::require(reread.has_value(), "written-back assignments read",
                  reread ? std::string() : reread.error().message() + "\n" + written);
    fuzz::require(*reread == *entries, "written-back assignments read back the same", written);
    return 0;
}
