#include "tests/support/fake_fhir.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "standins/fhir_store.hpp"

namespace tavrin::testing {

using nlohmann::json;

struct FakeFhir::State {
    struct Scripted {
        unsigned status;
        std::string body;
        std::chrono::milliseconds delay;
    };
    mutable std::mutex mu;
    std::deque<Scripted> scripted;
    Fault fault;
    standins::FhirStore store;

    http::Response answer(const http::Request& request) {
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

FakeFhir::FakeFhir() : state_(std::make_shared<State>()) {
    upstream_.script([state = state_](const http::Request& request) { return state->answer(request); });
}

std::string FakeFhir::baseUrl() const { return upstream_.baseUrl() + "fhir/"; }

void FakeFhir::queue(unsigned status, std::string body, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mu);
    state_->scripted.push_back({status, std::move(body), delay});
}

void FakeFhir::setFault(Fault fault) {
    std::lock_guard lock(state_->mu);
    state_->fault = std::move(fault);
}

void FakeFhir::put(const std::string& type, const std::string& id, nlohmann::json resource) {
    state_->store.put(type, id, std::move(resource));
}

std::optional<nlohmann::json> FakeFhir::get(const std::string& type, const std::string& id) const {
    return state_->store.get(type, id);
}

}  // namespace tavrin::testing
