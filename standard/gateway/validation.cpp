/*
 * Checks an incoming order and gathers a list of messages, one for each rule that the body breaks.
 * The order rules look up members of the JSON body, treat an absent member and a JSON null alike,
 * and go on after a failure so that the sender sees the problems together. Date and time texts are
 * read by small functions that pass one forward-moving cursor along, and a text counts as valid
 * only when the cursor reaches its end. The order check shares the date and ExamUrgent readers
 * with outside callers, so both judge a value by the same rules.
 */
#include "standard/gateway/validation.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "common/text/unicode.hpp"
#include "standard/gateway/order_row.hpp"

namespace tavrin::gateway {

namespace {

// ---- dates and times -------------------------------------------------------

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Year 0 does not exist in the database's calendar (1 BC is followed by AD 1),
// so "0000-01-01" is refused as the database would refuse it.
bool isExistingDate(int year, int month, int day) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before the table lookup below, because month 0 or 13 would index
    // outside the 12 entries.
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    // February 29 passes for 2024 and 2000 but not for 1900, which is divisible by 100 and not by
    // 400.
    const int last = month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
    return day <= last;
}

// Reads a date-time text from left to right; every reader consumes only what
// it accepts and reports whether it did.
class Cursor {
public:
    // Keeps a view and copies nothing, so the text must outlive the cursor.
    explicit Cursor(std::string_view text) : rest_(text) {}

    bool atEnd() const { return rest_.empty(); }

    bool literal(std::string_view expected) {
        // A mismatch leaves the position untouched, which lets a caller try another literal at the
        // same place.
        if (!rest_.starts_with(expected)) return false;
        rest_.remove_prefix(expected.size());
        return true;
    }

    // Between `minDigits` and `maxDigits` ASCII digits, as many as there are.
    std::optional<int> number(std::size_t minDigits, std::size_t maxDigits) {
        std::size_t n = 0;
        int value = 0;
        // Stops at `maxDigits` even if more digits follow: reading "20245" with a maximum of 4
        // gives 2024 and leaves "5", on which the caller's next literal fails. The callers here
        // ask for at most 4 digits, so the int cannot overflow.
        while (n < maxDigits && n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
            value = value * 10 + (rest_[n] - '0');
            ++n;
        }
        // Too few digits fail before anything is removed from the text.
        if (n < minDigits) return std::nullopt;
        rest_.remove_prefix(n);
        return value;
    }

    std::optional<int> numberInRange(std::size_t minDigits, std::size_t maxDigits, int low, int high) {
        const auto value = number(minDigits, maxDigits);
        // A value out of range fails after its digits were consumed, so the cursor cannot be used
        // for a second attempt; the callers give up at that point.
        if (!value || *value < low || *value > high) return std::nullopt;
        return value;
    }

