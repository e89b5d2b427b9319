#pragma once

// The in-memory FHIR server of the development stand-ins, for tests, at
// <base>/fhir/: PUT creates or replaces a resource under the client's id, GET
// by id answers it (404 when absent), GET Patient?identifier=X answers a
// searchset Bundle. Scripted answers, queued by a test, are given first, in
// order, whatever the request. Every request is recorded.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_upstream.hpp"

namespace tavrin::testing {

class FakeFHIR {
public:
    FakeFHIR();

    // "http://127.0.0.1:<port>/fhir/"
    std::string baseURL() const;
    unsigned short port() const { return upstream_.port(); }

    // The next request gets this answer instead of the store's.
    void queue(unsigned status, std::string body = "", std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    // While set, every request is first shown to `fault`: an answer it
    // returns is given instead of the store's (it may take its time first);
    // nullopt lets the store answer. An empty function ends the fault.
    using Fault = std::function<std::optional<http::Response>(const http::Request&)>;
    void setFault(Fault fault);

    void put(const std::string& type, const std::string& id, nlohmann::json resource);
    std::optional<nlohmann::json> get(const std::string& type, const std::string& id) const;

    std::vector<http::Request> requests() const { return upstream_.requests(); }
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return upstream_.waitForRequests(count, timeout);
    }

private:
    struct State;
    std::shared_ptr<State> state_;
    FakeUpstream upstream_;
};

}  // namespace tavrin::testing
