/*
 * Runs a real HTTP server on a thread of its own and sends whatever arrives through State::handle,
 * which records the request, waits out any delay and then calls the current script. The test
 * thread and the handlers meet in State, under its mutex. The condition variable serves both
 * waitForRequests and the delayed answers.
 */
#include "tests/support/fake_upstream.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/http/server.hpp"

namespace tavrin::testing {

struct FakeUpstream::State {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<http::Request> requests;
    Script answer = [](const http::Request&) { return http::Response::json(200, "[]"); };
    std::chrono::milliseconds delay{0};
    bool closing = false;

    // The request is recorded before the delay, so waitForRequests can return while the answer is
    // still held back. The script is also picked before the delay: a script() call during the wait
    // affects later requests only.
    http::Response handle(const http::Request& request) {
        Script current;
        {
            std::unique_lock lock(mu);
            requests.push_back(request);
            current = answer;
            changed.notify_all();
            // The wait releases the mutex, so other requests are recorded meanwhile. Their
            // notifications wake this wait too, but it goes on until the delay is over or closing
            // is set.
            if (delay.count() > 0) changed.wait_for(lock, delay, [this] { return closing; });
        }
        // Called without the lock, so a script may take its time or call requests() itself.
        return current(request);
    }
};

// The runner is declared last and so destroyed first: its thread is joined before the server it
// uses is freed.
struct FakeUpstream::Server {
    std::unique_ptr<http::HTTPServer> server;
    std::jthread runner;
};

FakeUpstream::FakeUpstream() : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
    http::Router router;
    router.fallback([state = state_](const http::Request& r) { return state->handle(r); },
                    http::Router::Mode::Blocking);
    server_->server = std::make_unique<http::HTTPServer>(std::move(router), log::Logger(),
                                                         http::ServerOptions{.ioThreads = 1, .maxWorkers = 64});
    if (!server_->server->listen("0")) throw std::runtime_error("fake upstream cannot listen");
    port_ = server_->server->port();
    server_->runner = std::jthread([s = server_->server.get()] { s->run(); });
}

// Setting closing first ends the held answers early, so shutdown need not sit through a long
// delay.
FakeUpstream::~FakeUpstream() {
    {
        std::lock_guard lock(state_->mu);
        state_->closing = true;
    }
    state_->changed.notify_all();
    server_->server->stop();
    server_->runner.join();
}

std::string FakeUpstream::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeUpstream::script(Script answer) {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(answer);
}

void FakeUpstream::answer(unsigned status, std::string body, std::string contentType) {
    script([=](const http::Request&) { return http::Response{status, contentType, body, {}}; });
}

void FakeUpstream::delayAnswers(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mu);
    state_->delay = delay;
}

std::vector<http::Request> FakeUpstream::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

// Counts since construction: after two earlier requests, a count of 3 waits for one more. Returns
// false on timeout.
bool FakeUpstream::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace tavrin::testing
