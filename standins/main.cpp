// tavrin-standins: development stand-ins for the peers that the services talk
// to and that are not packaged for Debian. One HTTP listener serves:
//   /postgrest/<table>  a PostgREST-compatible front on the middleware database
//   /fhir/...           an in-memory FHIR R4 server subset
//   /pacs/patients      the PACS patient endpoint (records what it receives)
//   /verify             the report verification service (checks x-api-key)
//   /                   what each of them holds, as JSON
// Never part of a deployment: it stores nothing durably and checks little.
//
//   tavrin-standins --port P --database URL [--schema middleware]
//                   [--anon-key K] [--verify-key K]

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/db/pg_pool.hpp"
#include "common/http/server.hpp"
#include "standins/fhir_store.hpp"
#include "standins/postgrest_front.hpp"
#include "standins/recorder.hpp"

namespace {

using namespace tavrin;

using Options = std::map<std::string, std::string>;

// The options given over their defaults; nullopt once a wrong one is told.
std::optional<Options> readOptions(int argc, char** argv) {
    Options options = {
        {"--port", "3000"},
        {"--database", ""},
        {"--schema", "middleware"},
        {"--anon-key", "demo-anon-key"},
        {"--verify-key", "demo-verify-key"},
    };
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!options.contains(argv[i])) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return std::nullopt;
        }
        options[argv[i]] = argv[i + 1];
    }
    if (options["--database"].empty()) {
        std::fprintf(stderr,
                     "usage: tavrin-standins --port P --database URL [--schema S] [--anon-key K] [--verify-key K]\n");
        return std::nullopt;
    }
    return options;
}

// What each stand-in holds, as JSON.
http::Response contentsOf(const standins::FHIRStore& fhir, const standins::Recorder& pacs,
                          const standins::Recorder& verify) {
    const nlohmann::json all = {
        {"fhir", fhir.contents()}, {"pacs", pacs.received()}, {"verifications", verify.received()}};
    return http::Response::json(200, all.dump(2));
}

}  // namespace

int main(int argc, char** argv) {
    auto read = readOptions(argc, argv);
    if (!read) return 2;
    Options& options = *read;
    std::signal(SIGPIPE, SIG_IGN);

    auto pool = db::PGPool::create(options["--database"], 8);
    if (!pool) {
        std::fprintf(stderr, "%s\n", pool.error().message().c_str());
        return 1;
    }
    standins::PostgrestFront postgrest(*pool, options["--schema"], options["--anon-key"]);
    standins::FHIRStore fhir;
    standins::Recorder pacs;
    standins::Recorder verify(options["--verify-key"]);

    http::Router router;
    router.fallback(
        [&](const http::Request& request) -> http::Response {
            const std::string& path = request.path;
            if (path.starts_with("/postgrest/")) return postgrest.handle(request, "/postgrest/");
            if (path.starts_with("/fhir/")) return fhir.handle(request, "/fhir/");
            if (path == "/pacs/patients") return pacs.handle(request);
            if (path == "/verify") return verify.handle(request);
            if (path == "/" && request.method == "GET") return contentsOf(fhir, pacs, verify);
            return http::Response::text(404, "Not Found");
        },
        http::Router::Mode::Blocking);

    http::HTTPServer server(std::move(router), log::Logger());
    if (auto listening = server.listen(options["--port"]); !listening) {
        std::fprintf(stderr, "%s\n", listening.error().message().c_str());
        return 1;
    }
    std::printf("tavrin-standins listening on port %u\n", server.port());
    std::fflush(stdout);
    server.run();
}
