/*
 * Checks how a received order becomes the JSON text of a database row, and the clock text used as
 * its default time. Most tests go through buildOrderRow, which parses the text, encodes it again
 * and requires both to be identical, so every row built here is also checked for its exact form.
 * The tests then look at single columns: values forwarded, defaults filled in, unknown members
 * dropped. The time is passed in as kNow, which keeps the rows independent of the clock.
 */
#include "standard/gateway/order_row.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "common/json/document.hpp"

namespace tavrin::gateway {
namespace {

using json = nlohmann::json;

// Passed as the current time, so that a defaulted "order_datetime" has a known value.
constexpr std::string_view kNow = "2024-03-09 08:30:00";

// The row as the document its text encodes; the text must be exactly that
// document's encoding (members in order, values written as the encoder does).
json buildOrderRow(const json& request, std::string_view now) {
    const std::string text = encodeOrderRow(request, now);
    auto row = parseJSONDocument(text);
    EXPECT_TRUE(row) << text;
    if (!row) return json();
    // Parsing alone would accept any member order and any spelling of a number. The round trip
    // does not: 70.0 in the text would come back as 70 only if the encoder writes it so.
    EXPECT_EQ(encodeJSON(*row), text);
    return *std::move(row);
}

// The six members without which an order is refused; everything else in a row comes from defaults
// or is null.
const json kMinimalOrder = {
    {"AccessionNumber", "ACC-1"}, {"PatientID", "P-1"},       {"PatientName", "Budi"},
    {"OrderControl", "NW"},       {"StudyName", "Thorax PA"}, {"Modality", "CR"},
};

TEST(EncodeOrderRow, MinimalOrderGetsDefaultsAndNullsForEveryOtherColumn) {
    const json row = buildOrderRow(kMinimalOrder, kNow);
    // The size is checked along with the loop below: the loop finds missing columns, the size
    // surplus ones.
    ASSERT_EQ(row.size(), 33u);
    const json expectedSet = {
        {"accession_number", "ACC-1"},
        {"patient_id", "P-1"},
        {"patient_name", "Budi"},
        {"order_control", "NW"},
        {"study_name", "Thorax PA"},
        {"modality", "CR"},
        {"issuer", "H"},
        {"order_datetime", kNow},
        {"if_flag", 0},
        {"result", 0},
        {"exam_urgent", 0},
    };
    for (const OrderColumn& c : kOrderColumns) {
        ASSERT_TRUE(row.contains(c.column)) << c.column;
        const auto it = expectedSet.find(c.column);
        // Columns outside the expected set must be present and null, not left out.
        EXPECT_EQ(row.at(c.column), it == expectedSet.end() ? json(nullptr) : *it) << c.column;
    }
}

// Nothing is trimmed, converted or checked at this stage: spaces, nested objects, arrays and date
// texts arrive in the row as they were sent. Names match exactly, so "patientid" is dropped like
// any unknown member.
TEST(EncodeOrderRow, ForwardsValuesAsReceivedAndDropsUnknownMembers) {
    const auto request = parseJSONDocument(R"({
        "AccessionNumber": "  A1  ", "PatientID": "P-1", "PatientName": "Budi", "OrderControl": "NW",
        "StudyName": "Thorax", "Modality": "CR", "PatientWeight": 70.0, "Field1": 12345678901,
        "PatientClass": {"kind": "inpatient"}, "Field2": [1, "two"], "ScheduledDatetime": "3/9/2024 8:30:00 AM",
        "OrderDatetime": "2024-03-09T08:30:00.5+07:00", "Issuer": "", "IfFlag": 1, "Result": "2",
        "UrlLink": null, "Extra": "dropped", "patientid": "dropped too"
    })");
    ASSERT_TRUE(request);
    const json row = buildOrderRow(*request, kNow);
    EXPECT_EQ(row.size(), 33u);
    EXPECT_EQ(row["accession_number"], "  A1  ");
    EXPECT_EQ(row["patient_class"], json({{"kind", "inpatient"}}));
    EXPECT_EQ(row["field2"], json::array({1, "two"}));
    EXPECT_EQ(row["scheduled_datetime"], "3/9/2024 8:30:00 AM");
    EXPECT_EQ(row["order_datetime"], "2024-03-09T08:30:00.5+07:00");
    EXPECT_EQ(row["issuer"], "");  // empty text is not null: no default
    EXPECT_EQ(row["if_flag"], 1);
    EXPECT_EQ(row["result"], "2");
    EXPECT_TRUE(row["urllink"].is_null());
    EXPECT_FALSE(row.contains("Extra"));
    EXPECT_FALSE(row.contains("patientid"));
    const std::string encoded = encodeJSON(row);
    // The searches look at the encoded text, because a JSON comparison would treat 70 and 70.0 as
    // equal. The second value exceeds 32 bits and must keep all its digits.
    EXPECT_NE(encoded.find(R"("patient_weight":70,)"), std::string::npos) << encoded;
    EXPECT_NE(encoded.find(R"("field1":12345678901,)"), std::string::npos) << encoded;
}

TEST(EncodeOrderRow, TextNeedingEscapesIsWrittenAsTheEncoderWritesIt) {
    json request = kMinimalOrder;
    // One value brings together a quote, a backslash, a non-ASCII letter, a tab, a control
    // character and DEL, each of which the encoder has to treat in its own way or leave alone.
    request["PatientName"] = "Sri \"Ani\" \\ \u00e9\t\u0001\u007f";
    request["ClinicComments"] = std::string("bad \xFF byte");
    request["Field1"] = json::array({-0.5, 1e300, true, json::object({{"z", 1}, {"a", nullptr}})});
    buildOrderRow(request, kNow);  // checks the text against the encoder
    // With no members at all, the text consists of defaults and nulls and must still be a proper
    // encoding.
    buildOrderRow(json::object(), kNow);
}

// The default depends on null, not on emptiness: a null "Issuer" becomes "H", but an empty
// "OrderDatetime" stays "" and an explicit 0 stays 0.
TEST(EncodeOrderRow, DefaultsReplaceNullOnly) {
    json request = kMinimalOrder;
    request["Issuer"] = nullptr;
    request["OrderDatetime"] = nullptr;
    request["IfFlag"] = nullptr;
    request["Result"] = nullptr;
    const json withNulls = buildOrderRow(request, kNow);
    EXPECT_EQ(withNulls["issuer"], "H");
    EXPECT_EQ(withNulls["order_datetime"], kNow);
    EXPECT_EQ(withNulls["if_flag"], 0);
    EXPECT_EQ(withNulls["result"], 0);

    request["Issuer"] = "P";
    request["OrderDatetime"] = "";
    request["IfFlag"] = 0;
    request["Result"] = 1;
    const json withValues = buildOrderRow(request, kNow);
    EXPECT_EQ(withValues["issuer"], "P");
    EXPECT_EQ(withValues["order_datetime"], "");
    EXPECT_EQ(withValues["if_flag"], 0);
    EXPECT_EQ(withValues["result"], 1);
}

// Unlike the other members, this one is converted: blank text, null and absence give 0, and " 1 "
// and 1.0 give 1.
TEST(EncodeOrderRow, ExamUrgentIsAlwaysTheNumberZeroOrOne) {
    struct Case {
        // The optional keeps an absent member apart from one that is present and null, which a
        // plain json value could not do.
        std::optional<json> value;  // nullopt: absent
        int stored;
    };
    const Case cases[] = {
        {std::nullopt, 0}, {json(nullptr), 0}, {json(""), 0},    {json(" \u3000"), 0}, {json("0"), 0},
        {json(0), 0},      {json("1"), 1},     {json(" 1 "), 1}, {json(1), 1},         {json(1.0), 1},
    };
    for (const Case& c : cases) {
        json request = kMinimalOrder;
        if (c.value) request["ExamUrgent"] = *c.value;
        const json stored = buildOrderRow(request, kNow)["exam_urgent"];
        // The type is checked separately because nlohmann's comparison finds 1.0 equal to 1; a
        // floating value would pass the next line.
        EXPECT_TRUE(stored.is_number_integer()) << request.dump();
        EXPECT_EQ(stored, c.stored) << request.dump();
    }
}

TEST(LocalWallClockNow, IsTheLocalTimeWithoutZone) {
    const auto localText = [] {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(buf);
    };
    // The clock may reach the next second between the calls. Taking the time before and after lets
    // the result equal either one, provided the call itself does not span more than one tick.
    const std::string before = localText();
    const std::string got = localWallClockNow();
    const std::string after = localText();
    EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << got;
    EXPECT_TRUE(got == before || got == after) << got << " vs " << before << " / " << after;
}

}  // namespace
}  // namespace tavrin::gateway
