/*
 * Answers the two GET routes with one routine, handleQuery, steered by a QueryKind that holds the
 * URL pieces, log messages and envelope builders of each route. A non-empty "acc" makes a lookup
 * of a single row; otherwise the request's own parameters become the filters. The finished target
 * goes to performRequest, and its callback wraps the reply in the envelope for the lookup or the
 * list.
 */
#include "standard/gateway/queries.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/http/url.hpp"
#include "standard/gateway/envelopes.hpp"
#include "standard/gateway/secrets.hpp"
#include "standard/gateway/upstream.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::gateway {

namespace {

// What differs between the order and the report query.
struct QueryKind {
    // Starts with "&" because the resource URL already has its query open with "apikey".
    std::string_view lookupPrefix;  // before the percent-encoded accession number
    std::string_view lookupSuffix;  // after it
    std::string_view builtMessage;
    std::string_view failureMessage;
    std::string_view fetchError;
    std::string_view receivedMessage;
    // Used when "acc" was given; listBuilder serves the other case. Both take the reply's body and
    // status.
    nlohmann::json (*lookupBuilder)(std::string_view, long);
    nlohmann::json (*listBuilder)(std::string_view, long);
};

// Descending id with a limit of 1 picks the newest row, here among those whose order_control is
// CM.
constexpr QueryKind kOrderQuery{"&limit=1&order_control=eq.CM&accession_number=eq.",
                                "&order=id.desc",
                                logline::kOrderQueryBuilt,
                                logline::kOrderQueryFailed,
                                "Failed to fetch order data",
                                logline::kOrderQueryAnswered,
                                formatOrderAccResponse,
                                formatOrderGetResponse};

// Same lookup as for orders, but without a condition on order_control.
constexpr QueryKind kReportQuery{"&accession_number=eq.",       "&order=id.desc&limit=1",
                                 logline::kReportQueryBuilt,    logline::kReportQueryFailed,
                                 "Failed to fetch report data", logline::kReportQueryAnswered,
                                 formatReportAccResponse,       formatReportResponse};

// Every parameter once (the last value of a repeated name), in the order of
// first appearance, name and value percent-encoded.
std::string filterQuery(const std::vector<std::pair<std::string, std::string>>& params) {
    // A vector rather than a map, to keep the order of first appearance: a=1&b=2&a=3 becomes
    // a=3&b=2.
    std::vector<std::pair<std::string, std::string>> filters;
    for (const auto& [name, value] : params) {
        auto same = std::find_if(filters.begin(), filters.end(), [&](const auto& f) { return f.first == name; });
        if (same != filters.end()) {
            // Overwrites in place, so the repeated name keeps its first position.
            same->second = value;
        } else {
            filters.emplace_back(name, value);
        }
    }
    std::string out;
    for (const auto& [name, value] : filters) {
        if (!out.empty()) out += '&';
        out += http::percentEncode(name);
        out += '=';
        out += http::percentEncode(value);
    }
    return out;
}

http::Answer handleQuery(const QueryKind& kind, const http::Request& request, const SharedGatewayContext& gateway,
                         const std::string& resourceURL) {
    // Without this check, a bare request would have neither an accession number nor a filter to
    // narrow the rows.
    if (request.query.empty()) return errorResponse(400, "Query parameter required");
    const auto params = http::parseQuery(request.query);
    const auto acc = http::firstQueryValue(params, "acc");
    // An empty "acc" counts as not given and leads to the filter branch.
    const bool lookup = acc && !acc->empty();

    std::string target;
    if (lookup) {
        target = resourceURL;
        target += kind.lookupPrefix;
        // Encoded so that an "&" in the number stays part of the value and cannot begin another
        // parameter.
        target += http::percentEncode(*acc);
        target += kind.lookupSuffix;
    } else {
        const std::string filters = filterQuery(params);
        // Reached when the query text was not empty but parsing found no parameter in it.
        if (filters.empty()) return errorResponse(400, "Invalid query parameters");
        target = resourceURL + "&" + filters;
    }
    const std::string_view apiKey = gateway->cfg.postgrestAnonKey;
    // Both texts are masked: the target carries the configured key, and the raw query may hold an
    // "apikey" parameter of its own.
    gateway->logger.info(kind.builtMessage, "finalURL", maskAPIKey(target, apiKey), "rawQuery",
                         maskAPIKey(request.query, apiKey));

    // `kind` may be captured by reference because both kinds are constants of static lifetime. The
    // context and `lookup` are captured by value, as the callback can outlive this call.
    return performRequest(forwardedCall(request, target), gateway,
                          [&kind, gateway, lookup](std::expected<UpstreamReply, UpstreamFailure> reply) {
                              const log::Logger& logger = gateway->logger;
                              // Every failure step gives the same 502 here, unlike the order POST,
                              // which tells them apart.
                              if (!reply) {
                                  logger.error(
                                      kind.failureMessage, "error",
                                      maskAPIKey(reply.error().error.message(), gateway->cfg.postgrestAnonKey));
                                  return errorResponse(502, kind.fetchError);
                              }
                              logger.info(kind.receivedMessage, "body", reply->body, "statusCode", reply->status);
                              // A 4xx or 5xx from PostgREST also arrives here as a reply, and its
                              // status goes to the builder.
                              return envelopeResponse(lookup ? kind.lookupBuilder(reply->body, reply->status)
                                                             : kind.listBuilder(reply->body, reply->status));
                          });
}

}  // namespace

http::Answer handleOrderGet(const http::Request& request, const SharedGatewayContext& gateway) {
    return handleQuery(kOrderQuery, request, gateway, gateway->orderResource);
}

http::Answer handleReportGet(const http::Request& request, const SharedGatewayContext& gateway) {
    return handleQuery(kReportQuery, request, gateway, gateway->reportResource);
}

}  // namespace tavrin::gateway
