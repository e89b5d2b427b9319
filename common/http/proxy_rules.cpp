/*
 * Works out which environment variable, if any, would send a request for a URL through a proxy.
 * The URL is split first, its host is then held against the exclusion list, and only after that
 * are the proxy variables tried in order of precedence. The environment is reached through the
 * lookup the caller passes, so the decision keeps no state.
 */
#include "common/http/proxy_rules.hpp"

#include <cstdlib>
#include <span>

#include "common/http/request_rules.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::http {

namespace {

// A set value that is not blank.
std::optional<std::string> setValue(const EnvLookup& env, const char* name) {
    auto value = env(name);
    // A blank variable counts as unset, so a blank no_proxy lets NO_PROXY be read.
    if (!value || value->find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    return value;
}

// `host` must already be in lower case and without its trailing dot; only the entries are
// normalised here.
bool excluded(std::string_view host, const std::string& list) {
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry == "*") return true;
        if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.ends_with('.')) entry.remove_suffix(1);
        if (entry.empty()) continue;
        const std::string name = text::toLowerASCII(entry);
        if (host == name) return true;
        // The dot keeps matches on label boundaries: for "example.com", "db.example.com" has '.'
        // at 14 - 11 - 1 = 2 and matches, while "badexample.com" has 'd' there and does not.
        if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> proxyVariableFor(std::string_view url, const EnvLookup& env) {
    const auto target = detail::splitURL(url);
    if (!target || (target->scheme != "http" && target->scheme != "https")) return std::nullopt;
    std::string host = target->host;
    if (host.ends_with('.')) host.pop_back();
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (auto list = setValue(env, name)) {
            if (excluded(host, *list)) return std::nullopt;
            // The first list that is not blank is the only one read; the two are not merged.
            break;
        }
    }
    static constexpr const char* kForHTTP[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    static constexpr const char* kForHTTPS[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const std::span<const char* const> names =
        target->scheme == "https" ? std::span<const char* const>(kForHTTPS) : std::span<const char* const>(kForHTTP);
    for (const char* name : names) {
        if (setValue(env, name)) return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> processEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace tavrin::http
