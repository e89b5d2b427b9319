/*
 * Compares encodeResponse byte for byte with what Boost.Beast writes for the same Response and
 * ResponseFraming. writtenByBeast builds the reference through a Beast message, and the first test
 * runs 7 responses through 5 framings, 35 comparisons in all. The second test spells out its
 * expected bytes, because there the response carries headers that contradict the server's own
 * framing.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/http/message.hpp"

namespace tavrin::http {
namespace {

namespace bhttp = boost::beast::http;

// The same answer as Beast's own message and serializer write it: what the
// HIS and the other clients have always received.
std::string writtenByBeast(const Response& response, ResponseFraming framing) {
    bhttp::response<bhttp::string_body> res;
    res.version(framing.version);
    res.result(response.status);
    // The phrase is set by hand because Beast has none for numbers it does not know, such as 299
    // or 599.
    const std::string_view phrase = statusLinePhrase(response.status);
    res.reason(boost::beast::string_view(phrase.data(), phrase.size()));
    if (!response.contentType.empty()) res.set(bhttp::field::content_type, response.contentType);
    // insert keeps an earlier field of the same name where set would replace it, so repeated
    // headers all reach the wire.
    for (const Header& h : response.headers) res.insert(h.name, h.value);
    res.keep_alive(framing.keepAlive);
    const unsigned status = response.status;
    // For 204 and 304 the body is dropped and prepare_payload is skipped, so no Content-Length is
    // added.
    if (status >= 200 && status != 204 && status != 304) {
        res.body() = response.body;
        res.prepare_payload();
    }
    // This must follow prepare_payload: a HEAD answer keeps the Content-Length of the full body
    // but sends none of it.
    if (framing.head) res.body().clear();
    std::ostringstream out;
    out << res;
    return out.str();
}

TEST(EncodeResponse, WritesTheBytesBeastWrote) {
    Response created = Response::json(201, R"({"kode":201,"pesan":"Order berhasil ditambahkan"})");
    Response console = Response::text(200, "<html></html>");
    console.contentType = "text/html; charset=utf-8";
    // The blanks around DENY are deliberate: encodeResponse has to treat them as Beast does.
    console.headers = {
        {"Cache-Control", "no-store"}, {"Set-Cookie", "s=abc; Path=/; HttpOnly"}, {"X-Frame-Options", "  DENY\t"}};
    Response noContent = Response::empty(204);
    noContent.body = "never sent";
    const std::vector<Response> responses{created,
                                          console,
                                          noContent,
                                          Response::empty(304),
                                          Response::text(599, "odd status"),
                                          Response::text(299, ""),
                                          Response::json(404, "")};
    const std::vector<ResponseFraming> framings{
        {11, true, false}, {11, false, false}, {10, true, false}, {10, false, false}, {11, true, true}};
    for (const Response& response : responses) {
        for (const ResponseFraming& framing : framings) {
            EXPECT_EQ(encodeResponse(response, framing), writtenByBeast(response, framing))
                << "status " << response.status << ", HTTP/1." << framing.version % 10
                << (framing.keepAlive ? " kept alive" : " closing") << (framing.head ? ", HEAD" : "");
        }
    }
}

TEST(EncodeResponse, KeepsFramingToTheServerAndRefusesOverlongHeaders) {
    Response response = Response::text(200, "abc");
    response.headers = {{"content-length", "99"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}};
    // None of the three headers set above gets through: the length is the 3 bytes of "abc", not
    // 99, and keepAlive false gives "close".
    EXPECT_EQ(encodeResponse(response, ResponseFraming{11, false, false}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "Content-Length: 3\r\n\r\nabc");

    response.headers = {{"X-Long", std::string(65534, 'v')}};
    EXPECT_THROW(encodeResponse(response, ResponseFraming{}), std::length_error);
}

}  // namespace
}  // namespace tavrin::http
