#include "common/config/env.hpp"

#include <cstdlib>

#include "common/text/unicode.hpp"

namespace tavrin {

namespace {

std::string trimmedEnv(std::string_view key) {
    const char* value = std::getenv(std::string(key).c_str());
    if (value == nullptr) return {};
    return std::string(text::trimSpace(value));
}

}  // namespace

std::string requiredEnv(std::string_view key, std::vector<std::string>& missing) {
    std::string value = trimmedEnv(key);
    if (value.empty()) missing.emplace_back(key);
    return value;
}

std::string optionalEnv(std::string_view key, std::string_view fallback) {
    std::string value = trimmedEnv(key);
    if (value.empty()) return std::string(fallback);
    return value;
}

std::vector<std::string> parseListEnv(std::string_view key) {
    const std::string value = trimmedEnv(key);
    std::vector<std::string> items;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = text::trimSpace(rest.substr(0, comma));
        if (!piece.empty()) items.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

}  // namespace tavrin
