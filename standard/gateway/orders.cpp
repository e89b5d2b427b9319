/*
 * Takes an HIS order from request body to answer. handleOrderPost decodes the body, validates it,
 * encodes the row and hands it to performRequest; a failure in the first two steps ends the
 * request before anything is sent. orderPostAnswered later turns the reply, or the step at which
 * the call failed, into the HIS's answer.
 */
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
#include "standard/log_lines.hpp"

namespace tavrin::gateway {

namespace {

// The body as an order object; `null` reads as an object without members.
Result<nlohmann::json> decodeOrder(std::string_view body) {
    // Checked apart from parsing so that the log names the empty body itself.
    if (body.empty()) return fail("empty request body");
    auto document = parseJSONDocument(body);
    if (!document) return fail(document.error());
    if (document->is_null()) return nlohmann::json::object();
    if (!document->is_object())
        return fail(std::string("cannot read a JSON ") + document->type_name() + " as an order");
    return *std::move(document);
}

// The HIS's answer to its order: PostgREST's, or the reason there is none.
http::Response orderPostAnswered(const GatewayContext& gateway, std::expected<UpstreamReply, UpstreamFailure> reply) {
    const log::Logger& logger = gateway.logger;
    // Canned replies return here, before the line that reports an upstream answer is logged.
    if (reply && reply->canned) return envelopeResponse(encodeResponseForOrder(reply->body, reply->status));
    if (reply) {
        // Encoded once, so the logged text is the one sent back. The log call has to come before
        // the move.
        EncodedEnvelope envelope = encodeResponseForOrder(reply->body, reply->status);
        logger.info(logline::kOrderPostAnswered, "statusCode", reply->status, "body", EncodedJSON{envelope.text});
        return envelopeResponse(std::move(envelope));
    }
    const UpstreamFailure& failure = reply.error();
    switch (failure.step) {
        // performRequest wraps the parser's error for this step, which is why inner() can be
        // dereferenced here.
        case UpstreamFailure::Step::Address:
            // The parser's own words, without the wrapping.
            logger.error(logline::kOrderPostNotBuilt, "error",
                         maskAPIKey(failure.error.inner()->message(), gateway.cfg.postgrestAnonKey));
            return errorResponse(500, "Failed to process request");
        case UpstreamFailure::Step::Mock:
            logger.error(logline::kMockOrderPostFailed, "error", failure.error);
            return errorResponse(500, "Failed to process request");
        // No answer came at all, hence 502; the other failures answer 500.
        case UpstreamFailure::Step::Send:
            logger.error(logline::kOrderPostNotForwarded, "error", failure.error);
            return errorResponse(502, "Failed to forward request");
        // Leaves the switch for the shared ending below, which covers an answer whose body could
        // not be read.
        case UpstreamFailure::Step::Body: break;
    }
    logger.error(logline::kUpstreamResponseUnread, "error", failure.error);
    return errorResponse(500, "Failed to process response");
}

}  // namespace

http::Answer handleOrderPost(const http::Request& request, const SharedGatewayContext& gateway) {
    const log::Logger& logger = gateway->logger;
    auto order = decodeOrder(request.body);
    if (!order) {
        // The reason goes to the log only; the HIS gets a fixed text.
        logger.error(logline::kOrderPostBodyUnreadable, "error", order.error());
        return errorResponse(400, "Invalid request body");
    }
    logger.info(logline::kOrderPostReceived, "body", *order);

    // Has to run before encodeOrderRow, which relies on "ExamUrgent" having passed validation.
    const auto problems = validateOrderRequest(*order, gateway->cfg.blacklistedModalities);
    if (!problems.empty()) {
        logger.warn(logline::kOrderPostInvalid, "errors", problems);
        return envelopeResponse(formatValidationErrorResponse(problems));
    }

    std::string row = encodeOrderRow(*order, localWallClockNow());
    // Logged before the call below moves the row away.
    logger.info(logline::kOrderPostTransformed, "transformedBody", EncodedJSON{row});

    // The row goes to the order resource as JSON; the canned answer to a POST
    // is the order resource's whatever the address's path.
    UpstreamCall call{
        http::ClientRequest{"POST", gateway->orderResource,
                            forwardedHeaders(request, {{"Content-Type", "application/json"}}), std::move(row)},
        mockExamOrderRequest, logline::kOrderPostForwarding, true, false};
    // The callback holds its own share of the context, since the reply may come after this
    // function has returned.
    return performRequest(std::move(call), gateway, [gateway](std::expected<UpstreamReply, UpstreamFailure> reply) {
        return orderPostAnswered(*gateway, std::move(reply));
    });
}

}  // namespace tavrin::gateway
