#pragma once

// POST /order: an HIS exam order, validated, turned into an examOrder row and
// inserted through PostgREST.

#include <string>

#include "common/http/message.hpp"
#include "common/log/logger.hpp"
#include "standard/config.hpp"

namespace tavrin::gateway {

// `resourceURL` is the examorder resource (key included); of `cfg` only the
// black-listed modalities and the key (to mask it in log lines) are read.
http::Response handleOrderPost(const http::Request& request, const log::Logger& logger,
                               const std::string& resourceURL, const APIGatewayConfig& cfg);

}  // namespace tavrin::gateway
