// Opens many kept-alive connections to a listener and leaves them idle, for
// measuring what an idle connection costs the server.
//
//   bench_idle_connections PORT COUNT SECONDS
//
// Each connection sends one GET /health and reads its answer, then stays open
// and silent for SECONDS. Prints how many were served and held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_idle_connections PORT COUNT SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    const std::string request = "GET /health HTTP/1.1\r\nHost: bench\r\nx-id: bench\r\nx-key: bench-key\r\n\r\n";

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::vector<int> held;
    held.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "connection %d failed\n", i);
            if (fd >= 0) ::close(fd);
            break;
        }
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            break;
        }
        char answer[1024];
        if (::recv(fd, answer, sizeof answer, 0) <= 0) {
            std::fprintf(stderr, "connection %d got no answer\n", i);
            ::close(fd);
            break;
        }
        held.push_back(fd);
    }
    std::printf("%zu connections served and held idle\n", held.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : held) ::close(fd);
}
