#include "common/json/document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrin {

namespace {

// The parser itself is iterative, but copying, writing and walking a document
// recurse once per level, so a request body of a few MiB of "[[[[" could
// exhaust the stack. Counting brackets outside strings first keeps every
// later step within a known depth.
bool nestingWithinLimit(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > kMaxJSONDepth) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

// A float without a fraction that an integer type can hold becomes that
// integer, so it is written back without ".0" or an exponent.
void normaliseNumbers(nlohmann::json& value) {
    if (value.is_structured()) {
        for (auto& child : value) normaliseNumbers(child);
        return;
    }
    if (!value.is_number_float()) return;
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return;
    // 2^63 and 2^64 are exact doubles; the ranges are half-open.
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (d >= -kTwo63 && d < kTwo63) {
        value = static_cast<std::int64_t>(d);
    } else if (d >= kTwo63 && d < kTwo64) {
        value = static_cast<std::uint64_t>(d);
    }
}

}  // namespace

Result<nlohmann::json> parseJSONDocument(std::string_view text) {
    // The parser would skip a byte-order mark silently; it is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid character: byte-order mark before the JSON value");
    if (!nestingWithinLimit(text)) {
        return fail("JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels");
    }
    nlohmann::json document;
    try {
        // A duplicate member overwrites the earlier one.
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    normaliseNumbers(document);
    return document;
}

std::string encodeJSON(const nlohmann::json& document) {
    std::string out;
    appendEncodedJSON(out, document);
    return out;
}

namespace {

// Bytes a JSON string holds as they are: printable ASCII other than the quote
// and the backslash.
bool isPlainText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// The JSON library's own encoder, for what only it writes: floats, text that
// needs escaping or replacing, binary values.
void appendByLibrary(std::string& out, const nlohmann::json& value) {
    nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                        nlohmann::json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
}

template <class Integer>
void appendDigits(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void appendEncodedJSON(std::string& out, const nlohmann::json& value) {
    // What dump() writes, byte for byte. The library's encoder makes a writer
    // of its own per call (two allocations and a 512-byte indent), so the
    // common kinds are written here and only the rest goes to it.
    using Kind = nlohmann::json::value_t;
    switch (value.type()) {
        case Kind::null: out += "null"; return;
        case Kind::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Kind::number_integer: appendDigits(out, value.get<std::int64_t>()); return;
        case Kind::number_unsigned: appendDigits(out, value.get<std::uint64_t>()); return;
        case Kind::string: appendEncodedJSONString(out, value.get_ref<const std::string&>()); return;
        case Kind::array: {
            out += '[';
            bool first = true;
            for (const nlohmann::json& element : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                appendEncodedJSON(out, element);
            }
            out += ']';
            return;
        }
        case Kind::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                appendEncodedJSONString(out, name);
                out += ':';
                appendEncodedJSON(out, member);
            }
            out += '}';
            return;
        }
        default: appendByLibrary(out, value);
    }
}

void appendEncodedJSONString(std::string& out, std::string_view text) {
    if (!isPlainText(text)) return appendByLibrary(out, nlohmann::json(text));
    out += '"';
    out += text;
    out += '"';
}

std::string encodeNamedLists(std::vector<NamedText> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const NamedText& a, const NamedText& b) { return a.name < b.name; });
    std::string out = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const bool first = i == 0 || pairs[i - 1].name != pairs[i].name;
        if (first) {
            if (i > 0) out += "],";
            appendEncodedJSONString(out, pairs[i].name);
            out += ":[";
        } else {
            out += ',';
        }
        appendEncodedJSONString(out, pairs[i].value);
    }
    out += pairs.empty() ? "}" : "]}";
    return out;
}

}  // namespace tavrin
