#include "standard/gateway/envelopes.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::gateway {

namespace {

std::string encode(const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

http::Response formatErrorResponse(unsigned statusCode, std::string_view errorMessage) {
    nlohmann::json body = {{"kode", statusCode}, {"pesan", "error"}, {"error", errorMessage}};
    return http::Response::json(statusCode, encode(body));
}

}  // namespace tavrin::gateway
