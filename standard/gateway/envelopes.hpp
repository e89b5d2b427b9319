#pragma once

// The JSON envelopes in which the gateway answers the HIS. "kode" is always
// also the HTTP status of the answer.

#include <string_view>

#include "common/http/message.hpp"

namespace tavrin::gateway {

// {"error":<message>,"kode":<status>,"pesan":"error"} with that status.
http::Response formatErrorResponse(unsigned statusCode, std::string_view errorMessage);

}  // namespace tavrin::gateway
