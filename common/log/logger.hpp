#pragma once

// The services' structured logger: one JSON object per line, members in the
// order "time", "level", "msg", bound attributes, call attributes.
//
//   logger.info("ℹ️ starting health server", "port", port);
//   auto child = logger.with("customer", name);
//
// Attributes are given as alternating keys and values. Values are written by
// kind: text, integers, floats, booleans, durations (integer nanoseconds),
// points in time (RFC 3339), errors (their text), optionals (null when empty),
// JSON already encoded (EncodedJSON, as it stands), anything nlohmann::json
// can encode (its JSON form). Invalid UTF-8 anywhere is replaced, never thrown.

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/document.hpp"
#include "common/time/zoned_time.hpp"

namespace tavrin::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view levelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

// Where finished lines go. `write` receives one whole line, line feed included,
// and must write it without interleaving it with other lines.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view line) = 0;
    // `text` as this sink would let it through: a sink that masks secrets in
    // its lines masks them here alike.
    virtual std::string mask(std::string_view text) const { return std::string(text); }
};

// Writes to the descriptor `fd` (which stays open for the sink's lifetime and
// is not closed by it), one whole line per call. When `fd` is a regular file
// the kernel keeps concurrent writes apart; otherwise (a pipe, a terminal, a
// socket) a lock does, so long lines never interleave. Write errors are
// ignored.
std::shared_ptr<Sink> descriptorSink(int fd);

// The descriptor sink of standard output, made once.
std::shared_ptr<Sink> stdoutSink();

// On an event-loop thread, while one lives there: the lines the thread writes
// to a descriptor sink are gathered, and written together (in order, each
// whole, one write call) when flushGatheredLines() runs on the thread, when
// they pass 64 KiB, or when the gathering ends. `arrangeFlush` is called when
// the first line of a new gathering arrives; it must arrange for
// flushGatheredLines() to run on this thread soon, for instance by posting it
// to the loop, where it runs after the events already waiting. So the several
// lines each event logs leave in one write, and none waits on I/O. Other
// sinks are not affected.
class LineGathering {
public:
    explicit LineGathering(std::function<void()> arrangeFlush);
    ~LineGathering();
    LineGathering(const LineGathering&) = delete;
    LineGathering& operator=(const LineGathering&) = delete;
};

void flushGatheredLines();

// Whether this thread holds gathered lines that are not written yet (a flush
// is then arranged and still to come).
bool gatheredLinesWaiting();

// JSON encoding helpers shared with the attribute writer.
void appendJSONString(std::string& out, std::string_view s);
void appendJSON(std::string& out, const nlohmann::json& value);
// Shortest form that reads back to the same double ("2", "0.1", "1e+21");
// NaN and infinities, which JSON cannot carry, are written as strings.
void appendFloat(std::string& out, double v);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Decimal digits straight into `out`. The unary plus promotes the small types
// (char, short, char32_t) exactly as std::to_string's overloads would.
template <class I>
void appendInteger(std::string& out, I v) {
    char buf[std::numeric_limits<decltype(+v)>::digits10 + 3];
    const auto end = std::to_chars(buf, buf + sizeof buf, +v).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

template <class T>
void appendValue(std::string& out, const T& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
        out += "null";
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        if constexpr (std::is_pointer_v<D>) {
            if (v == nullptr) {
                out += "null";
                return;
            }
        }
        appendJSONString(out, std::string_view(v));
    } else if constexpr (std::is_same_v<D, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<D>) {
        appendInteger(out, v);
    } else if constexpr (std::is_floating_point_v<D>) {
        appendFloat(out, static_cast<double>(v));
    } else if constexpr (IsDuration<D>::value) {
        appendInteger(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
    } else if constexpr (std::is_same_v<D, ZonedTime>) {
        out += '"';  // the time's text needs no escaping
        appendRFC3339Nano(out, v);
        out += '"';
    } else if constexpr (std::is_same_v<D, Error>) {
        appendJSONString(out, v.message());
    } else if constexpr (IsOptional<D>::value) {
        if (v) {
            appendValue(out, *v);
        } else {
            out += "null";
        }
    } else if constexpr (std::is_same_v<D, nlohmann::json>) {
        appendJSON(out, v);
    } else if constexpr (std::is_same_v<D, EncodedJSON>) {
        out += v.text;
    } else {
        appendJSON(out, nlohmann::json(v));
    }
}

template <class K, class V, class... Rest>
void appendAttrs(std::string& out, const K& key, const V& value, const Rest&... rest) {
    out += ',';
    appendJSONString(out, std::string_view(key));
    out += ':';
    appendValue(out, value);
    if constexpr (sizeof...(Rest) > 0) appendAttrs(out, rest...);
}

// The string a line is built in: this thread's buffer, kept from line to line
// so that a line costs no allocation once the buffer has grown, or a string of
// its own when the thread is already building a line (a value's conversion or
// a sink that logs).
class LineBuffer {
public:
    LineBuffer();
    ~LineBuffer();
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    std::string& text() { return *text_; }

private:
    std::string* text_;
    std::string own_;
};

}  // namespace detail

