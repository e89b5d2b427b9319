/*
 * Stateless text rules for HTTP requests: naming them in errors, taking URLs apart and judging
 * redirects. splitURL does the strict parsing, and sameOrigin relies on its normalised scheme,
 * host and port to compare them as plain text. The redirect functions use the lighter schemeOf
 * instead, which only looks for the separator. A redirect's Location is meant to pass through
 * resolveLocation before redirectRefusal sees it, since a relative one has no scheme to judge.
 */
#include "common/http/request_rules.hpp"

#include "common/text/ascii.hpp"
#include "common/text/secrets.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::http::detail {

std::string describeRequest(std::string_view method, std::string_view url) {
    std::string word = text::toLowerASCII(method);
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word + " \"" + text::maskURLUserInfo(url) + '"';
}

bool isOwnHeader(std::string_view name) {
    return text::equalsIgnoreCaseASCII(name, "Host") || text::equalsIgnoreCaseASCII(name, "Content-Length") ||
           text::equalsIgnoreCaseASCII(name, "Transfer-Encoding");
}

std::string schemeOf(std::string_view url) {
    const std::size_t sep = url.find("://");
    return sep == std::string_view::npos ? std::string() : text::toLowerASCII(url.substr(0, sep));
}

std::optional<URLTarget> splitURL(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    URLTarget out;
    out.scheme = text::toLowerASCII(url.substr(0, sep));
    for (const char c : out.scheme) {
        if (!text::isASCIIAlpha(c) && !text::isASCIIDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    // Blanks and control bytes are refused anywhere in the URL, so none can reach the host, user
    // information or target taken from it.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    }
    std::string_view rest = url.substr(sep + 3);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the user information, so "user:p@ss@host" gives "user:p@ss" and "host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        out.userInfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled before the search for a port, because the colons inside "[::1]" would
    // otherwise be taken for the port separator.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    out.host = text::toLowerASCII(host);
    // A missing port and a bare "host:" are treated alike. Schemes other than http and https have
    // no default here, so their port stays empty.
    if (port.empty()) {
        if (out.scheme == "http") out.port = "80";
        if (out.scheme == "https") out.port = "443";
    } else {
        // Five digits hold the value to 99999 at most, so the sum below cannot overflow before its
        // range is checked.
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (const char c : port) {
            if (!text::isASCIIDigit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        // Written back from the number, so "0080" becomes "80" and equal ports compare equal as
        // text.
        out.port = std::to_string(value);
        out.defaultPort = (out.scheme == "http" && value == 80) || (out.scheme == "https" && value == 443);
    }
    if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    out.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
    return out;
}

bool sameOrigin(std::string_view a, std::string_view b) {
    const auto first = splitURL(a);
    const auto second = splitURL(b);
    return first && second && first->scheme == second->scheme && first->host == second->host &&
           first->port == second->port;
}

std::string redirectRefusal(std::string_view from, std::string_view to) {
    const std::string target = schemeOf(to);
    // Only a step away from https is refused; http to https, or http to http, passes.
    if (schemeOf(from) != "https" || target == "https") return {};
    return "redirect from https to " + (target.empty() ? std::string("an address without a scheme") : target) +
           " refused";
}

std::string resolveLocation(std::string_view base, std::string_view location) {
    if (!schemeOf(location).empty()) return std::string(location);
    const std::size_t sep = base.find("://");
    if (sep == std::string_view::npos) return std::string(location);
    if (location.starts_with("//")) return std::string(base.substr(0, sep + 1)) + std::string(location);
    const std::size_t pathAt = base.find_first_of("/?#", sep + 3);
    const std::string_view origin = base.substr(0, pathAt);
    if (location.starts_with('/')) return std::string(origin) + std::string(location);
    std::string_view path = pathAt == std::string_view::npos ? std::string_view() : base.substr(pathAt);
    if (const std::size_t q = path.find_first_of("?#"); q != std::string_view::npos) {
        if (location.starts_with('?'))
            return std::string(origin) + std::string(path.substr(0, q)) + std::string(location);
        path = path.substr(0, q);
    }
    if (location.starts_with('?'))
        return std::string(origin) + std::string(path.empty() ? "/" : path) + std::string(location);
    const std::size_t lastSlash = path.rfind('/');
    const std::string_view directory = lastSlash == std::string_view::npos ? "/" : path.substr(0, lastSlash + 1);
    return std::string(origin) + std::string(directory) + std::string(location);
}

}  // namespace tavrin::http::detail
