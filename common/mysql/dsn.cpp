#include "common/mysql/dsn.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "common/http/url.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::mysql {

namespace {

// Parameters that only changed how another driver decoded values or managed
// its connections; this client sends and reads dates, times and amounts as
// text and has no use for them.
constexpr std::array<std::string_view, 14> kIgnored = {
    "parseTime",
    "loc",
    "allowNativePasswords",
    "columnsWithAlias",
    "interpolateParams",
    "clientFoundRows",
    "maxAllowedPacket",
    "rejectReadOnly",
    "timeTruncate",
    "checkConnLiveness",
    "multiStatements",
    "allowOldPasswords",
    "autocommit",
    "strict",
};

bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

constexpr double kLongestTimeoutSeconds = kLongestTimeout.count();

// "5s", "1m30s", "500ms", or a bare number of seconds.
std::optional<std::chrono::milliseconds> readDuration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double seconds = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && isNumberChar(text[end])) ++end;
        double number = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, number);
        if (end == pos || ec != std::errc() || ptr != text.data() + end) return std::nullopt;
        std::size_t unitEnd = end;
        while (unitEnd < text.size() && !isNumberChar(text[unitEnd])) ++unitEnd;
        const std::string_view unit = text.substr(end, unitEnd - end);
        if (unit.empty() && pos == 0 && end == text.size()) {
            seconds = number;  // a bare number
        } else if (unit == "ms") {
            seconds += number / 1000;
        } else if (unit == "s") {
            seconds += number;
        } else if (unit == "m") {
            seconds += number * 60;
        } else if (unit == "h") {
            seconds += number * 3600;
        } else {
            return std::nullopt;
        }
        pos = unitEnd;
    }
    // The client takes whole seconds that it counts in milliseconds as an
    // int; anything longer (1e300h) is refused before it is converted.
    if (!(seconds <= kLongestTimeoutSeconds)) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

Result<void> applyParameter(DSN& dsn, const std::string& name, const std::string& value) {
    const auto duration = [&](std::optional<std::chrono::milliseconds>& target) -> Result<void> {
        target = readDuration(value);
        if (!target) return fail("invalid value for DB_TORVALEN parameter " + name + ": " + value);
        return {};
    };
    if (name == "charset") {
        // A list means "the first one the server knows"; the first is taken.
        dsn.charset = value.substr(0, value.find(','));
        return {};
    }
    if (name == "collation") {
        dsn.collation = value;
        return {};
    }
    if (name == "timeout") return duration(dsn.connectTimeout);
    if (name == "readTimeout") return duration(dsn.readTimeout);
    if (name == "writeTimeout") return duration(dsn.writeTimeout);
    if (name == "tls") {
        const std::string v = text::toLowerASCII(value);
        if (v == "false" || v == "0")
            dsn.tls = TLSMode::Off;
        else if (v == "true" || v == "1")
            dsn.tls = TLSMode::Required;
        else if (v == "skip-verify")
            dsn.tls = TLSMode::SkipVerify;
        else if (v == "preferred")
            dsn.tls = TLSMode::Preferred;
        else
            return fail("unsupported value for DB_TORVALEN parameter tls: " + value);
        return {};
    }
    if (std::find(kIgnored.begin(), kIgnored.end(), name) != kIgnored.end()) {
        dsn.ignoredParameters.push_back(name);
        return {};
    }
    return fail("unsupported DB_TORVALEN parameter: " + name);
}

Result<void> applyQuery(DSN& dsn, std::string_view query) {
    for (const auto& [name, value] : http::parseQuery(query)) {
        if (auto applied = applyParameter(dsn, name, value); !applied) return applied;
    }
    return {};
}

Result<void> applyHostPort(DSN& dsn, std::string_view address) {
    if (address.empty()) return {};
    const auto colon = address.rfind(':');
    const bool bracketed = address.front() == '[';
    if (colon != std::string_view::npos && (!bracketed || address[colon - 1] == ']')) {
        const std::string_view port = address.substr(colon + 1);
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
            return fail("invalid port in DB_TORVALEN: " + std::string(port));
        }
        dsn.port = value;
        address = address.substr(0, colon);
    }
    if (bracketed && address.size() >= 2 && address.back() == ']') address = address.substr(1, address.size() - 2);
    if (!address.empty()) dsn.host = std::string(address);
    return {};
}

