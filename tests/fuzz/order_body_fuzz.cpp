// The body of POST /order: JSON reading, validation and the examOrder row a
// valid order becomes.
//
// Properties: no fault escapes; a document that reads is written again as
// JSON that reads back to the same value; a valid order's row has every
// column, "exam_urgent" 0 or 1, the defaults in place of nulls and the HIS's
// values otherwise; a row is written as JSON that reads back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/document.hpp"
#include "common/text/unicode.hpp"
#include "standard/gateway/order_row.hpp"
#include "standard/gateway/validation.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tavrin;
using nlohmann::json;

constexpr std::string_view kNow = "2024-03-09 08:30:00";

void checkRow(const json& order, const json& row) {
    fuzz::require(row.is_object() && row.size() == gateway::kOrderColumns.size(), "a row has every column",
                  encodeJSON(row));
    for (const gateway::OrderColumn& c : gateway::kOrderColumns) {
        fuzz::require(row.contains(c.column), "a row has every column", std::string(c.column));
        const json& value = row[std::string(c.column)];
        const auto sent = order.find(c.member);
        const bool sentValue = sent != order.end() && !sent->is_null();
        if (c.maxLength != 0 && value.is_string()) {
            fuzz::require(text::runeCount(value.get<std::string>()) <= c.maxLength, "a text fits its column",
                          std::string(c.member));
        }
        if (c.column == "exam_urgent") {
            fuzz::require(value == 0 || value == 1, "exam_urgent is 0 or 1", encodeJSON(value));
        } else if (sentValue) {
            fuzz::require(value == *sent, "a sent value is stored as sent", std::string(c.member));
        } else if (c.column == "issuer") {
            fuzz::require(value == "H", "issuer defaults to H");
        } else if (c.column == "order_datetime") {
            fuzz::require(value == kNow, "order_datetime defaults to now");
        } else if (c.column == "if_flag" || c.column == "result") {
            fuzz::require(value == 0, "if_flag and result default to 0");
        } else {
            fuzz::require(value.is_null(), "an absent member is stored as null", std::string(c.member));
        }
    }
    // The members the rules require are there as non-blank text.
    for (std::string_view member : {"AccessionNumber", "PatientID", "PatientName", "StudyName", "Modality"}) {
        const auto it = order.find(member);
        fuzz::require(it != order.end() && it->is_string() && !text::trimSpace(it->get<std::string>()).empty(),
                      "a valid order has its required texts", std::string(member));
    }
    const std::string modality = text::toUpperASCII(text::trimSpace(order["Modality"].get<std::string>()));
    fuzz::require(modality != "XA" && modality != "MG", "a black-listed modality never passes", modality);
    const std::string control = order["OrderControl"].get<std::string>();
    fuzz::require(control == "NW" || control == "RO" || control == "CA" || control == "CM",
                  "a valid order has a known order control", control);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::asText(data, size);
    auto document = parseJSONDocument(body);
    if (!document) return 0;

    const std::string written = encodeJSON(*document);
    auto reread = parseJSONDocument(written);
    fuzz::require(reread.has_value(), "a document is written as JSON that reads back", written);
    // Strings with invalid UTF-8 cannot come out of the reader, so the text
    // written reads back to the same value.
    fuzz::require(*reread == *document, "a document reads back to the same value", written);

    // What the handler does: null reads as an order without members, any
    // other non-object is refused before validation.
    const json order = document->is_null() ? json::object() : *document;
    if (!order.is_object()) return 0;
    const auto problems = gateway::validateOrderRequest(order, {"XA", " mg "});
    for (const std::string& problem : problems) {
        fuzz::require(!problem.empty(), "every problem has a message");
    }
    if (!problems.empty()) return 0;

    const std::string encoded = gateway::encodeOrderRow(order, kNow);
    auto row = parseJSONDocument(encoded);
    fuzz::require(row.has_value(), "a row is written as JSON that reads back", encoded);
    checkRow(order, *row);
    // Written as text, the row has the bytes the encoder gives its document.
    fuzz::require(encodeJSON(*row) == encoded, "a row's text is its document's encoding", encoded);
    return 0;
}
