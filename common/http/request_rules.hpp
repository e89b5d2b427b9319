#pragma once

// Rules both HTTP clients follow, kept apart from either transport: how an
// error names its request, which of the caller's headers the client writes
// itself, where a URL points (its origin), and which redirects are followed.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::http::detail {

// "Post \"url\"": how errors name a request, the method word capitalised and
// the URL's user information masked.
std::string describeRequest(std::string_view method, std::string_view url);

// Host, Content-Length and Transfer-Encoding: the client's own headers, never
// taken from the caller.
bool isOwnHeader(std::string_view name);

// The scheme of `url` in lower case, or empty text when it has none.
std::string schemeOf(std::string_view url);

// The parts of an absolute http(s) URL a client needs: where to connect and
// what to ask for.
struct URLTarget {
    std::string scheme;    // "http" or "https", lower case
    std::string userInfo;  // "user:password" as written, or empty
    std::string host;      // lower case, without IPv6 brackets
    std::string port;      // decimal, the scheme's default when absent
    bool defaultPort = true;
    std::string target;  // the path ("/" when empty) and the query
};

// Null when `url` is no absolute URL with a scheme, a host and a valid port.
std::optional<URLTarget> splitURL(std::string_view url);

// Whether two absolute URLs name the same origin: scheme, host and port (the
// scheme's default port when none is written), compared without regard to
// letter case. False when either cannot be read.
bool sameOrigin(std::string_view a, std::string_view b);

// Why a redirect from `from` to `to` is not followed, or empty text when it
// may be: a request made over https never continues over anything else.
std::string redirectRefusal(std::string_view from, std::string_view to);

// Where a redirect's Location points, read against the URL it answered.
std::string resolveLocation(std::string_view base, std::string_view location);

}  // namespace tavrin::http::detail
