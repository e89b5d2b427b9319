/*
 * Searches a text for a secret and its pieces, each tried raw, percent-encoded and JSON-escaped,
 * and collects the distinct forms that occur.
 */
#include "tests/support/leaks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tavrin::testing {

std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // A plain char may be negative, and its shifted value would then index outside kHex. "/"
        // is 0x2F and gives "%2F".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::vector<std::string> leaks(const std::string& output, const std::string& secret, std::size_t shortest) {
    std::vector<std::string> found;
    const auto lookFor = [&](const std::string& piece) {
        // A piece may cut a UTF-8 character in two, on which dump would throw without the replace
        // handler. The quotes dump adds are stripped below.
        const std::string quoted = nlohmann::json(piece).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        for (const std::string& form : {piece, percentEncoded(piece), quoted.substr(1, quoted.size() - 2)}) {
            if (!form.empty() && output.find(form) != std::string::npos &&
                std::find(found.begin(), found.end(), form) == found.end()) {
                found.push_back(form);
            }
        }
    };
    if (secret.size() <= shortest) {
        lookFor(secret);
        return found;
    }
    // A secret of 8 bytes with a shortest piece of 6 gives 3 + 2 + 1 = 6 pieces.
    for (std::size_t length = shortest; length <= secret.size(); ++length) {
        for (std::size_t at = 0; at + length <= secret.size(); ++at) lookFor(secret.substr(at, length));
    }
    return found;
}

}  // namespace tavrin::testing
