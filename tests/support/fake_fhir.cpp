#include "tests/support/fake_fhir.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/http/url.hpp"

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
    std::map<std::pair<std::string, std::string>, json> store;

    http::Response answer(const http::Request& request) {
        std::optional<Scripted> next;
        {
            std::lock_guard lock(mu);
            if (!scripted.empty()) {
                next = scripted.front();
                scripted.pop_front();
            }
        }
        if (next) {
            if (next->delay.count() > 0) std::this_thread::sleep_for(next->delay);
            return http::Response{next->status, next->body.empty() ? "" : "application/fhir+json", next->body, {}};
        }
        return fromStore(request);
    }

    http::Response fromStore(const http::Request& request) {
        std::string_view path = request.path;
        if (!path.starts_with("/fhir/")) return http::Response::json(404, R"({"resourceType":"OperationOutcome"})");
        path.remove_prefix(6);
        const auto slash = path.find('/');
        const std::string type(path.substr(0, slash));
        const std::string id = slash == std::string_view::npos ? "" : http::percentDecode(path.substr(slash + 1), false);

        std::lock_guard lock(mu);
        if (request.method == "GET" && id.empty() && type == "Patient") {
            const auto identifier = http::firstQueryValue(http::parseQuery(request.query), "identifier").value_or("");
            json bundle = {{"resourceType", "Bundle"}, {"type", "searchset"}, {"total", 0}};
            for (const auto& [key, resource] : store) {
                if (key.first != "Patient") continue;
                for (const auto& ident : resource.value("identifier", json::array())) {
                    if (ident.value("value", "") == identifier) {
                        bundle["entry"].push_back({{"resource", resource}});
                        bundle["total"] = bundle["total"].get<int>() + 1;
                        break;
                    }
                }
            }
            return http::Response::json(200, bundle.dump());
        }
        if (request.method == "GET") {
            const auto it = store.find({type, id});
            if (it == store.end()) return http::Response::json(404, R"({"resourceType":"OperationOutcome"})");
            return http::Response::json(200, it->second.dump());
        }
        if (request.method == "PUT") {
            json resource = json::parse(request.body, nullptr, false);
            if (resource.is_discarded() || !resource.is_object()) {
                return http::Response::json(400, R"({"resourceType":"OperationOutcome"})");
            }
            const bool created = store.find({type, id}) == store.end();
            store[{type, id}] = resource;
            return http::Response::json(created ? 201 : 200, resource.dump());
        }
        return http::Response::json(405, R"({"resourceType":"OperationOutcome"})");
    }
};

FakeFhir::FakeFhir() : state_(std::make_shared<State>()) {
    upstream_.script([state = state_](const http::Request& request) { return state->answer(request); });
}

std::string FakeFhir::baseUrl() const { return upstream_.baseUrl() + "fhir/"; }

void FakeFhir::queue(unsigned status, std::string body, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mu);
    state_->scripted.push_back({status, std::move(body), delay});
}

void FakeFhir::put(const std::string& type, const std::string& id, nlohmann::json resource) {
    std::lock_guard lock(state_->mu);
    state_->store[{type, id}] = std::move(resource);
}

std::optional<nlohmann::json> FakeFhir::get(const std::string& type, const std::string& id) const {
    std::lock_guard lock(state_->mu);
    const auto it = state_->store.find({type, id});
    if (it == state_->store.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavrin::testing
