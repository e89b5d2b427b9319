#pragma once

// GET /order and GET /report: the newest row for an accession number
// ("acc"), or the HIS's own filters passed to PostgREST.

#include <string>
#include <string_view>

#include "common/http/router.hpp"
#include "standard/gateway/upstream.hpp"

namespace tavrin::gateway {

// The examorder or examreport resource of `gateway` is asked; the answer is
// the HIS envelope built from PostgREST's.
http::Answer handleOrderGet(const http::Request& request, const SharedGatewayContext& gateway);
http::Answer handleReportGet(const http::Request& request, const SharedGatewayContext& gateway);

}  // namespace tavrin::gateway
