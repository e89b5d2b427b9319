#pragma once

// The proxy settings of the environment as libcurl reads them, for a client
// that does not speak through proxies: which variable would send a request to
// a URL through a proxy. lower-case http_proxy for http (the upper-case one
// is ignored there: a CGI program's environment may carry it from a request
// header), https_proxy or HTTPS_PROXY for https, all_proxy or ALL_PROXY for
// either, unless the host is excluded by no_proxy or NO_PROXY: a comma
// separated list of host names, "*" for every host, a name matching the host
// or a domain above it ("example.com" and ".example.com" both match
// "db.example.com"), an IP address matching the host as written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::http {

// The value of an environment variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The name of the variable whose proxy a request to `url` would go through,
// or nullopt when it goes directly (or `url` is not http or https).
std::optional<std::string> proxyVariableFor(std::string_view url, const EnvLookup& env);

// The process environment.
std::optional<std::string> processEnv(const char* name);

}  // namespace tavrin::http
