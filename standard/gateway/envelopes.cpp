/*
 * Turns PostgREST's raw answer, a body and a status, into the JSON the HIS reads. The format
 * functions build an envelope with a "kode"; encodeEnvelope then serialises it and takes the HTTP
 * status from that same field, so a builder that changes "kode" also changes the status sent. List
 * answers keep the upstream status when no row came, whereas the two lookups replace it with 404.
 */
#include "standard/gateway/envelopes.hpp"

#include <optional>

#include "common/json/document.hpp"

namespace tavrin::gateway {

namespace {

using json = nlohmann::json;

constexpr std::string_view kOrderAdded = "Order berhasil ditambahkan";

// Matches the exact bytes only: `null` with white space around it is not empty here and goes on to
// the parser.
bool isEmptyBody(std::string_view body) { return body.empty() || body == "null"; }

// The body kept as a JSON string; invalid UTF-8 is replaced when written.
json bodyAsText(std::string_view body) { return json(std::string(body)); }

// `[{"a":1},{"a":2}]` gives "jumlah_pesan" 2, while a lone object, or text that does not parse, is
// one message and gives 1.
json listEnvelope(std::string_view body, long statusCode) {
    json envelope = {{"kode", statusCode}};
    const auto noData = [&envelope] {
        envelope["pesan"] = "No data available";
        envelope["jumlah_pesan"] = 0;
    };
    if (isEmptyBody(body)) {
        noData();
        return envelope;
    }
    auto parsed = parseJSONDocument(body);
    if (!parsed) {
        envelope["pesan"] = bodyAsText(body);
        envelope["jumlah_pesan"] = 1;
    } else if (parsed->is_array() && parsed->empty()) {
        noData();
    } else if (parsed->is_array()) {
        // Counted before the next line moves the array out, which would leave nothing to count.
        envelope["jumlah_pesan"] = parsed->size();
        envelope["pesan"] = std::move(*parsed);
    } else {
        envelope["pesan"] = std::move(*parsed);
        envelope["jumlah_pesan"] = 1;
    }
    return envelope;
}

json urllinkOf(const json& row) {
    const auto it = row.find("urllink");
    return it == row.end() ? json(nullptr) : *it;
}

}  // namespace

json formatErrorResponse(long statusCode, std::string_view errorMessage) {
    return {{"kode", statusCode}, {"pesan", "error"}, {"error", errorMessage}};
}

json formatValidationErrorResponse(const std::vector<std::string>& errors) {
    return {{"kode", 400}, {"pesan", "Validasi gagal"}, {"errors", errors}};
}

json formatResponseForOrder(std::string_view body, long statusCode) {
    if (statusCode == 201) return {{"kode", 201}, {"pesan", kOrderAdded}};
    json envelope = {{"kode", statusCode}};
    if (isEmptyBody(body)) return envelope;
    auto parsed = parseJSONDocument(body);
    envelope["pesan"] = parsed ? std::move(*parsed) : bodyAsText(body);
    return envelope;
}

json formatOrderGetResponse(std::string_view body, long statusCode) { return listEnvelope(body, statusCode); }

json formatReportResponse(std::string_view body, long statusCode) { return listEnvelope(body, statusCode); }

json formatOrderAccResponse(std::string_view body, long statusCode) {
    // Starting at null keeps "urllink" present on each return below: a body that does not parse,
    // or `[5]`, whose first element is no object, gives null under the upstream status.
    json envelope = {{"kode", statusCode}, {"urllink", nullptr}};
    if (isEmptyBody(body)) {
        envelope["kode"] = 404;
        return envelope;
    }
    const auto parsed = parseJSONDocument(body);
    if (!parsed) return envelope;
    if (parsed->is_array()) {
        if (parsed->empty()) {
            envelope["kode"] = 404;
        } else if (parsed->front().is_object()) {
            envelope["urllink"] = urllinkOf(parsed->front());
        }
    } else if (parsed->is_object()) {
        envelope["urllink"] = urllinkOf(*parsed);
    }
    return envelope;
}

json formatReportAccResponse(std::string_view body, long statusCode) {
    const json notFound = {{"kode", 404}};
    if (isEmptyBody(body)) return notFound;
    auto parsed = parseJSONDocument(body);
    if (!parsed) return {{"kode", statusCode}, {"data", bodyAsText(body)}};
    if (parsed->is_array()) {
        if (parsed->empty()) return notFound;
        // A list of something other than rows has no columns to pass on, so `[5]` becomes "kode"
        // 500 whatever the upstream status.
        if (!parsed->front().is_object()) return {{"kode", 500}};
        json row = std::move(parsed->front());
        // Set after the row is taken over, so a column itself named "kode" is overwritten by the
        // status.
        row["kode"] = statusCode;
        return row;
    }
    if (parsed->is_object()) {
        (*parsed)["kode"] = statusCode;
        return std::move(*parsed);
    }
    return {{"kode", statusCode}, {"data", std::move(*parsed)}};
}

EncodedEnvelope encodeEnvelope(const json& envelope) {
    // Every builder sets "kode" from a status; anything else would be a
    // programming error, answered as a server error rather than a bad status.
    EncodedEnvelope out{500, encodeJSON(envelope)};
    if (const auto it = envelope.find("kode"); it != envelope.end() && it->is_number_integer()) {
        const auto kode = it->get<long long>();
        // A "kode" of 0 fails this range and is sent as HTTP 500, although the text still reads 0.
        if (kode >= 100 && kode <= 999) out.status = static_cast<unsigned>(kode);
    }
    return out;
}

EncodedEnvelope encodeResponseForOrder(std::string_view body, long statusCode) {
    // kOrderAdded is spliced in unescaped, so it must stay free of quotes and backslashes; the
    // keys stand in the sorted order nlohmann::json would write.
    if (statusCode == 201) return {201, R"({"kode":201,"pesan":")" + std::string(kOrderAdded) + R"("})"};
    return encodeEnvelope(formatResponseForOrder(body, statusCode));
}

http::Response envelopeResponse(const json& envelope) { return envelopeResponse(encodeEnvelope(envelope)); }

http::Response envelopeResponse(EncodedEnvelope envelope) {
    return http::Response::json(envelope.status, std::move(envelope.text));
}

http::Response errorResponse(unsigned statusCode, std::string_view errorMessage) {
    return envelopeResponse(formatErrorResponse(statusCode, errorMessage));
}

}  // namespace tavrin::gateway
