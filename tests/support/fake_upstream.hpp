#pragma once

// A stand-in for an HTTP peer (PostgREST, FHIR, PACS, verification service):
// it records every request exactly as received and answers as the test
// scripts it. Answers are made on worker threads, so one may take its time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http/message.hpp"

namespace tavrin::testing {

class FakeUpstream {
public:
    using Script = std::function<http::Response(const http::Request&)>;

    FakeUpstream();  // answers 200 with an empty JSON array until scripted
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    unsigned short port() const { return port_; }
    std::string baseURL() const;  // "http://127.0.0.1:<port>/"

    void script(Script answer);
    void answer(unsigned status, std::string body, std::string contentType = "application/json");
    // Holds every answer back for `delay` (cut short when the stand-in goes away).
    void delayAnswers(std::chrono::milliseconds delay);

    std::vector<http::Request> requests() const;
    // Waits until at least `count` requests have arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct State;
    struct Server;
    std::shared_ptr<State> state_;
    std::unique_ptr<Server> server_;
    unsigned short port_ = 0;
};

}  // namespace tavrin::testing
