#pragma once

// A peer that answers every request with the same raw bytes and then closes
// the connection: for answers no well-behaved server sends, such as a head
// that promises more body than follows.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin::testing {

class RawPeer {
public:
    explicit RawPeer(std::string answer);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    unsigned short port() const { return port_; }
    std::string baseURL() const;  // "http://127.0.0.1:<port>/"
    int requests() const { return requests_.load(); }
    // The bytes of the last request read whole, as they came.
    std::string lastRequest() const;

private:
    void serve(std::stop_token stop);

    const std::string answer_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<int> requests_{0};
    mutable std::mutex mu_;
    std::string last_;
    std::jthread thread_;
};

}  // namespace tavrin::testing
