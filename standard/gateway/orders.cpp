#include "standard/gateway/orders.hpp"

#include "common/http/client.hpp"
#include "common/http/url.hpp"
#include "common/json/document.hpp"
#include "standard/gateway/envelopes.hpp"
#include "standard/gateway/mock.hpp"
#include "standard/gateway/order_row.hpp"
#include "standard/gateway/secrets.hpp"
#include "standard/gateway/upstream.hpp"
#include "standard/gateway/validation.hpp"

namespace tavrin::gateway {

namespace {

// The body as an order object; `null` reads as an object without members.
Result<nlohmann::json> decodeOrder(std::string_view body) {
    if (body.empty()) return fail("empty request body");
    auto document = parseJSONDocument(body);
    if (!document) return fail(document.error());
    if (document->is_null()) return nlohmann::json::object();
    if (!document->is_object())
        return fail(std::string("cannot read a JSON ") + document->type_name() + " as an order");
    return *std::move(document);
}

}  // namespace

http::Answer handleOrderPost(const http::Request& request, const SharedGatewayContext& gateway) {
    const log::Logger& logger = gateway->logger;
    const APIGatewayConfig& cfg = gateway->cfg;
    const std::string& resourceURL = gateway->orderResource;
    auto order = decodeOrder(request.body);
    if (!order) {
        logger.error("❌ Failed to parse request body", "error", order.error());
        return errorResponse(400, "Invalid request body");
    }
    logger.info("ℹ️ Received JSON body for POST", "body", *order);

    const auto problems = validateOrderRequest(*order, cfg.blacklistedModalities);
    if (!problems.empty()) {
        logger.warn("⚠️ Order validation failed", "errors", problems);
        return envelopeResponse(formatValidationErrorResponse(problems));
    }

    const nlohmann::json row = buildOrderRow(*order, localWallClockNow());
    logger.info("ℹ️ Transformed JSON body for POST", "transformedBody", row);
    std::string encoded = encodeJSON(row);

    auto url = http::parseURL(resourceURL);
    if (url && isMockURL(*url)) {
        auto reply = mockExamOrderRequest(*url, "POST", encoded);
        if (!reply) {
            logger.error("❌ Failed to handle mock POST request", "error", reply.error());
            return errorResponse(500, "Failed to process request");
        }
        return envelopeResponse(formatResponseForOrder(reply->body, reply->status));
    }
    if (!url) {
        logger.error("❌ Failed to create request", "error", maskAPIKey(url.error().message(), cfg.postgrestAnonKey));
        return errorResponse(500, "Failed to process request");
    }

    const std::size_t bodySize = encoded.size();
    http::ClientRequest outgoing{"POST", resourceURL, forwardedHeaders(request, {{"Content-Type", "application/json"}}),
                                 std::move(encoded)};
    logger.info("ℹ️ Making POST request", "method", "POST", "url", maskAPIKey(resourceURL, cfg.postgrestAnonKey),
                "headers", headersForLog(outgoing.headers), "bodySize", bodySize);

    return http::Forward{
        std::move(outgoing), [gateway](std::expected<http::ClientResponse, http::ClientError> response) {
            const log::Logger& logger = gateway->logger;
            if (!response) {
                const std::string error = maskAPIKey(response.error().error.message(), gateway->cfg.postgrestAnonKey);
                if (response.error().status == 0) {
                    logger.error("❌ Failed to forward request", "error", error);
                    return errorResponse(502, "Failed to forward request");
                }
                logger.error("❌ Failed to read response body", "error", error);
                return errorResponse(500, "Failed to process response");
            }
            const nlohmann::json envelope = formatResponseForOrder(response->body, response->status);
            logger.info("ℹ️ Response from POST request", "statusCode", response->status, "body", envelope);
            return envelopeResponse(envelope);
        }};
}

}  // namespace tavrin::gateway
