#pragma once

// The gateway's context as the harnesses that call its handlers directly use
// it: a PostgREST address that is never reached, a known key to look for in
// the log lines, and the lines captured. Made once per process.

#include <memory>
#include <string>
#include <string_view>

#include "standard/gateway/upstream.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace tavrin::fuzz {

inline constexpr std::string_view kAnonKey = "anon-6604-1937";

struct Gateway {
    std::shared_ptr<LineCapture> lines = std::make_shared<LineCapture>();
    gateway::SharedGatewayContext context;
};

inline Gateway& gatewayUnderTest() {
    static Gateway* g = [] {
        auto* made = new Gateway;
        APIGatewayConfig cfg;
        cfg.postgrestURL = "http://postgrest.invalid:3000/";
        cfg.postgrestAnonKey = std::string(kAnonKey);
        const std::string apikey = "?apikey=" + cfg.postgrestAnonKey;
        made->context = std::make_shared<const gateway::GatewayContext>(
            gateway::GatewayContext{log::Logger(made->lines, log::Level::Debug), cfg,
                                    cfg.postgrestURL + "examorder" + apikey, cfg.postgrestURL + "examreport" + apikey});
        return made;
    }();
    return *g;
}

}  // namespace tavrin::fuzz
