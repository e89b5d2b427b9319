// An upstream that answers at once, standing in for PostgREST in the gateway
// benchmark: POST gets 201 with an empty body, anything else one report row.
//
//   bench_upstream PORT

#include <csignal>
#include <cstdio>
#include <string>

#include "common/http/server.hpp"

int main(int argc, char** argv) {
    using namespace tavrin;
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_upstream PORT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    http::Router router;
    router.fallback([](const http::Request& request) {
        if (request.method == "POST") return http::Response::empty(201);
        return http::Response::json(
            200, R"([{"id":1,"accession_number":"ACC-1","report":"No abnormality.","report_status":"C",)"
                 R"("confirm_date_time":"2024-03-09T08:30:00","issuer":"P","if_flag":1,"result":1}])");
    });
    http::HTTPServer server(std::move(router), log::Logger());
    if (auto listening = server.listen(argv[1]); !listening) {
        std::fprintf(stderr, "%s\n", listening.error().message().c_str());
        return 1;
    }
    server.run();
}
