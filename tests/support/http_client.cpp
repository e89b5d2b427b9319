/*
 * Speaks just enough HTTP/1.1 over loopback sockets to drive a server from a test, and supplies
 * the port helpers such tests need. request() composes the bytes and hands them to sendRaw(),
 * which opens a RawConnection, sends, and reads one reply. Reading goes through readMore(), which
 * appends to a buffer until a fixed deadline, so a slow peer cannot stretch the wait by sending in
 * small portions. On a RawConnection, bytes past the end of one reply stay in its buffer and are
 * the start of the next read.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/text/unicode.hpp"

namespace tavrin::testing {

namespace {

// Reads more bytes into `buf`; false on close, error or time-out.
bool readMore(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative time-out would make poll wait without limit, so a passed deadline has to end
    // here. Less than one millisecond left is truncated to 0 and also counts as passed.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool sendAll(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error return; otherwise SIGPIPE could end the whole test
        // process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one answer from `fd`, starting with the bytes already in `buf`;
// leaves in `buf` whatever follows it.
std::optional<HTTPReply> readReplyFrom(int fd, std::string& buf, bool noBody,
                                       std::chrono::steady_clock::time_point deadline) {
    std::size_t headerEnd;
    while (true) {
        // Skip interim answers such as "100 Continue".
        headerEnd = buf.find("\r\n\r\n");
        // The prefix matches any 1xx status. Such an answer ends at its blank line, so erasing
        // through that line leaves the buffer at the start of the next answer, which may already
        // be there.
        if (headerEnd != std::string::npos && buf.starts_with("HTTP/1.1 1")) {
            buf.erase(0, headerEnd + 4);
            continue;
        }
        if (headerEnd != std::string::npos) break;
        if (!readMore(fd, buf, deadline)) return std::nullopt;
    }

    HTTPReply reply;
    std::string_view head(buf.data(), headerEnd);
    const auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200 OK"
    const auto sp1 = statusLine.find(' ');
    // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the status is the 3 characters from 9.
    // In "HTTP/1.1 200" there is no second space; the length is then huge, substr stops at the end
    // of the line, and the reason stays empty.
    const auto sp2 = statusLine.find(' ', sp1 + 1);
    reply.status = std::stoi(std::string(statusLine.substr(sp1 + 1, sp2 - sp1 - 1)));
    if (sp2 != std::string_view::npos) reply.reason = std::string(statusLine.substr(sp2 + 1));
    std::string_view fields = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!fields.empty()) {
        const auto end = fields.find("\r\n");
        const std::string_view line = fields.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(text::trimSpace(line.substr(colon + 1))));
        }
        // The head was cut before its blank line, so the last field has no line break after it.
        if (end == std::string_view::npos) break;
        fields.remove_prefix(end + 2);
    }

    std::string body = buf.substr(headerEnd + 4);
    // The views above point into buf, so it may be cleared only now that the reply holds its own
    // copies. From here on new bytes are appended to body.
    buf.clear();
    if (!noBody && reply.status != 204 && reply.status != 304) {
        if (const auto length = reply.header("Content-Length")) {
            const std::size_t want = std::stoul(*length);
            // One read can bring more than this body. With a length of 2 and "okHTTP/1.1 200"
            // received, the body becomes "ok" and the rest goes back to buf for the next reply.
            while (body.size() < want && readMore(fd, body, deadline)) {}
            // A body cut short gives no reply at all, not a shortened one.
            if (body.size() < want) return std::nullopt;
            buf = body.substr(want);
            body.resize(want);
        } else {
            // Without a length the body is whatever arrives until the peer closes or the deadline
            // passes; on a connection that stays open this takes the whole time-out.
            while (readMore(fd, body, deadline)) {}
        }
    } else {
        // What follows the head of a bodiless reply already belongs to the next one. For HEAD this
        // matters because Content-Length may announce a body that is not sent.
        buf = std::move(body);
        body.clear();
    }
    reply.body = std::move(body);
    return reply;
}

}  // namespace

std::optional<std::string> HTTPReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (text::equalsIgnoreCaseASCII(k, name)) return v;
    }
    return std::nullopt;
}

std::optional<HTTPReply> sendRaw(unsigned short port, std::string_view raw, bool noBody,
                                 std::chrono::milliseconds timeout) {
    RawConnection connection(port);
    if (!connection.connected()) return std::nullopt;
    connection.send(raw);  // the server may refuse before reading everything
    return connection.readReply(noBody, timeout);
}

RawConnection::RawConnection(unsigned short port) : fd_(connectToLoopback(port)) {}
RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 lets the destructor run after an explicit close() without closing a descriptor number
    // that may have been reused.
    fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

std::optional<std::string> RawConnection::readUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The buffer is searched before the socket is read, since an earlier call may have left
        // the marker there. With "abc|def" buffered and the marker "|", this returns "abc|" and
        // keeps "def".
        if (const auto at = buffered_.find(marker); at != std::string::npos) {
            std::string out = buffered_.substr(0, at + marker.size());
            buffered_.erase(0, at + marker.size());
            return out;
        }
        if (fd_ < 0 || !readMore(fd_, buffered_, deadline)) return std::nullopt;
    }
}

std::optional<HTTPReply> RawConnection::readReply(bool noBody, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    return readReplyFrom(fd_, buffered_, noBody, std::chrono::steady_clock::now() + timeout);
}

std::optional<HTTPReply> request(unsigned short port, std::string_view method, std::string_view target,
                                 const HeaderList& headers, std::string_view body) {
    std::string raw;
    raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
    for (const auto& [k, v] : headers) raw.append(k).append(": ").append(v).append("\r\n");
    // A POST without a body still states a length of 0; other methods leave the header out when
    // the body is empty.
    if (!body.empty() || method == "POST")
        raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    raw.append("\r\n").append(body);
    return sendRaw(port, raw, method == "HEAD");
}

// The port is released before it is returned, so nothing reserves it for the caller.
unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose; getsockname then reads the choice back.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The caller owns the returned descriptor and must close it.
int connectToLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenOnLoopback(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The checks run left to right, so bind is not tried on a failed socket. The address was
    // zeroed, so its port is 0 and the kernel picks one.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

PortBlocker::PortBlocker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

PortBlocker::~PortBlocker() {
    if (fd_ >= 0) ::close(fd_);
}

// Each probe is a real connection, closed at once without a request, and the peer sees it as such.
// A time-out of zero returns false without a probe.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectToLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace tavrin::testing
