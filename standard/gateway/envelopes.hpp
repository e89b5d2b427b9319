#pragma once

// The JSON envelopes in which the gateway answers the HIS. "kode" is always
// also the HTTP status of the answer. The builders take PostgREST's body as
// raw bytes: "empty" means no bytes or exactly `null`; a body that is not one
// JSON value is carried as text.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http/message.hpp"

namespace tavrin::gateway {

// {"error":<message>,"kode":<status>,"pesan":"error"}.
nlohmann::json formatErrorResponse(long statusCode, std::string_view errorMessage);

// {"errors":[...],"kode":400,"pesan":"Validasi gagal"}.
nlohmann::json formatValidationErrorResponse(const std::vector<std::string>& errors);

// Answer to an order submission: 201 becomes "Order berhasil ditambahkan";
// any other status carries PostgREST's body under "pesan" (none when empty).
nlohmann::json formatResponseForOrder(std::string_view body, long statusCode);

// List answers: "pesan" holds the rows (or "No data available") and
// "jumlah_pesan" their number.
nlohmann::json formatOrderGetResponse(std::string_view body, long statusCode);
nlohmann::json formatReportResponse(std::string_view body, long statusCode);

// Order lookup: exactly "kode" and "urllink" (of the first row, or null);
// "kode" 404 when no row came back.
nlohmann::json formatOrderAccResponse(std::string_view body, long statusCode);

// Report lookup: the first row's columns plus "kode"; "kode" 404 alone when no
// row came back.
nlohmann::json formatReportAccResponse(std::string_view body, long statusCode);

// An envelope as the HIS receives it: its text and the HTTP status its "kode"
// gives, encoded once for the answer and the line that logs it.
struct EncodedEnvelope {
    unsigned status = 500;
    std::string text;
};
EncodedEnvelope encodeEnvelope(const nlohmann::json& envelope);

// formatResponseForOrder's envelope encoded; PostgREST's 201, the answer to
// nearly every order, is a fixed text with nothing parsed or built.
EncodedEnvelope encodeResponseForOrder(std::string_view body, long statusCode);

// The envelope as an application/json answer whose status is its "kode".
http::Response envelopeResponse(const nlohmann::json& envelope);
http::Response envelopeResponse(EncodedEnvelope envelope);

// envelopeResponse(formatErrorResponse(statusCode, errorMessage)).
http::Response errorResponse(unsigned statusCode, std::string_view errorMessage);

}  // namespace tavrin::gateway
