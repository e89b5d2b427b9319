#pragma once

// A deliberately small HTTP/1.1 client for black-box tests: it sends exactly
// the bytes a test gives it (malformed ones included) and reads one answer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing {

struct HTTPReply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First value of a header, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends `raw` to 127.0.0.1:`port` and reads one answer. `noBody` is for HEAD.
// nullopt when the connection fails or closes before a whole answer arrives.
std::optional<HTTPReply> sendRaw(unsigned short port, std::string_view raw, bool noBody = false,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A well-formed request with "Connection: close" and, with a body, its length.
std::optional<HTTPReply> request(unsigned short port, std::string_view method, std::string_view target,
                                 const HeaderList& headers = {}, std::string_view body = {});

// One client connection driven byte by byte, for tests of the protocol
// itself (keep-alive, "100 Continue", clients that vanish mid-request).
class RawConnection {
public:
    explicit RawConnection(unsigned short port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Reads until `marker` has arrived; returns everything read up to and
    // including it (the rest stays buffered), or nullopt on close or time-out.
    std::optional<std::string> readUntil(std::string_view marker,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads one whole answer (Content-Length framed).
    std::optional<HTTPReply> readReply(bool noBody = false,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close();

private:
    int fd_ = -1;
    std::string buffered_;
};

// A port that nothing listens on at the moment.
unsigned short freePort();

// A socket connected to 127.0.0.1:`port`, or -1.
int connectToLoopback(unsigned short port);
// A socket listening on 127.0.0.1 at a free port (written to `port`); throws
// when none can be had.
int listenOnLoopback(unsigned short& port);

// Holds a port by listening on it (all interfaces), so that a program under
// test finds it taken.
class PortBlocker {
public:
    PortBlocker();
    ~PortBlocker();
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// Whether something accepts connections on the port within `timeout`.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tavrin::testing
