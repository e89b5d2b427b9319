// Which proxy variable of the environment a request to a URL would go
// through, read as libcurl reads them.

#include "common/http/proxy_rules.hpp"

#include <map>

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

TEST(ProxyRules, TheVariableThatAppliesToAURL) {
    const struct {
        const char* url;
        std::map<std::string, std::string> env;
        std::optional<std::string> variable;
    } cases[] = {
        {"http://db:3000/", {}, std::nullopt},
        {"http://db:3000/", {{"http_proxy", "http://p:3128"}}, "http_proxy"},
        // The upper-case name is not read for http.
        {"http://db:3000/", {{"HTTP_PROXY", "http://p:3128"}}, std::nullopt},
        {"http://db:3000/", {{"https_proxy", "http://p:3128"}}, std::nullopt},
        {"https://db/", {{"HTTPS_PROXY", "http://p:3128"}}, "HTTPS_PROXY"},
        {"https://db/", {{"https_proxy", "http://p"}, {"HTTPS_PROXY", "http://q"}}, "https_proxy"},
        {"https://db/", {{"http_proxy", "http://p:3128"}}, std::nullopt},
        {"http://db/", {{"ALL_PROXY", "socks5://p"}}, "ALL_PROXY"},
        {"https://db/", {{"all_proxy", "socks5://p"}}, "all_proxy"},
        {"http://db/", {{"http_proxy", "  "}}, std::nullopt},
        // no_proxy: "*", exact names, domains with or without a leading dot,
        // addresses as written, letter case ignored; no partial names.
        {"http://db:3000/", {{"http_proxy", "http://p"}, {"no_proxy", "*"}}, std::nullopt},
        {"http://DB:3000/", {{"http_proxy", "http://p"}, {"NO_PROXY", "other, db"}}, std::nullopt},
        {"http://db.lab.example/", {{"http_proxy", "http://p"}, {"no_proxy", "example"}}, std::nullopt},
        {"http://db.lab.example/", {{"http_proxy", "http://p"}, {"no_proxy", ".lab.example"}}, std::nullopt},
        {"http://mydb/", {{"http_proxy", "http://p"}, {"no_proxy", "db"}}, "http_proxy"},
        {"http://127.0.0.1:3000/", {{"http_proxy", "http://p"}, {"no_proxy", "localhost,127.0.0.1"}}, std::nullopt},
        {"http://[::1]:3000/", {{"all_proxy", "http://p"}, {"no_proxy", "[::1]"}}, std::nullopt},
        // The lower-case no_proxy, when set, is the one read.
        {"http://db/", {{"http_proxy", "http://p"}, {"no_proxy", "other"}, {"NO_PROXY", "db"}}, "http_proxy"},
    };
    for (const auto& c : cases) {
        const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            const auto found = c.env.find(name);
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        };
        std::string described = c.url;
        for (const auto& [name, value] : c.env) described += " " + name + "=" + value;
        EXPECT_EQ(proxyVariableFor(c.url, env), c.variable) << described;
    }
}

}  // namespace
}  // namespace tavrin::http
