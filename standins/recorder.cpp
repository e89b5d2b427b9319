#include "standins/recorder.hpp"

namespace tavrin::standins {

using nlohmann::json;

http::Response Recorder::handle(const http::Request& request) {
    if (request.method == "GET") return http::Response::json(200, received().dump(2));
    if (request.method != "POST") return http::Response::json(405, R"({"error":"method not allowed"})");
    if (!requiredKey_.empty() && request.header("x-api-key").value_or("") != requiredKey_) {
        return http::Response::json(401, R"({"error":"invalid API key"})");
    }
    // With exceptions switched off, bad input comes back as a discarded value instead of a throw.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return http::Response::json(400, R"({"error":"the body is not JSON"})");
    {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(body));
    }
    return http::Response::json(acceptedStatus_, R"({"status":"ok"})");
}

json Recorder::received() const {
    std::lock_guard lock(mu_);
    // Round brackets matter: with braces the JSON library may wrap the array in a second one.
    return json(received_);
}

}  // namespace tavrin::standins
