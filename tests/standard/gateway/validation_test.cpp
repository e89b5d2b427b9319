/*
 * Pins the messages for an incoming order and the formats accepted for its dates, times and
 * urgency flag. The main table starts from a valid order, changes one member per row and compares
 * the complete message list, so both the wording and the order of messages are fixed. Other tests
 * cover a body without members and one that breaks every rule at once. The last three call the
 * format and number parsers directly, with their edge cases. Each row works on its own copy, so
 * rows can be added or moved freely.
 */
#include "standard/gateway/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::gateway {
namespace {

using json = nlohmann::json;
using Messages = std::vector<std::string>;

// A member removed from the valid order rather than given a value.
struct Absent {};

// This order must stay free of messages. The table changes one member at a time, and a fault in
// the base would show up in every row.
const json kValidOrder = {
    {"AccessionNumber", "ACC-1"}, {"PatientID", "P-1"},       {"PatientName", "Budi"},
    {"OrderControl", "NW"},       {"StudyName", "Thorax PA"}, {"Modality", "CR"},
};

// Counts units, not bytes: sixteen times U+00E9 is 16 characters but 32 bytes in UTF-8, which is
// how the table shows that limits count code points.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The rows follow the numbered rules. An empty expected list means that the changed order is still
// accepted.
TEST(ValidateOrderRequest, OneChangeToAValidOrder) {
    struct Case {
        std::string member;
        // Absent and a JSON null are separate alternatives because the rules can tell them apart:
        // the tables cover both a member that is gone and one that is there without a value.
        std::variant<Absent, json> value;
        Messages expected;
        std::vector<std::string> blacklist = {};
    };
    // Texts used by several rows are kept here once. They are part of the answer to the caller, so
    // changing a word in the validator means changing it here too.
    const std::string mustBeOneOf = "OrderControl harus salah satu dari: NW, RO, CA, CM";
    const std::string urgentNotNumber = "ExamUrgent harus berupa angka 0 atau 1";
    const std::string urgentNotZeroOrOne = "ExamUrgent hanya boleh bernilai 0 atau 1";
    const std::string badDatetime =
        "Format OrderDatetime tidak valid. Gunakan format: YYYY-MM-DD HH:MM:SS atau YYYY-MM-DDTHH:MM:SS";
    // The modality and the entries of the blacklist are both trimmed and compared without regard
    // to case: "ct " meets " CT ". The whole text has to match, so "CTX" is not caught by "CT".
    const std::string blacklisted = "modality (inputan dari api) tidak valid";
    const std::string modalityTooLong = "Modality tidak bisa lebih dari 16 karakter";

    // Some values break more than one rule. " NW" has three characters and is also not in the
    // list, as the length of OrderControl is taken without trimming, so it gets two messages. "XX"
    // has the right length and gets one. A Modality of 17 characters is reported twice, by its own
    // rule and by the general length rule, whereas a PatientID of 257 is reported once. A blank
    // Modality gets its empty message and no blacklist message, even with "" on the list.
    const Case cases[] = {
        // rule 1
        {"AccessionNumber", Absent{}, {"AccessionNumber wajib diisi"}},
        {"AccessionNumber", nullptr, {"AccessionNumber wajib diisi"}},
        {"AccessionNumber", 12345, {"AccessionNumber harus berupa string"}},
        {"AccessionNumber", " \t\u3000", {"AccessionNumber tidak bisa kosong"}},
        {"AccessionNumber", repeat("A", 16), {}},
        {"AccessionNumber", repeat("A", 17), {"AccessionNumber tidak bisa lebih dari 16 karakter"}},
        {"AccessionNumber", "  " + repeat("A", 12) + "  ", {}},
        {"AccessionNumber", repeat("\u00E9", 16), {}},  // code points, not bytes
        {"AccessionNumber", repeat("\u00E9", 17), {"AccessionNumber tidak bisa lebih dari 16 karakter"}},
        // rule 2
        {"OrderDatetime", nullptr, {}},
        {"OrderDatetime", "2024-03-09 08:30:00.5", {}},
        {"OrderDatetime", 20240309, {"OrderDatetime harus berupa string"}},
        {"OrderDatetime", "2024-02-30 10:00:00", {badDatetime}},
        {"OrderDatetime", "", {badDatetime}},
        // rule 3
        {"PatientID", Absent{}, {"PatientID wajib diisi"}},
        {"PatientID", 7, {"PatientID harus berupa string"}},
        {"PatientID", "\u00A0", {"PatientID tidak bisa kosong"}},
        {"PatientID", repeat("9", 256), {}},
        {"PatientID", repeat("9", 257), {"PatientID tidak bisa lebih dari 256 karakter"}},  // once only
        // rule 4
        {"PatientName", Absent{}, {"PatientName tidak bisa kosong"}},
        {"PatientName", nullptr, {"PatientName tidak bisa kosong"}},
        {"PatientName", false, {"PatientName harus berupa string"}},
        {"PatientName", " ", {"PatientName tidak bisa kosong"}},
        {"PatientName", repeat("n", 901), {"PatientName tidak bisa lebih dari 900 karakter"}},
        // rule 5
        {"OrderControl", Absent{}, {"OrderControl wajib diisi"}},
        {"OrderControl", 1, {"OrderControl harus berupa string"}},
        {"OrderControl", "nw", {mustBeOneOf}},
        {"OrderControl", "NWX", {"OrderControl harus 2 karakter", mustBeOneOf}},
        {"OrderControl", "  ", {"OrderControl tidak bisa kosong", mustBeOneOf}},
        {"OrderControl", " NW", {"OrderControl harus 2 karakter", mustBeOneOf}},
        {"OrderControl", "XX", {mustBeOneOf}},
        {"OrderControl", "CM", {}},
        {"OrderControl", "CA", {}},
        {"OrderControl", "RO", {}},
        // rule 6
        {"PatientSex", nullptr, {}},
        {"PatientSex", "U", {}},
        {"PatientSex", "m", {"PatientSex harus salah satu dari: M, F, O, U"}},
        {"PatientSex", "M ", {"PatientSex harus salah satu dari: M, F, O, U"}},
        {"PatientSex", 1, {"PatientSex harus berupa string"}},
        // rule 7
        {"ExamUrgent", "1", {}},
        {"ExamUrgent", 1, {}},
        {"ExamUrgent", 1.0, {}},
        {"ExamUrgent", " 1 ", {}},
        {"ExamUrgent", "", {}},
        {"ExamUrgent", nullptr, {}},
        {"ExamUrgent", 2, {urgentNotZeroOrOne}},
        {"ExamUrgent", "2", {urgentNotZeroOrOne}},
        {"ExamUrgent", 0.5, {urgentNotZeroOrOne}},
        {"ExamUrgent", true, {urgentNotNumber}},
        {"ExamUrgent", "ya", {urgentNotNumber}},
        // rule 8
        {"PatientBirthday", nullptr, {}},
        {"PatientBirthday", "1990-01-05", {}},
        {"PatientBirthday", "1990-1-5", {"Format PatientBirthday tidak valid. Gunakan format: YYYY-MM-DD"}},
        {"PatientBirthday", 19900105, {"PatientBirthday harus berupa string"}},
        // rule 9
        {"StudyName", Absent{}, {"StudyName tidak bisa kosong"}},
        {"StudyName", json::array(), {"StudyName harus berupa string"}},
        {"StudyName", "", {"StudyName tidak bisa kosong"}},
        // rule 10
        {"Modality", Absent{}, {"Modality tidak bisa kosong"}},
        {"Modality", 5, {"Modality harus berupa string"}},
        {"Modality", "\u2003", {"Modality tidak bisa kosong"}, {"CT", ""}},
        {"Modality", "ct ", {blacklisted}, {"MR", " CT "}},
        {"Modality", "CT", {blacklisted}, {"ct", "CT"}},  // reported once
        {"Modality", "CTX", {}, {"CT"}},
        {"Modality", repeat("M", 16), {}},
        {"Modality", repeat("M", 17), {modalityTooLong, modalityTooLong}},
        {"Modality", repeat("M", 17), {modalityTooLong, blacklisted, modalityTooLong}, {repeat("m", 17)}},
        // rule 11
        {"PatientWeight", 70, {}},
        {"PatientWeight", "12345678901", {"PatientWeight tidak bisa lebih dari 10 karakter"}},
        {"Ward", repeat("w", 900), {}},
        {"Ward", repeat("w", 901), {"Ward tidak bisa lebih dari 900 karakter"}},
        {"Field2", repeat("\u00E9", 901), {"Field2 tidak bisa lebih dari 900 karakter"}},
        {"ScheduledDatetime", repeat("s", 5000), {}},  // no maximum
        {"Unknown", repeat("x", 5000), {}},            // not a member of the order
    };
    for (const Case& c : cases) {
        json body = kValidOrder;
        // get_if gives a null pointer when the row holds Absent, which selects the branch that
        // erases the member.
        if (const json* value = std::get_if<json>(&c.value)) {
            body[c.member] = *value;
        } else {
            // Erasing, not setting null, is what makes the member truly missing.
            body.erase(c.member);
        }
        EXPECT_EQ(validateOrderRequest(body, c.blacklist), c.expected) << c.member << " = " << body.dump();
    }
}

// Member names are case-sensitive. The misspelt member is ignored as unknown and the real one
// reported as missing.
TEST(ValidateOrderRequest, LowerCaseMemberDoesNotStandForTheRealOne) {
    json body = kValidOrder;
    body.erase("PatientID");
    body["patientid"] = "P-1";
    EXPECT_EQ(validateOrderRequest(body, {}), Messages{"PatientID wajib diisi"});
}

// A null body is treated like an empty object instead of failing. The optional members add no
// message, and the blacklist entry has no effect because there is no modality to compare.
TEST(ValidateOrderRequest, BodyWithoutMembersListsTheRequiredOnesInRuleOrder) {
    const Messages expected = {"AccessionNumber wajib diisi",   "PatientID wajib diisi",
                               "PatientName tidak bisa kosong", "OrderControl wajib diisi",
                               "StudyName tidak bisa kosong",   "Modality tidak bisa kosong"};
    EXPECT_EQ(validateOrderRequest(json(nullptr), {"CT"}), expected);
    EXPECT_EQ(validateOrderRequest(json::object(), {}), expected);
}

// Validation does not stop at the first fault. The caller gets the messages of all rules in one
// answer, in the order of the rules.
TEST(ValidateOrderRequest, EveryRuleRunsAndMessagesKeepRuleOrder) {
    const json body = {
        {"AccessionNumber", 1},     {"OrderDatetime", "tomorrow"},
        {"PatientID", ""},          {"PatientName", 2},
        {"OrderControl", ""},       {"PatientSex", "X"},
        {"ExamUrgent", "ya"},       {"PatientBirthday", "05-01-1990"},
        {"StudyName", nullptr},     {"Modality", repeat("C", 17)},
        {"Ward", repeat("w", 901)},
    };
    // Twelve messages come from the rules for single members, OrderControl and Modality giving two
    // each. The last two come from the general length rule, where the 17-character Modality turns
    // up again next to Ward.
    const Messages expected = {
        "AccessionNumber harus berupa string",
        "Format OrderDatetime tidak valid. Gunakan format: YYYY-MM-DD HH:MM:SS atau YYYY-MM-DDTHH:MM:SS",
        "PatientID tidak bisa kosong",
        "PatientName harus berupa string",
        "OrderControl tidak bisa kosong",
        "OrderControl harus salah satu dari: NW, RO, CA, CM",
        "PatientSex harus salah satu dari: M, F, O, U",
        "ExamUrgent harus berupa angka 0 atau 1",
        "Format PatientBirthday tidak valid. Gunakan format: YYYY-MM-DD",
        "StudyName tidak bisa kosong",
        "Modality tidak bisa lebih dari 16 karakter",
        "modality (inputan dari api) tidak valid",
        "Ward tidak bisa lebih dari 900 karakter",
        "Modality tidak bisa lebih dari 16 karakter",
    };
    const Messages got = validateOrderRequest(body, {repeat("c", 17)});
    // The length messages of the last rule come in no promised order.
    ASSERT_EQ(got.size(), expected.size());
    // The first twelve messages must match one by one.
    EXPECT_EQ(Messages(got.begin(), got.end() - 2), Messages(expected.begin(), expected.end() - 2));
    // The last two may be swapped, but each must occur exactly once.
    EXPECT_TRUE(std::is_permutation(got.end() - 2, got.end(), expected.end() - 2));
}

// A text is valid only if it matches one of the two forms completely and names a real date and
// time. The year must be at least 1, and 29 February needs a leap year: 2000 is one because it is
// divisible by 400, 1900 is not.
TEST(IsValidDateTimeFormat, Shapes) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Padding differs between the forms. With slashes, month, day and hour may have one digit, and
    // a space and an upper-case AM or PM must follow. With dashes, just the hour may be short:
    // "2024-03-09 8:30:00" passes and "2024-3-09 08:30:00" does not. A fraction needs a point and
    // at least one digit. Offsets need the colon and two digits each side, and may go up to 15:59
    // either way. Seconds stop at 59, so a leap second is refused.
    const Case cases[] = {
        // month/day/year with a 12-hour clock
        {"3/9/2024 8:30:00 AM", true},
        {"03/09/2024 08:30:00 PM", true},
        {"12/31/2024 12:59:59 PM", true},
        {"2/29/2024 1:00:00 AM", true},
        {"3/9/2024 0:30:00 AM", true},  // zero hour: half past midnight
        {"3/9/2024 8:30:00.5 AM", true},
        {"3/9/2024 8:30:00,25 PM", false},  // a comma fraction: the database refuses it
        {"3/9/0000 8:30:00 AM", false},     // there is no year 0
        {"3/9/2024 8:30:00 am", false},
        {"3/9/2024 13:00:00 PM", false},
        {"3/9/2024 8:30:00", false},
        {"3/9/2024 8:30:00AM", false},
        {"3/9/2024 8:30 AM", false},
        {"3/9/24 8:30:00 AM", false},
        {"2/30/2024 8:30:00 AM", false},
        {"13/1/2024 8:30:00 AM", false},
        {"2/29/2023 8:30:00 AM", false},
        // year-month-day with a 24-hour clock
        {"2024-03-09 08:30:00", true},
        {"2024-03-09 8:30:00", true},
        {"2024-03-09 23:59:59", true},
        {"2024-03-09T08:30:00", true},
        {"2024-03-09T8:30:00", true},
        {"2024-03-09T08:30:00Z", true},
        {"2024-03-09T08:30:00+07:00", true},
        {"2024-03-09T08:30:00-05:30", true},
        {"2024-03-09 08:30:00.5", true},
        {"2024-03-09T08:30:00,123Z", false},
        {"2024-03-09 08:30:00,5", false},
        {"0000-03-09 08:30:00", false},
        {"0001-01-01 00:00:00", true},
        {"2024-03-09T08:30:00+15:59", true},  // the widest offsets the database takes
        {"2024-03-09T08:30:00-15:59", true},
        {"2024-03-09T08:30:00+16:00", false},
        {"2024-03-09T08:30:00-16:00", false},
        {"2024-03-09T08:30:00.123456789012+07:00", true},
        {"2024-02-29 00:00:00", true},
        {"2000-02-29 12:00:00", true},
        {"2023-02-29 12:00:00", false},
        {"1900-02-29 12:00:00", false},
        {"2024-02-30 10:00:00", false},
        {"2024-04-31 10:00:00", false},
        {"2024-13-01 10:00:00", false},
        {"2024-00-10 10:00:00", false},
        {"2024-03-00 10:00:00", false},
        {"2024-3-09 08:30:00", false},
        {"2024-03-9 08:30:00", false},
        {"24-03-09 08:30:00", false},
        {"2024-03-09 24:00:00", false},
        {"2024-03-09 008:30:00", false},
        {"2024-03-09 08:60:00", false},
        {"2024-03-09 08:30:60", false},
        {"2024-03-09 08:3:00", false},
        {"2024-03-09 08:30", false},
        {"2024-03-09", false},
        {"2024-03-09 08:30:00.", false},
        {"2024-03-09 08:30:00 ", false},
        {" 2024-03-09 08:30:00", false},
        {"2024-03-09 08:30:00Z", false},  // a zone only after "T"
        {"2024-03-09t08:30:00", false},
        {"2024-03-09T08:30:00z", false},
        {"2024-03-09T08:30:00+0700", false},
        {"2024-03-09T08:30:00+7:00", false},
        {"2024-03-09T08:30:00+24:00", false},
        {"2024-03-09T08:30:00+07:00x", false},
        {"2024/03/09 08:30:00", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidDateTimeFormat(c.text), c.valid) << c.text;
}

// The birthday form is stricter than the one with a time: month and day take two digits, nothing
// may follow, and slashes are refused. The calendar checks are the same, so 2023-02-29 and year 0
// fail.
TEST(IsValidDateFormat, YearMonthDayOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Two rows mark the lower end of the years: 0001-01-01 is accepted and 0000-01-01 is not.
    const Case cases[] = {
        {"1990-01-05", true},
        {"2024-02-29", true},
        {"2023-02-29", false},
        {"1990-1-5", false},
        {"1990-01-5", false},
        {"90-01-05", false},
        {"1990-01-05 ", false},
        {"1990-01-05T00:00:00", false},
        {"1990/01/05", false},
        {"1990-12-32", false},
        {"", false},
        {"0000-01-01", false},
        {"0001-01-01", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidDateFormat(c.text), c.valid) << c.text;
}

// The parser yields 0 or 1 or one of two errors, and callers show the error's text as it is, so
// the table fixes which fault gives which message.
TEST(ParseExamUrgentValue, Values) {
    // This message means that the value is no number at all, or is text that does not fit 16 bits.
    // The other one means that a number was read but is neither 0 nor 1.
    const std::string notNumber = "ExamUrgent harus berupa angka 0 atau 1";
    const std::string notZeroOrOne = "ExamUrgent hanya boleh bernilai 0 atau 1";
    struct Case {
        json value;
        // Holds either the parsed value or the error text, so one table covers success and
        // failure.
        std::variant<std::int16_t, std::string> expected;
    };
    // For text the border lies at the 16-bit range: "32767" is read and then refused as neither 0
    // nor 1, while "32768" cannot be read and counts as no number. JSON numbers have no such
    // border; even the largest unsigned 64-bit value gets the message for a wrong number. Text is
    // trimmed, Unicode spaces included, and may have one sign and leading zeros, so "+1" and "001"
    // give 1. A decimal point is allowed in a JSON number, 1.0, but not in text, "1.0". Booleans
    // are not taken as 0 and 1.
    const Case cases[] = {
        {nullptr, std::int16_t{0}},
        {0, std::int16_t{0}},
        {1, std::int16_t{1}},
        {1u, std::int16_t{1}},
        {1.0, std::int16_t{1}},
        {-0.0, std::int16_t{0}},
        {2, notZeroOrOne},
        {-1, notZeroOrOne},
        {0.5, notZeroOrOne},
        {1.000001, notZeroOrOne},
        {std::uint64_t{18446744073709551615u}, notZeroOrOne},
        {"1", std::int16_t{1}},
        {"0", std::int16_t{0}},
        {" 1 ", std::int16_t{1}},
        {"\u00A01\u3000", std::int16_t{1}},
        {"+1", std::int16_t{1}},
        {"-0", std::int16_t{0}},
        {"001", std::int16_t{1}},
        {"", std::int16_t{0}},
        {" \t", std::int16_t{0}},
        {"2", notZeroOrOne},
        {"-1", notZeroOrOne},
        {"32767", notZeroOrOne},
        {"-32768", notZeroOrOne},
        {"32768", notNumber},
        {"-32769", notNumber},
        {"99999999999999999999", notNumber},
        {"1.0", notNumber},
        {"ya", notNumber},
        {"0x1", notNumber},
        {"1 1", notNumber},
        {"+", notNumber},
        {"+-1", notNumber},
        {true, notNumber},
        {false, notNumber},
        {json::array({1}), notNumber},
        {json::object(), notNumber},
    };
    for (const Case& c : cases) {
        const auto got = parseExamUrgentValue(c.value);
        // The alternative held by the row decides whether a value or an error is expected.
        if (const auto* want = std::get_if<std::int16_t>(&c.expected)) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a result that holds a value.
            ASSERT_TRUE(got) << c.value.dump() << ": " << got.error().message();
            EXPECT_EQ(*got, *want) << c.value.dump();
        } else {
            // Fatal, since the next line reads the error, which exists only if parsing failed.
            ASSERT_FALSE(got) << c.value.dump();
            EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected)) << c.value.dump();
        }
    }
}

}  // namespace
}  // namespace tavrin::gateway