class Logger {
public:
    // A logger that drops everything (useful as a default member value).
    Logger() = default;
    Logger(std::shared_ptr<Sink> sink, Level minimum) : sink_(std::move(sink)), minimum_(minimum) {}

    bool enabled(Level level) const { return sink_ != nullptr && level >= minimum_; }
    Level minimum() const { return minimum_; }
    // `text` with the secrets masked as this logger's lines mask them: for a
    // text stored elsewhere than in a line.
    std::string mask(std::string_view text) const { return sink_ ? sink_->mask(text) : std::string(text); }

    template <class... A>
    void debug(std::string_view msg, const A&... kv) const {
        log(Level::Debug, msg, kv...);
    }
    template <class... A>
    void info(std::string_view msg, const A&... kv) const {
        log(Level::Info, msg, kv...);
    }
    template <class... A>
    void warn(std::string_view msg, const A&... kv) const {
        log(Level::Warn, msg, kv...);
    }
    template <class... A>
    void error(std::string_view msg, const A&... kv) const {
        log(Level::Error, msg, kv...);
    }

    template <class... A>
    void log(Level level, std::string_view msg, const A&... kv) const {
        static_assert(sizeof...(A) % 2 == 0, "attributes are key/value pairs");
        if (!enabled(level)) return;
        detail::LineBuffer buffer;
        std::string& line = buffer.text();
        openLine(line, level, msg);
        if constexpr (sizeof...(A) > 0) detail::appendAttrs(line, kv...);
        closeLine(line);
    }

    // A child logger that adds these attributes, in this order, to every line,
    // after the attributes this logger already binds.
    template <class... A>
    Logger with(const A&... kv) const {
        static_assert(sizeof...(A) % 2 == 0, "attributes are key/value pairs");
        Logger child = *this;
        if constexpr (sizeof...(A) > 0) detail::appendAttrs(child.bound_, kv...);
        return child;
    }

private:
    // Appends the members before the call's attributes: time, level, message
    // and the bound attributes.
    void openLine(std::string& line, Level level, std::string_view msg) const;
    // Ends the object and the line and hands it to the sink in one write.
    void closeLine(std::string& line) const;

    std::shared_ptr<Sink> sink_;
    Level minimum_ = Level::Info;
    std::string bound_;  // pre-rendered ',"key":value' members
};

// How LOG_LEVEL is read: `tavrinmiddle` only lower-cases it; the sync service
// trims white space first.
enum class LevelSetting { LowerCaseOnly, TrimAndLowerCase };

// The minimum level for a LOG_LEVEL text; anything unknown means info.
Level parseLogLevel(std::string_view setting, LevelSetting how);

// The program's logger: JSON lines on standard output at the level LOG_LEVEL
// names at this moment.
Logger getLogger(LevelSetting how);

}  // namespace tavrin::log