    // An optional fraction of a second: "." and at least one digit. A comma
    // is not taken: the database refuses "08:30:00,5" as a time.
    void fraction() {
        // A "." without a digit after it stays unread, so "08:30:00." is refused by whatever check
        // the caller makes next.
        if (rest_.size() >= 2 && rest_[0] == '.' && rest_[1] >= '0' && rest_[1] <= '9') {
            rest_.remove_prefix(1);
            // Any number of digits; their value is not needed.
            while (!rest_.empty() && rest_[0] >= '0' && rest_[0] <= '9') rest_.remove_prefix(1);
        }
    }

private:
    std::string_view rest_;
};

// ":mm:ss" with an optional fraction, after the hour.
bool minutesAndSeconds(Cursor& c) {
    // Ends right after the seconds: the callers call fraction() themselves. Both parts need two
    // digits, and second 60 is refused.
    return c.literal(":") && c.numberInRange(2, 2, 0, 59) && c.literal(":") && c.numberInRange(2, 2, 0, 59);
}

// Does not ask for the end of the text, so that a time can follow; a caller that wants a date
// alone checks atEnd() itself.
bool isoDate(Cursor& c) {
    const auto year = c.number(4, 4);
    if (!year || !c.literal("-")) return false;
    const auto month = c.number(2, 2);
    if (!month || !c.literal("-")) return false;
    const auto day = c.number(2, 2);
    return day && isExistingDate(*year, *month, *day);
}

// M/D/YYYY (or MM/DD/YYYY) h:mm:ss AM|PM.
//
// The hour runs from 0 to 12: "0:30:00 AM" is read as half past midnight
// rather than refused, since the meaning is unambiguous and the shape allows
// a zero hour.
bool usDateTime(std::string_view text, bool twoDigitMonthAndDay) {
    Cursor c(text);
    // With false, "3/5/2024" and "03/05/2024" both pass; with true, the first is refused at the
    // month.
    const std::size_t minDigits = twoDigitMonthAndDay ? 2 : 1;
    const auto month = c.number(minDigits, 2);
    if (!month || !c.literal("/")) return false;
    const auto day = c.number(minDigits, 2);
    if (!day || !c.literal("/")) return false;
    const auto year = c.number(4, 4);
    if (!year || !isExistingDate(*year, *month, *day)) return false;
    if (!c.literal(" ") || !c.numberInRange(1, 2, 0, 12) || !minutesAndSeconds(c)) return false;
    c.fraction();
    if (!c.literal(" ")) return false;
    // If "AM" does not match, nothing was consumed and "PM" is tried at the same place. Lower case
    // is refused.
    if (!c.literal("AM") && !c.literal("PM")) return false;
    return c.atEnd();
}

// What may follow the seconds and their fraction: nothing, a "Z", or either a "Z" or a signed
// offset such as "+07:00".
enum class Zone { None, Z, ZOrOffset };

// YYYY-MM-DD<separator>H:mm:ss, then the zone.
bool isoDateTime(std::string_view text, std::string_view separator, Zone zone) {
    Cursor c(text);
    if (!isoDate(c) || !c.literal(separator)) return false;
    // The hour may have one digit, so "2024-03-05 8:30:00" passes, while hour 24 is refused.
    if (!c.numberInRange(1, 2, 0, 23) || !minutesAndSeconds(c)) return false;
    c.fraction();
    switch (zone) {
        case Zone::None: break;
        case Zone::Z:
            if (!c.literal("Z")) return false;
            break;
        case Zone::ZOrOffset:
            if (c.literal("Z")) break;
            if (!c.literal("+") && !c.literal("-")) return false;
            // The database takes zone offsets up to 15:59 either way.
            if (!c.numberInRange(2, 2, 0, 15) || !c.literal(":") || !c.numberInRange(2, 2, 0, 59)) return false;
            break;
    }
    // Leftover text fails here, such as a "Z" when no zone is expected.
    return c.atEnd();
}

// ---- order members ---------------------------------------------------------

const nlohmann::json* memberOf(const nlohmann::json& body, std::string_view name) {
    // The pointer returned refers into `body` and is good only while `body` lives unchanged.
    if (!body.is_object()) return nullptr;
    const auto it = body.find(name);
    return it == body.end() ? nullptr : &*it;
}

// An explicit JSON null counts the same as a member that was not sent.
bool isMissing(const nlohmann::json* value) { return value == nullptr || value->is_null(); }

bool isBlank(std::string_view s) { return text::trimSpace(s).empty(); }

// get_ref throws when the value is not a string, so callers test is_string() first. The view
// refers to the string inside the JSON value.
std::string_view textOf(const nlohmann::json& value) { return value.get_ref<const std::string&>(); }

// Runs the order rules one after another over a single body, each appending to the shared message
// list. It holds references to the body and the blacklist, which must outlive it, and run() moves
// the list out, so an instance serves for one run.
class OrderValidator {
public:
    OrderValidator(const nlohmann::json& body, const std::vector<std::string>& blacklist)
        : body_(body), blacklist_(blacklist) {}

    std::vector<std::string> run() {
        // The order of these calls is the order of the messages. A limit of 0 means that no length
        // is checked by this call.
        requiredText("AccessionNumber", "AccessionNumber wajib diisi", 16);
        orderDatetime();
        requiredText("PatientID", "PatientID wajib diisi", 256);
        requiredText("PatientName", "PatientName tidak bisa kosong", 0);
        orderControl();
        patientSex();
        examUrgent();
        patientBirthday();
        requiredText("StudyName", "StudyName tidak bisa kosong", 0);
        modality();
        maximumLengths();
        return std::move(messages_);
    }

private:
    void add(std::string message) { messages_.push_back(std::move(message)); }

