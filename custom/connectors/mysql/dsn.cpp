#include "custom/connectors/mysql/dsn.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/http/url.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::custom::mysql {

namespace {

// Parameters that only changed how another driver decoded values or managed
// its connections; this client sends and reads dates, times and amounts as
// text and has no use for them.
constexpr std::array<std::string_view, 14> kIgnored = {
    "parseTime", "loc", "allowNativePasswords", "columnsWithAlias", "interpolateParams", "clientFoundRows",
    "maxAllowedPacket", "rejectReadOnly", "timeTruncate", "checkConnLiveness", "multiStatements",
    "allowOldPasswords", "autocommit", "strict",
};

bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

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
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

Result<void> applyParameter(Dsn& dsn, const std::string& name, const std::string& value) {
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
        const std::string v = text::toLowerAscii(value);
        if (v == "false" || v == "0") dsn.tls = TlsMode::Off;
        else if (v == "true" || v == "1") dsn.tls = TlsMode::Required;
        else if (v == "skip-verify") dsn.tls = TlsMode::SkipVerify;
        else if (v == "preferred") dsn.tls = TlsMode::Preferred;
        else return fail("unsupported value for DB_TORVALEN parameter tls: " + value);
        return {};
    }
    if (std::find(kIgnored.begin(), kIgnored.end(), name) != kIgnored.end()) {
        dsn.ignoredParameters.push_back(name);
        return {};
    }
    return fail("unsupported DB_TORVALEN parameter: " + name);
}

Result<void> applyQuery(Dsn& dsn, std::string_view query) {
    for (const auto& [name, value] : http::parseQuery(query)) {
        if (auto applied = applyParameter(dsn, name, value); !applied) return applied;
    }
    return {};
}

Result<void> applyHostPort(Dsn& dsn, std::string_view address) {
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

// user:password@protocol(address)/dbname?params
Result<Dsn> parseDriverForm(std::string_view text) {
    Dsn dsn;
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return fail("invalid DB_TORVALEN: missing \"/\" before the database name");
    std::string_view head = text.substr(0, slash);
    std::string_view tail = text.substr(slash + 1);
    if (const auto q = tail.find('?'); q != std::string_view::npos) {
        if (auto applied = applyQuery(dsn, tail.substr(q + 1)); !applied) return fail(applied.error());
        tail = tail.substr(0, q);
    }
    dsn.database = std::string(tail);

    if (const auto at = head.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = head.substr(0, at);
        const auto colon = credentials.find(':');
        dsn.user = std::string(credentials.substr(0, colon));
        if (colon != std::string_view::npos) dsn.password = std::string(credentials.substr(colon + 1));
        head = head.substr(at + 1);
    }
    if (head.empty()) return dsn;
    const auto open = head.find('(');
    if (open == std::string_view::npos || head.back() != ')') {
        if (head == "tcp" || head == "unix") return dsn;
        return fail("invalid DB_TORVALEN: the address must be written tcp(host:port) or unix(/path)");
    }
    const std::string_view protocol = head.substr(0, open);
    const std::string_view address = head.substr(open + 1, head.size() - open - 2);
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
Result<Dsn> parseUrlForm(std::string_view text) {
    Dsn dsn;
    std::string_view rest = text.substr(text.find("://") + 3);
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        if (auto applied = applyQuery(dsn, rest.substr(q + 1)); !applied) return fail(applied.error());
        rest = rest.substr(0, q);
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) dsn.database = http::percentDecode(rest.substr(slash + 1), false);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        const auto colon = credentials.find(':');
        dsn.user = http::percentDecode(credentials.substr(0, colon), false);
        if (colon != std::string_view::npos) dsn.password = http::percentDecode(credentials.substr(colon + 1), false);
        authority = authority.substr(at + 1);
    }
    if (auto ok = applyHostPort(dsn, authority); !ok) return fail(ok.error());
    return dsn;
}

}  // namespace

Result<Dsn> parseDsn(std::string_view text) {
    text = text::trimSpace(text);
    if (text.empty()) return fail("empty DB_TORVALEN");
    const auto scheme = text.find("://");
    if (scheme != std::string_view::npos && text.find('(') == std::string_view::npos) {
        const std::string name = text::toLowerAscii(text.substr(0, scheme));
        if (name != "mysql" && name != "mariadb") return fail("unsupported DB_TORVALEN scheme: " + name);
        return parseUrlForm(text);
    }
    return parseDriverForm(text);
}

}  // namespace tavrin::custom::mysql
