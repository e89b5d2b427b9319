#pragma once

// GET /order and GET /report: the newest row for an accession number
// ("acc"), or the HIS's own filters passed to PostgREST.

#include <string>
#include <string_view>

#include "common/http/message.hpp"
#include "common/log/logger.hpp"

namespace tavrin::gateway {

// `resourceURL` is the examorder or examreport resource (key included);
// `apiKey` is only used to keep the key out of log lines.
http::Response handleOrderGet(const http::Request& request, const log::Logger& logger,
                              const std::string& resourceURL, std::string_view apiKey);
http::Response handleReportGet(const http::Request& request, const log::Logger& logger,
                               const std::string& resourceURL, std::string_view apiKey);

}  // namespace tavrin::gateway