    // Present, text, not blank and, when `maxLength` is set, not too long: at
    // most one message.
    void requiredText(std::string_view name, std::string_view missingMessage, std::size_t maxLength) {
        const nlohmann::json* v = memberOf(body_, name);
        if (isMissing(v)) {
            add(std::string(missingMessage));
        } else if (!v->is_string()) {
            add(fmt::format("{} harus berupa string", name));
        } else if (isBlank(textOf(*v))) {
            // Lengths are counted in characters rather than bytes, so a name with accented letters
            // is not penalised for its UTF-8 size.
            add(fmt::format("{} tidak bisa kosong", name));
        } else if (maxLength != 0 && text::runeCount(textOf(*v)) > maxLength) {
            add(fmt::format("{} tidak bisa lebih dari {} karakter", name, maxLength));
        }
    }

    void orderDatetime() {
        const nlohmann::json* v = memberOf(body_, "OrderDatetime");
        // The order time is optional, but an empty text is not the same as a missing one: "" goes
        // on to the format check and fails there.
        if (isMissing(v)) return;
        if (!v->is_string()) {
            add("OrderDatetime harus berupa string");
        } else if (!isValidDateTimeFormat(textOf(*v))) {
            add("Format OrderDatetime tidak valid. Gunakan format: YYYY-MM-DD HH:MM:SS atau YYYY-MM-DDTHH:MM:SS");
        }
    }

    void orderControl() {
        const nlohmann::json* v = memberOf(body_, "OrderControl");
        if (isMissing(v)) {
            add("OrderControl wajib diisi");
            return;
        }
        if (!v->is_string()) {
            add("OrderControl harus berupa string");
            return;
        }
        const std::string_view s = textOf(*v);
        if (isBlank(s)) {
            add("OrderControl tidak bisa kosong");
        } else if (text::runeCount(s) != 2) {
            add("OrderControl harus 2 karakter");
        }
        // Checked independently of the length above, so one value can earn two messages: "ABC" is
        // reported for its length and for not being in the set, "XX" only for the latter. The
        // comparison is exact, without trimming or case folding.
        if (s != "NW" && s != "RO" && s != "CA" && s != "CM") {
            add("OrderControl harus salah satu dari: NW, RO, CA, CM");
        }
    }

    void patientSex() {
        const nlohmann::json* v = memberOf(body_, "PatientSex");
        if (isMissing(v)) return;
        if (!v->is_string()) {
            add("PatientSex harus berupa string");
            return;
        }
        const std::string_view s = textOf(*v);
        // The match is exact: "m", " M" and an empty text are all reported, although leaving the
        // member out is accepted.
        if (s != "M" && s != "F" && s != "O" && s != "U") add("PatientSex harus salah satu dari: M, F, O, U");
    }

    void examUrgent() {
        const nlohmann::json* v = memberOf(body_, "ExamUrgent");
        if (isMissing(v) || (v->is_string() && isBlank(textOf(*v)))) return;
        // The message comes from the parser itself, so it is the same text that other callers of
        // parseExamUrgentValue() get.
        if (auto parsed = parseExamUrgentValue(*v); !parsed) add(parsed.error().message());
    }

    void patientBirthday() {
        const nlohmann::json* v = memberOf(body_, "PatientBirthday");
        if (isMissing(v)) return;
        if (!v->is_string()) {
            add("PatientBirthday harus berupa string");
        } else if (!isValidDateFormat(textOf(*v))) {
            add("Format PatientBirthday tidak valid. Gunakan format: YYYY-MM-DD");
        }
    }

    void modality() {
        const nlohmann::json* v = memberOf(body_, "Modality");
        if (isMissing(v)) {
            add("Modality tidak bisa kosong");
            return;
        }
        if (!v->is_string()) {
            add("Modality harus berupa string");
            return;
        }
        const std::string_view s = textOf(*v);
        if (isBlank(s)) {
            add("Modality tidak bisa kosong");
        } else if (text::runeCount(s) > 16) {
            add("Modality tidak bisa lebih dari 16 karakter");
        }
        const std::string_view trimmed = text::trimSpace(s);
        // A blank modality was already reported above, so it is not compared with the blacklist.
        // One that is too long still is, and can earn a second message.
        if (blacklist_.empty() || trimmed.empty()) return;
        const std::string wanted = text::toUpperASCII(trimmed);
        for (const std::string& entry : blacklist_) {
            // Both sides are trimmed and upper-cased, so an entry " ct " blocks "CT". The first
            // match ends the search, and duplicate entries do not repeat the message.
            if (text::toUpperASCII(text::trimSpace(entry)) == wanted) {
                add("modality (inputan dari api) tidak valid");
                return;
            }
        }
    }

