// The whole HIS surface of the gateway for one raw request: Beast's parser
// with the listener's header and body limits, the framing check, the
// authentication middleware, the routes and their handlers, with PostgREST in
// mock mode so that nothing leaves the process. The steps are those the
// server's session takes, without the socket.
//
// Properties: no fault escapes (an exception or a sanitizer report is a
// crash); mock mode never forwards; only the configured credentials pass the
// middleware; a JSON answer's "kode" is its status; every log line is valid
// JSON; and neither the HIS key nor the PostgREST key reaches a log line
// unless the request itself carried it somewhere else than in "x-key".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/http/request_head.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/http/url.hpp"
#include "common/json/document.hpp"
#include "common/text/unicode.hpp"
#include "standard/gateway/server.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tavrin;
namespace bhttp = boost::beast::http;

// Credentials that occur in no fixed text of the gateway, so that finding one
// in a log line means it was copied there.
constexpr std::string_view kXID = "his-fuzz";
constexpr std::string_view kXKey = "7391-0284-5512";
constexpr std::string_view kAnonKey = "anon-6604-1937";

struct Surface {
    std::shared_ptr<fuzz::LineCapture> lines = std::make_shared<fuzz::LineCapture>();
    http::ServerOptions options;
    http::Router router;
};

Surface& surface() {
    static Surface* s = [] {
        auto* made = new Surface;
        APIGatewayConfig cfg;
        cfg.postgrestURL = "mock://postgrest/";
        cfg.postgrestAnonKey = std::string(kAnonKey);
        cfg.authXID = std::string(kXID);
        cfg.authXKey = std::string(kXKey);
        cfg.port = "0";
        cfg.blacklistedModalities = {"XA", " mg "};
        made->router = gateway::gatewayRouter(log::Logger(made->lines, log::Level::Debug), cfg);
        return made;
    }();
    return *s;
}

// What became of the bytes: the request as handlers saw it (when its head was
// read) and the answer (none when the server would wait for more bytes or
// close without one).
struct Outcome {
    std::optional<http::Request> request;
    std::optional<http::Response> response;
    bool refusedByHTTPLayer = false;
};

Outcome refused(unsigned status) {
    Outcome out;
    if (status != 0) {
        out.response = http::Response::text(status, std::string(http::reasonPhrase(status)));
        out.refusedByHTTPLayer = true;
    }
    return out;
}

// Feeds `rest` to the parser until `done` says it has what it needs; the
// bytes consumed are added to `consumed`. An error, or the input running out
// first, is the error the session's read would end with.
template <class Parser, class Done>
boost::system::error_code feed(Parser& parser, std::string_view& rest, std::size_t& consumed, Done done) {
    boost::system::error_code ec;
    while (!done()) {
        const std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        consumed += n;
        rest.remove_prefix(n);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) return ec;
        if (n == 0 && !done()) {
            // No progress: the client sends nothing more and closes, as
            // Beast's read sees it.
            if (!parser.got_some()) return bhttp::error::end_of_stream;
            parser.put_eof(ec);
            if (!ec && !done()) ec = bhttp::error::partial_message;
            return ec;
        }
    }
    return ec;
}

Outcome serve(Surface& s, std::string_view bytes) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(s.options.headerLimit));
    parser.body_limit(s.options.bodyLimit);

    std::string_view rest = bytes;
    std::size_t headBytes = 0;
    if (auto ec = feed(parser, rest, headBytes, [&] { return parser.is_header_done(); })) {
        return refused(http::refusalStatus(ec));
    }
    if (headBytes > s.options.headerLimit) return refused(431);
    if (http::framingProblem(parser.get())) return refused(400);

    Outcome out;
    out.request = http::headOf(parser.get());
    if (auto refusal = s.router.admit(*out.request)) {
        out.response = std::move(*refusal);
        return out;
    }
    std::size_t bodyBytes = 0;
    if (auto ec = feed(parser, rest, bodyBytes, [&] { return parser.is_done(); })) {
        Outcome failed = refused(http::refusalStatus(ec));
        failed.request = std::move(out.request);
        return failed;
    }
    out.request->body = std::move(parser.get().body());

    http::Router::Dispatch dispatch = s.router.route(*out.request);
    fuzz::require(dispatch.deferred == nullptr, "the gateway's routes run inline");
    fuzz::require(dispatch.answer.has_value(), "an inline route answers");
    fuzz::require(!dispatch.answer->forward, "mock mode sends nothing upstream", out.request->target);
    out.response = std::move(*dispatch.answer->response);
    return out;
}

// The first value of a header, found without the code under test.
std::optional<std::string_view> firstHeader(const http::Request& r, std::string_view name) {
    for (const http::Header& h : r.headers) {
        if (text::toLowerASCII(h.name) == name) return std::string_view(h.value);
    }
    return std::nullopt;
}

// Everything of the request that the gateway may legitimately copy into a log
// line, decoded the ways it decodes: a secret found here is the client's own
// doing, not a leak. The values of "x-key" are left out.
std::string copyableParts(const http::Request& r) {
    std::string parts;
    const auto add = [&parts](std::string_view piece) {
        parts.append(piece);
        parts += '\x01';
    };
    add(r.method);
    add(r.target);
    add(http::percentDecode(r.target, true));
    add(http::percentDecode(r.target, false));
    for (const http::Header& h : r.headers) {
        add(h.name);
        if (text::toLowerASCII(h.name) != "x-key") add(h.value);
    }
    add(r.body);
    if (auto body = parseJSONDocument(r.body)) add(encodeJSON(*body));
    return parts;
}

void checkOutcome(const Surface& s, const Outcome& out, std::string_view input) {
    fuzz::requireJSONLines(*s.lines);
    if (!out.response) return;
    const http::Response& response = *out.response;
    fuzz::require(response.status >= 100 && response.status <= 999, "the status has three digits");

    // Past the HTTP layer, only the configured credentials get an answer
    // other than 401.
    if (out.request && !out.refusedByHTTPLayer && response.status != 401) {
        fuzz::require(firstHeader(*out.request, "x-id") == kXID && firstHeader(*out.request, "x-key") == kXKey,
                      "only the configured credentials pass", input);
    }
    if (response.contentType == "application/json") {
        auto body = parseJSONDocument(response.body);
        fuzz::require(body.has_value(), "a JSON answer is one JSON value", response.body);
        if (body->is_object() && body->contains("kode")) {
            fuzz::require((*body)["kode"] == response.status, "\"kode\" is the answer's status", response.body);
        }
        // Mock mode cannot fail: no 500 and no 502.
        fuzz::require(response.status < 500, "mock mode answers without a server error", response.body);
    }

    if (!out.request) return;
    const std::string parts = copyableParts(*out.request);
    for (std::string_view secret : {kXKey, kAnonKey}) {
        if (!fuzz::contains(parts, secret)) {
            fuzz::require(!fuzz::logged(*s.lines, secret), "a secret never reaches a log line", input);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Surface& s = surface();
    s.lines->clear();
    const std::string_view input = fuzz::asText(data, size);
    const Outcome out = serve(s, input);
    checkOutcome(s, out, input);
    return 0;
}
