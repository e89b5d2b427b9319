#pragma once

// What the harnesses share: a broken property stops the run as a crash does
// (so libFuzzer keeps the input), the input as text, and a log sink that keeps
// the lines of one input for the harness to check.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"

namespace tavrin::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Printable form of arbitrary bytes for a report: \xNN for anything outside
// printable ASCII, cut after `limit` bytes.
inline std::string printable(std::string_view bytes, std::size_t limit = 400) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

// Stops the run when `holds` is false, naming the property and what broke it.
inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
    if (holds) return;
    std::fprintf(stderr, "\nproperty broken: %.*s\n", static_cast<int>(property.size()), property.data());
    if (!detail.empty()) {
        const std::string shown = printable(detail, 2000);
        std::fprintf(stderr, "  %s\n", shown.c_str());
    }
    std::fflush(stderr);
    std::abort();
}

inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Keeps every line logged while one input runs.
class LineCapture : public log::Sink {
public:
    void write(std::string_view line) override { lines_.emplace_back(line); }
    void clear() { lines_.clear(); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// Every captured line is one JSON object of valid UTF-8 ending in a line feed,
// with the members every line has.
inline void requireJSONLines(const LineCapture& capture) {
    for (const std::string& line : capture.lines()) {
        require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "a log line is one line",
                line);
        nlohmann::json parsed;
        try {
            parsed = nlohmann::json::parse(std::string_view(line).substr(0, line.size() - 1));
        } catch (const std::exception& e) {
            require(false, "a log line is valid JSON", std::string(e.what()) + " in " + line);
        }
        require(parsed.is_object() && parsed.contains("time") && parsed.contains("level") && parsed.contains("msg"),
                "a log line carries time, level and msg", line);
    }
}

// Whether any captured line contains `text`.
// Whether any text a line carries (its members' names and values, decoded)
// holds `text`. The decoded form is what a reader of the log sees; the raw
// line would also find `text` spelled across an escape ("\u001a" + "non…"
// reads "anon…") where no such text was logged.
inline bool holdsText(const nlohmann::json& value, std::string_view text) {
    if (value.is_string()) return contains(value.get_ref<const std::string&>(), text);
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (contains(name, text) || holdsText(member, text)) return true;
        }
    }
    if (value.is_array()) {
        for (const auto& item : value) {
            if (holdsText(item, text)) return true;
        }
    }
    return false;
}

inline bool logged(const LineCapture& capture, std::string_view text) {
    for (const std::string& line : capture.lines()) {
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_discarded() ? contains(line, text) : holdsText(parsed, text)) return true;
    }
    return false;
}

}  // namespace tavrin::fuzz
