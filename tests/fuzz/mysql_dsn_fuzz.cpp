// The HIS database address (DB_TORVALEN) in both of its forms.
//
// The input is "<before>\n<password>\n<after>" and the address is the three
// pieces joined, so that the fuzzer writes a password of its choice, holding
// any delimiter, into an address of its choice (an input without two line
// feeds is an address alone).
//
// Properties: no fault escapes; a parsed address has a usable port; and an
// error text never repeats the password. So that a password found in an error
// is the password and not text that merely looks like it, that last property
// is checked when the password stands after "user:" and before the address's
// only "@", and holds a character that neither the rest of the address (raw
// or percent-decoded) nor any fixed error text can produce.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/mysql/dsn.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tavrin;

// Characters of no fixed error text: letters, digits, white space and the
// address's own delimiters are left out.
bool isMarker(unsigned char c) {
    if (c >= 0x80) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '*':
        case ';':
        case '<':
        case '>':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
        case '~':
        case '\'': return true;
        default: return false;
    }
}

bool hasMarker(std::string_view s) {
    for (char c : s) {
        if (isMarker(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether some "%XX" of `address` decodes to a marker character.
bool escapesAMarker(std::string_view address) {
    for (std::size_t i = 0; i + 2 < address.size(); ++i) {
        if (address[i] != '%') continue;
        const int hi = hexValue(address[i + 1]);
        const int lo = hexValue(address[i + 2]);
        if (hi >= 0 && lo >= 0 && isMarker(static_cast<unsigned char>(hi * 16 + lo))) return true;
    }
    return false;
}

// Whether the password sits where either form puts it, whatever it holds: after
// "user:" (a plain user name, in a URL after "scheme://") and before the
// address's one "@".
bool inPasswordPlace(std::string_view before, std::string_view after) {
    if (!before.ends_with(':') || !after.starts_with('@') || after.find('@', 1) != std::string_view::npos) return false;
    std::string_view user = before.substr(0, before.size() - 1);
    if (const auto scheme = user.find("://"); scheme != std::string_view::npos) user.remove_prefix(scheme + 3);
    for (char c : user) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '.' || c == '-';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    std::string_view before = input;
    std::string_view password;
    std::string_view after;
    if (const auto first = input.find('\n'); first != std::string_view::npos) {
        if (const auto second = input.find('\n', first + 1); second != std::string_view::npos) {
            before = input.substr(0, first);
            password = input.substr(first + 1, second - first - 1);
            after = input.substr(second + 1);
        }
    }
    const std::string address = std::string(before) + std::string(password) + std::string(after);

    const auto dsn = mysql::parseDSN(address);
    if (dsn) {
        fuzz::require(dsn->port >= 1 && dsn->port <= 65535, "a parsed port is usable", address);
        return 0;
    }
    const std::string& error = dsn.error().message();
    fuzz::require(!error.empty(), "an error says something");
    const bool checkable = inPasswordPlace(before, after) && hasMarker(password) && !hasMarker(before) &&
                           !hasMarker(after) && !escapesAMarker(address);
    if (checkable) {
        fuzz::require(!fuzz::contains(error, password), "an error text never repeats the password",
                      "address: " + address + "\nerror: " + error);
    }
    return 0;
}
