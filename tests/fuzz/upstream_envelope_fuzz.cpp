// PostgREST's answer (or the failure to get one) turned into the HIS's
// envelope, on the road a real exchange takes: the gateway's handler describes
// the exchange, and its reply step is given the fuzzed answer. The envelope
// builders are also called directly with statuses no HTTP answer carries.
//
// Input: one byte choosing the route, two bytes of status (0xFFFF: no answer
// arrived; 0xFFFE: the body broke off), then PostgREST's body.
//
// Properties: no fault escapes; every answer is one JSON object whose "kode"
// is its status (500 when the status is unusable); a lookup answers exactly
// "kode" and "urllink" for orders; a list's "jumlah_pesan" counts its rows; a
// 201 to an order is the fixed text; every log line is valid JSON and never
// shows the PostgREST key.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/client.hpp"
#include "common/json/document.hpp"
#include "standard/gateway/envelopes.hpp"
#include "standard/gateway/orders.hpp"
#include "standard/gateway/queries.hpp"
#include "standard/gateway/upstream.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/gateway_under_test.hpp"

namespace {

using namespace tavrin;
using nlohmann::json;

using fuzz::Gateway;
using fuzz::gatewayUnderTest;
using fuzz::kAnonKey;

enum class Route { OrderLookup, OrderList, ReportLookup, ReportList, OrderPost, Count };

http::Request requestFor(Route route) {
    http::Request r;
    r.method = "GET";
    r.headers = {{"x-id", "his"}, {"x-key", "key"}, {"Accept", "application/json"}};
    const bool order = route == Route::OrderLookup || route == Route::OrderList || route == Route::OrderPost;
    r.path = order ? "/order" : "/report";
    switch (route) {
        case Route::OrderLookup:
        case Route::ReportLookup: r.query = "acc=A1"; break;
        case Route::OrderList: r.query = "modality=eq.CT&limit=2"; break;
        case Route::ReportList: r.query = "accession_number=eq.A1"; break;
        default:
            r.method = "POST";
            r.body = R"({"AccessionNumber":"A1","PatientID":"P1","PatientName":"Siti","OrderControl":"NW",)"
                     R"("StudyName":"Thorax","Modality":"CR"})";
    }
    r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
    return r;
}

http::Answer handle(Route route, const http::Request& r, const gateway::SharedGatewayContext& context) {
    switch (route) {
        case Route::OrderLookup:
        case Route::OrderList: return gateway::handleOrderGet(r, context);
        case Route::ReportLookup:
        case Route::ReportList: return gateway::handleReportGet(r, context);
        default: return gateway::handleOrderPost(r, context);
    }
}

json envelopeOf(const http::Response& response) {
    fuzz::require(response.contentType == "application/json", "an envelope is JSON");
    auto body = parseJSONDocument(response.body);
    fuzz::require(body.has_value() && body->is_object(), "an envelope is one JSON object", response.body);
    const auto kode = body->find("kode");
    fuzz::require(kode != body->end() && *kode == response.status, "\"kode\" is the answer's status", response.body);
    return *std::move(body);
}

void checkEnvelope(Route route, long status, std::string_view body, const json& envelope, bool answered) {
    if (!answered) {
        fuzz::require(envelope.contains("error") && envelope["pesan"] == "error", "a failure is an error envelope");
        return;
    }
    const bool emptyBody = body.empty() || body == "null";
    switch (route) {
        case Route::OrderLookup:
            fuzz::require(envelope.size() == 2 && envelope.contains("urllink"),
                          "an order lookup answers kode and urllink", encodeJSON(envelope));
            break;
        case Route::OrderList:
        case Route::ReportList: {
            const json& rows = envelope["pesan"];
            const json& count = envelope["jumlah_pesan"];
            if (rows.is_array()) {
                fuzz::require(count == rows.size() && !rows.empty(), "jumlah_pesan counts the rows");
            } else if (rows == "No data available") {
                fuzz::require(count == 0, "no data counts none");
            } else {
                fuzz::require(count == 1, "one value counts one");
            }
            fuzz::require(envelope["kode"] == status, "a list keeps PostgREST's status");
            break;
        }
        case Route::ReportLookup:
            if (emptyBody) fuzz::require(envelope == json{{"kode", 404}}, "an empty report lookup is 404 alone");
            break;
        default:
            if (status == 201) {
                fuzz::require(envelope == json{{"kode", 201}, {"pesan", "Order berhasil ditambahkan"}},
                              "an accepted order gets the fixed text");
            }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const auto route = static_cast<Route>(data[0] % static_cast<unsigned>(Route::Count));
    const unsigned statusBits = (static_cast<unsigned>(data[1]) << 8) | data[2];
    const std::string_view body = fuzz::asText(data + 3, size - 3);

    // The builders alone, with any status at all.
    const long anyStatus = static_cast<long>(static_cast<std::int16_t>(statusBits));
    for (const json& built :
         {gateway::formatResponseForOrder(body, anyStatus), gateway::formatOrderGetResponse(body, anyStatus),
          gateway::formatOrderAccResponse(body, anyStatus), gateway::formatReportAccResponse(body, anyStatus)}) {
        const http::Response response = gateway::envelopeResponse(built);
        const bool usable = built["kode"].is_number_integer() && built["kode"] >= 100 && built["kode"] <= 999;
        fuzz::require(response.status == (usable ? built["kode"].get<unsigned>() : 500u),
                      "an unusable kode is answered 500", encodeJSON(built));
    }

    Gateway& g = gatewayUnderTest();
    g.lines->clear();
    const http::Request request = requestFor(route);
    http::Answer answer = handle(route, request, g.context);
    fuzz::require(answer.forward.has_value(), "the handler asks PostgREST");
    const std::string url = answer.forward->request.url;

    std::expected<http::ClientResponse, http::ClientError> outcome;
    const long status = 100 + static_cast<long>(statusBits % 900);
    if (statusBits == 0xFFFF) {
        // Transport failures quote the address, key included.
        outcome =
            std::unexpected(http::ClientError{Error("Get \"" + url + "\": " + std::string(body)), 0, std::nullopt});
    } else if (statusBits == 0xFFFE) {
        outcome = std::unexpected(http::ClientError{
            Error("Get \"" + url + "\": transfer closed with outstanding read data remaining"), status, std::nullopt});
    } else {
        outcome = http::ClientResponse{status, "", {{"Content-Type", "application/json"}}, std::string(body)};
    }
    const bool answered = outcome.has_value();
    const http::Response response = answer.forward->reply(std::move(outcome));

    fuzz::requireJSONLines(*g.lines);
    if (!fuzz::contains(body, kAnonKey)) {
        fuzz::require(!fuzz::logged(*g.lines, kAnonKey), "the PostgREST key never reaches a log line",
                      std::string(body));
    }
    checkEnvelope(route, status, body, envelopeOf(response), answered);
    return 0;
}
