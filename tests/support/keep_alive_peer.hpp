#pragma once

// An upstream that keeps connections alive the way a real one does, and can
// be told to misbehave: close a connection after each answer (as a server
// whose keep-alive time-out is short), take a request and close without an
// answer, or never answer at all. It counts connections and requests, and
// notices when a client closes a connection it holds.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

class KeepAlivePeer {
public:
    enum class Behaviour {
        Answer,              // 200 "ok", connection kept
        AnswerThenClose,     // 200 "ok" without "Connection: close", then closes
        CloseWithoutAnswer,  // reads the request whole, then closes
        Hold,                // reads the request, never answers
    };

    KeepAlivePeer();
    ~KeepAlivePeer();
    KeepAlivePeer(const KeepAlivePeer&) = delete;
    KeepAlivePeer& operator=(const KeepAlivePeer&) = delete;

    // How the next requests are treated (every connection, from now on).
    void behave(Behaviour behaviour) { behaviour_ = behaviour; }

    std::string baseURL() const;  // "http://127.0.0.1:<port>/"
    int connections() const { return connections_.load(); }
    int requests() const { return requests_.load(); }
    // Connections the client closed while a request on them was held.
    int abandoned() const { return abandoned_.load(); }
    // Connections this peer has closed.
    int closed() const { return closed_.load(); }

private:
    void accept(std::stop_token stop);
    void serve(int fd, std::stop_token stop);

    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<Behaviour> behaviour_{Behaviour::Answer};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> abandoned_{0};
    std::atomic<int> closed_{0};
    std::mutex mu_;
    std::vector<std::jthread> served_;
    std::jthread acceptor_;
};

}  // namespace tavrin::testing
