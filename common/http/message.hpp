#pragma once

// The request and response records that route handlers see. They keep Beast
// out of every header but the server's own source file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::http {

struct Header {
    std::string name;  // as the peer wrote it
    std::string value;
};

struct Request {
    std::string method;           // as sent ("GET", "POST", ...)
    std::string target;           // the raw request target
    std::string path;             // the target up to "?"
    std::string query;            // the raw text after "?", without it
    std::vector<Header> headers;  // in arrival order
    std::string body;

    // First value of the header `name`, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::string contentType;  // no Content-Type header when empty
    std::string body;
    std::vector<Header> headers;  // further headers

    static Response json(unsigned status, std::string body);
    static Response text(unsigned status, std::string body);
    static Response empty(unsigned status);
};

// The standard reason phrase of a status ("Not Found"), or empty text.
std::string_view reasonPhrase(unsigned status);

// The reason phrase a status line carries: the standard one, or for a status
// without one (passed on from an upstream, 299 or 599) the name of its class,
// never an empty phrase.
std::string_view statusLinePhrase(unsigned status);

// How an answer is framed on its connection.
struct ResponseFraming {
    unsigned version = 11;  // HTTP/1.0 or 1.1 as 10 or 11
    bool keepAlive = true;
    bool head = false;  // an answer to HEAD: its length is written, its body is not
};

// An answer's bytes as they go on the wire: the status line, Content-Type,
// the further headers in their order (each value without the blanks around
// it), Connection where the version's default does not hold, Content-Length,
// a blank line and the body. 1xx, 204 and 304 answers carry neither a body
// nor a length. Connection, Content-Length and Transfer-Encoding are the
// server's alone: further headers of those names are not written. Throws
// std::length_error for a header name or value too long for a header line.
std::string encodeResponse(const Response& response, ResponseFraming framing);

}  // namespace tavrin::http
