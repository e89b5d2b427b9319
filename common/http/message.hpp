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

}  // namespace tavrin::http
