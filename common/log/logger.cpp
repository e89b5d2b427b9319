#include "common/log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/text/unicode.hpp"

namespace tavrin::log {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

namespace {

class StdoutSink final : public Sink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mu_);
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a lost log line never stops the program
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    std::mutex mu_;
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::shared_ptr<Sink> stdoutSink() {
    static const std::shared_ptr<Sink> sink = std::make_shared<StdoutSink>();
    return sink;
}

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++pos;
            continue;
        }
        const text::Rune r = text::decodeRune(s, pos);
        if (r.value == text::kInvalidRune && r.size == 1) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        } else {
            out.append(s.substr(pos, r.size));
        }
        pos += r.size;
    }
    out += '"';
}

void appendJson(std::string& out, const nlohmann::json& value) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendFloat(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "\"NaN\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

void Logger::emit(Level level, std::string_view msg, std::string_view callAttrs) const {
    std::string line;
    line.reserve(64 + msg.size() + bound_.size() + callAttrs.size());
    line += "{\"time\":";
    appendJsonString(line, formatRFC3339Nano(ZonedTime::nowLocal()));
    line += ",\"level\":\"";
    line += levelName(level);
    line += "\",\"msg\":";
    appendJsonString(line, msg);
    line += bound_;
    line += callAttrs;
    line += "}\n";
    sink_->write(line);
}

Level parseLogLevel(std::string_view setting, LevelSetting how) {
    if (how == LevelSetting::TrimAndLowerCase) setting = text::trimSpace(setting);
    const std::string word = text::toLowerAscii(setting);
    if (word == "debug") return Level::Debug;
    if (word == "warn" || word == "warning") return Level::Warn;
    if (word == "err" || word == "error") return Level::Error;
    return Level::Info;
}

Logger getLogger(LevelSetting how) {
    const char* setting = std::getenv("LOG_LEVEL");
    return Logger(stdoutSink(), parseLogLevel(setting ? setting : "", how));
}

}  // namespace tavrin::log