// "user:password" into the address. The password is everything after the
// first ":", whatever it holds.
void applyCredentials(DSN& dsn, std::string_view credentials, bool percentEncoded) {
    const auto colon = credentials.find(':');
    const auto read = [percentEncoded](std::string_view part) {
        return percentEncoded ? http::percentDecode(part, false) : std::string(part);
    };
    dsn.user = read(credentials.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = read(credentials.substr(colon + 1));
}

// The user information ends at the last "@": a password may hold "@", ":",
// "/" and "?" unencoded, while the host, the database name and the parameters
// write an "@" percent-encoded. Nothing after that "@" is part of the
// password, so the error texts below, which quote only what follows it, never
// repeat the password.
std::pair<std::string_view, std::string_view> splitCredentials(std::string_view text) {
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return {{}, text};
    return {text.substr(0, at), text.substr(at + 1)};
}

// user:password@protocol(address)/dbname?params
Result<DSN> parseDriverForm(std::string_view text) {
    DSN dsn;
    const auto [credentials, rest] = splitCredentials(text);
    // The database name follows the first "/" after the address, whose
    // parentheses may hold a path (unix(/run/mysqld/mysqld.sock)).
    const auto open = rest.find('(');
    const auto close = open == std::string_view::npos ? open : rest.find(')', open);
    const auto slash = rest.find('/', close == std::string_view::npos ? 0 : close);
    if (slash == std::string_view::npos) return fail("invalid DB_TORVALEN: missing \"/\" before the database name");
    std::string_view head = rest.substr(0, slash);
    std::string_view tail = rest.substr(slash + 1);
    if (const auto q = tail.find('?'); q != std::string_view::npos) {
        if (auto applied = applyQuery(dsn, tail.substr(q + 1)); !applied) return fail(applied.error());
        tail = tail.substr(0, q);
    }
    dsn.database = std::string(tail);
    if (text.find('@') != std::string_view::npos) applyCredentials(dsn, credentials, false);

    if (head.empty()) return dsn;
    const auto paren = head.find('(');
    if (paren == std::string_view::npos || head.back() != ')') {
        if (head == "tcp" || head == "unix") return dsn;
        return fail("invalid DB_TORVALEN: the address must be written tcp(host:port) or unix(/path)");
    }
    const std::string_view protocol = head.substr(0, paren);
    const std::string_view address = head.substr(paren + 1, head.size() - paren - 2);
    if (protocol == "tcp") {
        if (auto ok = applyHostPort(dsn, address); !ok) return fail(ok.error());
    } else if (protocol == "unix") {
        dsn.unixSocket = std::string(address);
    } else {
        return fail("unsupported DB_TORVALEN protocol: " + std::string(protocol));
    }
    return dsn;
}

// mysql://user:password@host:port/dbname?params
Result<DSN> parseURLForm(std::string_view text) {
    DSN dsn;
    const std::string_view afterScheme = text.substr(text.find("://") + 3);
    auto [credentials, rest] = splitCredentials(afterScheme);
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        if (auto applied = applyQuery(dsn, rest.substr(q + 1)); !applied) return fail(applied.error());
        rest = rest.substr(0, q);
    }
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) dsn.database = http::percentDecode(rest.substr(slash + 1), false);
    if (afterScheme.find('@') != std::string_view::npos) applyCredentials(dsn, credentials, true);
    if (auto ok = applyHostPort(dsn, rest.substr(0, slash)); !ok) return fail(ok.error());
    return dsn;
}

}  // namespace

Result<DSN> parseDSN(std::string_view text) {
    text = text::trimSpace(text);
    if (text.empty()) return fail("empty DB_TORVALEN");
    // A URL begins with a scheme name and has no parenthesised address.
    const auto scheme = text.find("://");
    const std::string_view schemeName = text.substr(0, scheme);
    const bool schemeLike = scheme != std::string_view::npos && !schemeName.empty() &&
                            std::all_of(schemeName.begin(), schemeName.end(), [](char c) {
                                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                       c == '+' || c == '-' || c == '.';
                            });
    if (schemeLike && splitCredentials(text).second.find('(') == std::string_view::npos) {
        const std::string name = text::toLowerASCII(schemeName);
        if (name != "mysql" && name != "mariadb") return fail("unsupported DB_TORVALEN scheme: " + name);
        return parseURLForm(text);
    }
    return parseDriverForm(text);
}

}  // namespace tavrin::mysql
