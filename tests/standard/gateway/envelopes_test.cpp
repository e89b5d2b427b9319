/*
 * Pins the JSON envelopes the gateway builds from a PostgREST body and status, byte for byte.
 * Table rows pass through expectEnvelopes, which calls a formatter and compares its encoded result
 * with the expected text. Members come out in alphabetical order, so the expected strings must
 * list them that way. The last tests turn envelopes into HTTP responses and compare the directly
 * encoded order answer with the one built as a document.
 */
#include "standard/gateway/envelopes.hpp"

#include <gtest/gtest.h>

#include "common/json/document.hpp"

namespace tavrin::gateway {
namespace {

using Builder = nlohmann::json (*)(std::string_view, long);

struct Case {
    std::string body;
    long status;
    std::string envelope;
};

// The name is passed along because a function pointer prints nothing useful; without it a failure
// in a table used for two formatters would not tell which one failed.
void expectEnvelopes(Builder build, const char* name, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(encodeJSON(build(c.body, c.status)), c.envelope) << name << "(" << c.body << ", " << c.status << ")";
    }
}

// Bodies of every shape PostgREST (or something in its place) may answer with.
const std::string kRows = R"([{"id":3,"kode":7,"urllink":"http://pacs/r3.pdf"},{"id":2,"urllink":"second"}])";
// An error object that also carries "urllink", which shows that the lookups read members of a lone
// object as they do those of a row.
const std::string kObject = R"({"code":"42703","message":"column does not exist","urllink":"u"})";
// The byte 0xFF cannot occur in UTF-8. The text is therefore no JSON and is passed on as a string,
// in which the encoder writes U+FFFD (EF BF BD) for that byte.
const std::string kInvalidUtf8 = "bad \xFF byte";

// Status 201 gives the fixed success text whatever the body holds. For other statuses "pesan" is
// the parsed body, or its raw text when the whole of it does not parse: "{} x" stays a string
// because of the trailing text. An empty or null body leaves "pesan" out, while an empty array is
// kept.
TEST(FormatResponseForOrder, BodyShapes) {
    expectEnvelopes(formatResponseForOrder, "formatResponseForOrder",
                    {
                        {"", 201, R"({"kode":201,"pesan":"Order berhasil ditambahkan"})"},
                        {kObject, 201, R"({"kode":201,"pesan":"Order berhasil ditambahkan"})"},
                        {"", 409, R"({"kode":409})"},
                        {"null", 500, R"({"kode":500})"},
                        {"[]", 200, R"({"kode":200,"pesan":[]})"},
                        {R"([{"a":1}])", 200, R"({"kode":200,"pesan":[{"a":1}]})"},
                        {"[1,2]", 200, R"({"kode":200,"pesan":[1,2]})"},
                        {R"({"code":"23505"})", 409, R"({"kode":409,"pesan":{"code":"23505"}})"},
                        {R"("txt")", 404, R"({"kode":404,"pesan":"txt"})"},
                        {"42", 404, R"({"kode":404,"pesan":42})"},
                        {"not json", 500, R"({"kode":500,"pesan":"not json"})"},
                        {"{} x", 400, R"({"kode":400,"pesan":"{} x"})"},
                        {kInvalidUtf8, 502, "{\"kode\":502,\"pesan\":\"bad \xEF\xBF\xBD byte\"}"},
                    });
}

// An empty body, null and [] all mean no data: the count is 0 and the text fixed, but the status
// is kept, so 404 stays 404. An array counts its elements; any other value, unparsable text
// included, counts as one.
TEST(FormatListResponses, BodyShapes) {
    // Spelling out the first pair's type gives the list its element type, so the second pair can
    // be plain braces. Both formatters must give the same envelopes.
    for (const auto& [build, name] : {std::pair<Builder, const char*>{formatOrderGetResponse, "formatOrderGetResponse"},
                                      {formatReportResponse, "formatReportResponse"}}) {
        expectEnvelopes(
            build, name,
            {
                {"", 200, R"({"jumlah_pesan":0,"kode":200,"pesan":"No data available"})"},
                {"null", 200, R"({"jumlah_pesan":0,"kode":200,"pesan":"No data available"})"},
                {"[]", 200, R"({"jumlah_pesan":0,"kode":200,"pesan":"No data available"})"},
                {"", 404, R"({"jumlah_pesan":0,"kode":404,"pesan":"No data available"})"},
                {R"([{"a":1},{"a":2}])", 200, R"({"jumlah_pesan":2,"kode":200,"pesan":[{"a":1},{"a":2}]})"},
                {"[1,2,3]", 200, R"({"jumlah_pesan":3,"kode":200,"pesan":[1,2,3]})"},
                {R"({"code":"42703"})", 400, R"({"jumlah_pesan":1,"kode":400,"pesan":{"code":"42703"}})"},
                {R"("txt")", 200, R"({"jumlah_pesan":1,"kode":200,"pesan":"txt"})"},
                {"42", 200, R"({"jumlah_pesan":1,"kode":200,"pesan":42})"},
                {"true", 201, R"({"jumlah_pesan":1,"kode":201,"pesan":true})"},
                {"not json", 500, R"({"jumlah_pesan":1,"kode":500,"pesan":"not json"})"},
                {kInvalidUtf8, 200, "{\"jumlah_pesan\":1,\"kode\":200,\"pesan\":\"bad \xEF\xBF\xBD byte\"}"},
            });
    }
}

// No row turns an upstream 200 into kode 404. Otherwise the status is kept and "urllink" comes
// from the first row, or from the object itself: kRows gives r3.pdf, not "second". A missing link,
// or a value that has no members, gives null, and a link that is not text, such as 123, is
// forwarded unchanged.
TEST(FormatOrderAccResponse, BodyShapes) {
    expectEnvelopes(formatOrderAccResponse, "formatOrderAccResponse",
                    {
                        {"", 200, R"({"kode":404,"urllink":null})"},
                        {"null", 200, R"({"kode":404,"urllink":null})"},
                        {"[]", 200, R"({"kode":404,"urllink":null})"},
                        {kRows, 200, R"({"kode":200,"urllink":"http://pacs/r3.pdf"})"},
                        {R"([{"id":3}])", 200, R"({"kode":200,"urllink":null})"},
                        {R"([{"urllink":123}])", 201, R"({"kode":201,"urllink":123})"},
                        {"[1]", 200, R"({"kode":200,"urllink":null})"},
                        {kObject, 400, R"({"kode":400,"urllink":"u"})"},
                        {R"({"message":"m"})", 409, R"({"kode":409,"urllink":null})"},
                        {R"("txt")", 200, R"({"kode":200,"urllink":null})"},
                        {"42", 200, R"({"kode":200,"urllink":null})"},
                        {"not json", 500, R"({"kode":500,"urllink":null})"},
                    });
}

// The whole row is forwarded here, not just its link. An array whose first element is not an
// object gives kode 500, whereas a bare scalar or unparsable text is wrapped in "data" and keeps
// its status.
TEST(FormatReportAccResponse, BodyShapes) {
    expectEnvelopes(
        formatReportAccResponse, "formatReportAccResponse",
        {
            {"", 200, R"({"kode":404})"},
            {"null", 200, R"({"kode":404})"},
            {"[]", 200, R"({"kode":404})"},
            // the first row, its own "kode" replaced by the status
            {kRows, 200, R"({"id":3,"kode":200,"urllink":"http://pacs/r3.pdf"})"},
            {"[1]", 200, R"({"kode":500})"},
            {"[[]]", 200, R"({"kode":500})"},
            {kObject, 400, R"({"code":"42703","kode":400,"message":"column does not exist","urllink":"u"})"},
            {R"("txt")", 200, R"({"data":"txt","kode":200})"},
            {"42", 201, R"({"data":42,"kode":201})"},
            {"not json", 502, R"({"data":"not json","kode":502})"},
            {kInvalidUtf8, 500, "{\"data\":\"bad \xEF\xBF\xBD byte\",\"kode\":500}"},
        });
}

TEST(FixedEnvelopes, ErrorAndValidation) {
    EXPECT_EQ(encodeJSON(formatErrorResponse(401, "Unauthorized")),
              R"({"error":"Unauthorized","kode":401,"pesan":"error"})");
    EXPECT_EQ(
        encodeJSON(formatValidationErrorResponse({"PatientID wajib diisi", "Modality tidak bisa kosong"})),
        R"({"errors":["PatientID wajib diisi","Modality tidak bisa kosong"],"kode":400,"pesan":"Validasi gagal"})");
    // With no messages "errors" is still present, as an empty array rather than null.
    EXPECT_EQ(encodeJSON(formatValidationErrorResponse({})), R"({"errors":[],"kode":400,"pesan":"Validasi gagal"})");
}

// The HTTP status is read back from the envelope's "kode", not from the upstream status: a 200
// with [] becomes kode 404 and so is answered with 404.
TEST(EnvelopeResponse, StatusIsTheKode) {
    const http::Response notFound = envelopeResponse(formatReportAccResponse("[]", 200));
    EXPECT_EQ(notFound.status, 404u);
    EXPECT_EQ(notFound.contentType, "application/json");
    EXPECT_EQ(notFound.body, R"({"kode":404})");

    const http::Response refused = errorResponse(405, "Method Not Allowed");
    EXPECT_EQ(refused.status, 405u);
    EXPECT_EQ(refused.body, R"({"error":"Method Not Allowed","kode":405,"pesan":"error"})");

    // An envelope without "kode" has no status to offer and is answered with 500.
    EXPECT_EQ(envelopeResponse(nlohmann::json{{"pesan", "no kode"}}).status, 500u);
}

// The answer to an order is encoded without a document for PostgREST's 201;
// every status must still give the envelope's own bytes and status.
TEST(EnvelopeResponse, EncodedOrderAnswerIsTheEnvelopesEncoding) {
    for (const auto& [body, status] : std::vector<std::pair<std::string, long>>{
             {"", 201}, {"[{\"id\":1}]", 201}, {R"({"message":"duplicate"})", 409}, {"oops", 500}, {"", 204}}) {
        const EncodedEnvelope encoded = encodeResponseForOrder(body, status);
        // The document built here is the reference for the direct encoding. For "oops" with 500
        // both must give {"kode":500,"pesan":"oops"} and status 500.
        const nlohmann::json envelope = formatResponseForOrder(body, status);
        EXPECT_EQ(encoded.text, encodeJSON(envelope)) << body;
        EXPECT_EQ(encoded.status, envelopeResponse(envelope).status) << body;
    }
}

}  // namespace
}  // namespace tavrin::gateway
