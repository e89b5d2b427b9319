#pragma once

// How the listener judges the head of a request that Beast's parser has read:
// the record handlers see, the refusal of an ambiguous body framing, and which
// read failures are the client's malformed request. Beast is in this header,
// so only the server's own source (and the harness that drives these steps
// without a socket) include it.

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>

#include "common/http/message.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::http {

// A read failure that is the client's malformed request (answered 400), as
// opposed to the connection ending before a request was complete.
inline bool isParseError(const boost::system::error_code& ec) {
    namespace bhttp = boost::beast::http;
    static const auto& httpCategory = bhttp::make_error_code(bhttp::error::bad_method).category();
    return ec.category() == httpCategory && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The status the server answers a failed read of a request with before it
// closes (431 for a head over the limit, 413 for a body over it, 400 for a
// malformed request), or 0 when the client simply went away.
inline unsigned refusalStatus(const boost::system::error_code& ec) {
    namespace bhttp = boost::beast::http;
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    if (isParseError(ec)) return 400;
    return 0;
}

// "http://host:port/path?q" (absolute form) is routed like "/path?q".
inline std::string_view originForm(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && text::equalsIgnoreCaseASCII(target.substr(0, scheme.size()), scheme)) {
            const auto slash = target.find_first_of("/?", scheme.size());
            return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    return target;
}

// The head of a request as handlers see it; the body follows once read.
template <class Fields>
Request headOf(const boost::beast::http::request_header<Fields>& in) {
    Request r;
    r.method = std::string(in.method_string());
    r.target = std::string(in.target());
    const std::string_view origin = originForm(r.target);
    const auto q = origin.find('?');
    r.path = std::string(origin.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(origin.substr(q + 1));
    r.headers.reserve(std::distance(in.begin(), in.end()));
    for (const auto& field : in) {
        r.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    return r;
}

// Why a head's body framing is refused (RFC 9112 section 6.3), or nothing:
// a Transfer-Encoding must end in "chunked" and comes without Content-Length,
// and Content-Length comes once. Anything else could make this server and a
// proxy in front of it disagree on where the request ends.
template <class Fields>
std::optional<std::string_view> framingProblem(const boost::beast::http::request_header<Fields>& in) {
    namespace bhttp = boost::beast::http;
    std::size_t lengths = 0;
    bool encoded = false;
    bool chunkedLast = false;
    for (const auto& field : in) {
        if (field.name() == bhttp::field::content_length) ++lengths;
        if (field.name() != bhttp::field::transfer_encoding) continue;
        encoded = true;
        std::string_view rest(field.value().data(), field.value().size());
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view token = text::trimSpace(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (token.empty()) continue;
            if (chunkedLast) return "chunked is not the final transfer coding";
            chunkedLast = text::equalsIgnoreCaseASCII(token, "chunked");
        }
    }
    if (lengths > 1) return "more than one Content-Length";
    if (encoded && !chunkedLast) return "a transfer coding other than a final chunked";
    if (encoded && lengths > 0) return "Content-Length beside Transfer-Encoding";
    return std::nullopt;
}

}  // namespace tavrin::http