    // Every text longer than its column allows. AccessionNumber and PatientID
    // are left out: their own rules above already report their length.
    void maximumLengths() {
        for (const OrderColumn& c : kOrderColumns) {
            // A column limit of 0 means unlimited.
            if (c.maxLength == 0 || c.member == "AccessionNumber" || c.member == "PatientID") continue;
            const nlohmann::json* v = memberOf(body_, c.member);
            // Missing, null and non-text members are passed over, since they have no text to
            // measure.
            if (v != nullptr && v->is_string() && text::runeCount(textOf(*v)) > c.maxLength) {
                add(fmt::format("{} tidak bisa lebih dari {} karakter", c.member, c.maxLength));
            }
        }
    }

    const nlohmann::json& body_;
    const std::vector<std::string>& blacklist_;
    std::vector<std::string> messages_;
};

// ---- ExamUrgent ------------------------------------------------------------

constexpr std::string_view kExamUrgentNotNumber = "ExamUrgent harus berupa angka 0 atau 1";
// For values that were read as a number but are neither 0 nor 1; the message above is for values
// that could not be read as one.
constexpr std::string_view kExamUrgentOutOfSet = "ExamUrgent hanya boleh bernilai 0 atau 1";

// A decimal integer with an optional sign that fits in 16 bits, and nothing
// else.
std::optional<std::int16_t> parseInt16(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A sign alone, or an empty text, is not a number.
    if (s.empty()) return std::nullopt;
    long magnitude = 0;
    for (const char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        magnitude = magnitude * 10 + (ch - '0');
        // Stopping at the first excess keeps `magnitude` from overflowing however long the text
        // is. 32768 itself must get through, because "-32768" fits in 16 bits; the check after the
        // loop refuses it without the minus sign.
        if (magnitude > 32768) return std::nullopt;
    }
    const long value = negative ? -magnitude : magnitude;
    if (value > 32767) return std::nullopt;
    return static_cast<std::int16_t>(value);
}

// Takes integers and fractions alike: 1.0 gives 1, while 0.5 and -1 fail. A very large integer may
// be rounded in the conversion, but never to 0 or 1.
Result<std::int16_t> zeroOrOne(long double value) {
    if (value == 0) return std::int16_t{0};
    if (value == 1) return std::int16_t{1};
    return fail(std::string(kExamUrgentOutOfSet));
}

}  // namespace

std::vector<std::string> validateOrderRequest(const nlohmann::json& requestBody,
                                              const std::vector<std::string>& blacklistedModalities) {
    return OrderValidator(requestBody, blacklistedModalities).run();
}

bool isValidDateTimeFormat(std::string_view datetimeStr) {
    // Each attempt starts a cursor of its own at the beginning of the text, so a shape that fails
    // halfway does not disturb the next.
    return usDateTime(datetimeStr, false) || usDateTime(datetimeStr, true) ||
           isoDateTime(datetimeStr, " ", Zone::None) || isoDateTime(datetimeStr, "T", Zone::None) ||
           isoDateTime(datetimeStr, "T", Zone::Z) || isoDateTime(datetimeStr, "T", Zone::ZOrOffset);
}

bool isValidDateFormat(std::string_view dateStr) {
    Cursor c(dateStr);
    return isoDate(c) && c.atEnd();
}

Result<std::int16_t> parseExamUrgentValue(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return std::int16_t{0};
        // The JSON library keeps signed, unsigned and floating-point numbers as separate types, so
        // each needs its own case to be accepted.
        case nlohmann::json::value_t::number_integer: return zeroOrOne(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return zeroOrOne(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return zeroOrOne(value.get<double>());
        case nlohmann::json::value_t::string: {
            const std::string_view trimmed = text::trimSpace(value.get_ref<const std::string&>());
            if (trimmed.empty()) return std::int16_t{0};
            // Text is stricter than a number: "1.0" is refused as not a number, although the JSON
            // number 1.0 is accepted. "+1" and "01" both give 1.
            const auto parsed = parseInt16(trimmed);
            if (!parsed) return fail(std::string(kExamUrgentNotNumber));
            return zeroOrOne(*parsed);
        }
        // Booleans, arrays and objects end here, so true is not taken for 1.
        default: return fail(std::string(kExamUrgentNotNumber));
    }
}

}  // namespace tavrin::gateway
