/*
 * Answers a FHIR request from the first of three sources that has something to give: the queue of
 * scripted answers, the fault function, then the in-memory store. FakeUpstream receives the
 * requests and passes them to State::answer, while the test changes the same State through queue,
 * setFault and put.
 */
#include "tests/support/fake_fhir.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "standins/fhir_store.hpp"

namespace tavrin::testing {

using nlohmann::json;

struct FakeFHIR::State {
    struct Scripted {
        unsigned status;
        std::string body;
        std::chrono::milliseconds delay;
    };
    // Guards scripted and fault; the store is called without it.
    mutable std::mutex mu;
    std::deque<Scripted> scripted;
    Fault fault;
    standins::FHIRStore store;

    http::Response answer(const http::Request& request) {
        // Both are copied out under the lock and used after it is released, so a slow fault or a
        // scripted delay does not hold up queue(), setFault() or other requests.
        std::optional<Scripted> next;
        Fault current;
        {
            std::lock_guard lock(mu);
            if (!scripted.empty()) {
                next = scripted.front();
                scripted.pop_front();
            }
            current = fault;
        }
        // A request that took a scripted answer is not shown to the fault function.
        if (!next && current) {
            if (auto faulty = current(request)) return *std::move(faulty);
        }
        if (next) {
            if (next->delay.count() > 0) std::this_thread::sleep_for(next->delay);
            return http::Response{next->status, next->body.empty() ? "" : "application/fhir+json", next->body, {}};
        }
        return fromStore(request);
    }

    http::Response fromStore(const http::Request& request) { return store.handle(request, "/fhir/"); }
};

FakeFHIR::FakeFHIR() : state_(std::make_shared<State>()) {
    // The lambda shares ownership of State instead of capturing this, so State lives as long as
    // the script does.
    upstream_.script([state = state_](const http::Request& request) { return state->answer(request); });
}

std::string FakeFHIR::baseURL() const { return upstream_.baseURL() + "fhir/"; }

void FakeFHIR::queue(unsigned status, std::string body, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mu);
    state_->scripted.push_back({status, std::move(body), delay});
}

void FakeFHIR::setFault(Fault fault) {
    std::lock_guard lock(state_->mu);
    state_->fault = std::move(fault);
}

void FakeFHIR::put(const std::string& type, const std::string& id, nlohmann::json resource) {
    state_->store.put(type, id, std::move(resource));
}

std::optional<nlohmann::json> FakeFHIR::get(const std::string& type, const std::string& id) const {
    return state_->store.get(type, id);
}

}  // namespace tavrin::testing
