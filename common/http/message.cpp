/*
 * Looks up request headers, builds simple responses, and writes a response out as HTTP/1.x text.
 * encodeResponse() puts the status line, the headers and the body into one string, and decides by
 * itself which framing headers go out, from the status, the body and the ResponseFraming it is
 * given. The response's own headers never override that framing.
 */
#include "common/http/message.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "common/text/unicode.hpp"

namespace tavrin::http {

// The first match wins when a name is repeated. The view points into this request, so it is valid
// only while that header is unchanged; a header present with an empty value gives an empty view,
// not nullopt.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (text::equalsIgnoreCaseASCII(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

Response Response::json(unsigned status, std::string body) {
    return Response{status, "application/json", std::move(body), {}};
}

Response Response::text(unsigned status, std::string body) {
    return Response{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// The empty content type makes encodeResponse() leave out the Content-Type header.
Response Response::empty(unsigned status) { return Response{status, "", "", {}}; }

// Longer than most functions: one flat table of every registered status.
std::string_view reasonPhrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Gives a phrase even for an unregistered status, by its class: 299 becomes "Success" and 499
// "Client Error". Anything outside 1xx to 4xx, such as 599, falls to "Server Error".
std::string_view statusLinePhrase(unsigned status) {
    if (const std::string_view standard = reasonPhrase(status); !standard.empty()) return standard;
    switch (status / 100) {
        case 1: return "Informational";
        case 2: return "Success";
        case 3: return "Redirection";
        case 4: return "Client Error";
        default: return "Server Error";
    }
}

namespace {

// The longest header name or value a line may carry.
constexpr std::size_t kLongestHeaderPart = 65533;

// Strips only spaces and tabs, at both ends; blanks inside the value stay. A value of nothing but
// blanks becomes empty.
std::string_view withoutBlanks(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    // Both lengths are checked before anything is appended, so a throw adds no half-written header
    // to `out`. The value is measured before its blanks are stripped. The exception passes through
    // encodeResponse() to its caller.
    if (name.size() > kLongestHeaderPart) throw std::length_error("field name too large");
    if (value.size() > kLongestHeaderPart) throw std::length_error("field value too large");
    out += name;
    out += ": ";
    out += withoutBlanks(value);
    out += "\r\n";
}

// These headers describe the connection and the length of the message, which encodeResponse()
// works out itself; a copy from the response could contradict them.
bool isFramingHeader(std::string_view name) {
    return text::equalsIgnoreCaseASCII(name, "Connection") || text::equalsIgnoreCaseASCII(name, "Content-Length") ||
           text::equalsIgnoreCaseASCII(name, "Transfer-Encoding");
}

}  // namespace

std::string encodeResponse(const Response& response, ResponseFraming framing) {
    const unsigned status = response.status;
    // HTTP allows no body for these statuses, so a body set on the response is dropped and no
    // Content-Length is written. A client could otherwise take the extra bytes for the start of
    // the next answer.
    const bool bodiless = status < 200 || status == 204 || status == 304;
    const std::string_view phrase = statusLinePhrase(status);
    std::string out;
    // Only an estimate to avoid regrowing the string: 64 covers the fixed parts, and the 4 per
    // header is ": " plus the line end.
    std::size_t size = 64 + phrase.size() + response.contentType.size() + (bodiless ? 0 : response.body.size());
    for (const Header& h : response.headers) size += h.name.size() + h.value.size() + 4;
    out.reserve(size);

    out += "HTTP/";
    // The version is major times ten plus minor: 11 gives "1.1" and 10 gives "1.0". Each part must
    // be a single digit.
    out += static_cast<char>('0' + framing.version / 10);
    out += '.';
    out += static_cast<char>('0' + framing.version % 10);
    out += ' ';
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
    out += ' ';
    out += phrase;
    out += "\r\n";

    if (!response.contentType.empty()) appendHeader(out, "Content-Type", response.contentType);
    for (const Header& h : response.headers) {
        if (!isFramingHeader(h.name)) appendHeader(out, h.name, h.value);
    }
    // HTTP/1.1 keeps a connection unless told; HTTP/1.0 closes it unless told.
    if (framing.version >= 11 && !framing.keepAlive) out += "Connection: close\r\n";
    if (framing.version < 11 && framing.keepAlive) out += "Connection: keep-alive\r\n";
    if (!bodiless) {
        out += "Content-Length: ";
        // For a HEAD request this is still the size of the body that a GET would get, though the
        // body itself is left out below. An empty body gives "Content-Length: 0", which tells a
        // client on a kept connection that the answer is complete.
        const auto lengthEnd = std::to_chars(digits, digits + sizeof digits, response.body.size()).ptr;
        out.append(digits, static_cast<std::size_t>(lengthEnd - digits));
        out += "\r\n";
    }
    // The empty line ends the head and is needed even when no body follows.
    out += "\r\n";
    if (!bodiless && !framing.head) out += response.body;
    return out;
}

}  // namespace tavrin::http
