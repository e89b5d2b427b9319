/*
 * Builds the console's settings from environment variables and checks them on the way.
 * loadConsoleConfig starts from the defaults in ConsoleConfig, replaces them setting by setting
 * and returns at the first bad one, so an error speaks of one setting at a time. It puts the
 * setting's name before an error from splitListenAddress, while the helpers for durations and
 * services name it themselves.
 */
#include "admin/console/console_config.hpp"

#include <boost/asio/ip/address.hpp>

#include "admin/time_argument.hpp"
#include "common/config/env.hpp"

namespace tavrin::admin {

// The last colon ends the host, so the colons of an IPv6 address stay in it: "[::1]:8090" gives
// "::1" and "8090". A name such as localhost is refused, because make_address takes IP literals
// and looks nothing up. Port 0 is accepted.
Result<std::pair<std::string, std::string>> splitListenAddress(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("expected host:port");
    std::string host(text.substr(0, colon));
    std::string port(text.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return fail("the host is missing (use 127.0.0.1 or 0.0.0.0)");
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec) return fail("the host must be an IP address");
    const auto portNumber = parseInteger(port);
    if (!portNumber || *portNumber < 0 || *portNumber > 65535) return fail("the port must be a number up to 65535");
    return std::pair{host, std::to_string(*portNumber)};
}

namespace {

// An empty text means the setting is not given and yields the fallback; a text that does not parse
// is an error and never falls back silently.
Result<std::chrono::seconds> consoleDuration(std::string_view key, std::chrono::seconds fallback) {
    const std::string text = trimmedEnv(key);
    if (text.empty()) return fallback;
    auto parsed = parseDurationArgument(text);
    if (!parsed) return fail(wrap("invalid " + std::string(key), parsed.error()));
    return *parsed;
}

Result<std::vector<ServiceEndpoint>> consoleServices() {
    std::vector<ServiceEndpoint> out;
    for (const auto& item : parseListEnv("CONSOLE_SERVICES")) {
        // The first '=' ends the name, so the address may contain more of them. An empty name is
        // refused.
        const auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return fail("invalid CONSOLE_SERVICES: expected name=http://host:port");
        ServiceEndpoint service{item.substr(0, eq), item.substr(eq + 1)};
        if (!service.baseURL.starts_with("http://") && !service.baseURL.starts_with("https://")) {
            return fail("invalid CONSOLE_SERVICES: " + service.name +
                        ": the address must start with http:// or https://");
        }
        while (service.baseURL.ends_with('/')) service.baseURL.pop_back();
        out.push_back(std::move(service));
    }
    return out;
}

}  // namespace

Result<ConsoleConfig> loadConsoleConfig() {
    ConsoleConfig cfg;
    auto listen = splitListenAddress(optionalEnv("CONSOLE_LISTEN", "127.0.0.1:8090"));
    if (!listen) return fail(wrap("invalid CONSOLE_LISTEN", listen.error()));
    std::tie(cfg.listenAddress, cfg.listenPort) = *listen;
    cfg.usersFile = optionalEnv("CONSOLE_USERS_FILE", cfg.usersFile.string());
    auto stuck = consoleDuration("CONSOLE_STUCK_AFTER", cfg.stuckAfter);
    if (!stuck) return fail(stuck.error());
    cfg.stuckAfter = *stuck;
    auto idle = consoleDuration("CONSOLE_SESSION_IDLE", cfg.sessionIdle);
    if (!idle) return fail(idle.error());
    cfg.sessionIdle = *idle;
    cfg.secureCookie = optionalEnv("CONSOLE_PUBLIC_URL", "").starts_with("https://");
    auto services = consoleServices();
    if (!services) return fail(services.error());
    cfg.services = std::move(*services);
    return cfg;
}

}  // namespace tavrin::admin
