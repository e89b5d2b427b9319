#pragma once

// POST /order: an HIS exam order, validated, turned into an examOrder row and
// inserted through PostgREST.

#include <string>

#include "common/http/router.hpp"
#include "standard/gateway/upstream.hpp"

namespace tavrin::gateway {

// The order goes to the examorder resource of `gateway`; of its settings only
// the black-listed modalities and the key (to mask it in log lines) are read.
http::Answer handleOrderPost(const http::Request& request, const SharedGatewayContext& gateway);

}  // namespace tavrin::gateway
