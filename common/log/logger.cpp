#include "common/log/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

class DescriptorSink;

// The lines a thread gathers while a LineGathering lives on it.
struct PendingLines {
    bool gathering = false;
    bool flushArranged = false;
    std::function<void()> arrangeFlush;
    DescriptorSink* sink = nullptr;  // where the gathered lines go
    std::string text;
};
thread_local PendingLines pendingLines;
constexpr std::size_t kBatchLimit = 64 * 1024;

class DescriptorSink final : public Sink {
public:
    explicit DescriptorSink(int fd) : fd_(fd), regularFile_(isRegularFile(fd)) {}

    void write(std::string_view line) override {
        PendingLines& pending = pendingLines;
        if (pending.gathering) {
            if (pending.sink != this) flushPending();
            pending.sink = this;
            pending.text.append(line);
            if (pending.text.size() >= kBatchLimit) {
                flushPending();
            } else if (!pending.flushArranged) {
                pending.flushArranged = true;
                pending.arrangeFlush();
            }
            return;
        }
        writeWhole(line);
    }

    static void flushPending() {
        PendingLines& pending = pendingLines;
        if (pending.sink != nullptr && !pending.text.empty()) pending.sink->writeWhole(pending.text);
        pending.text.clear();
        if (pending.text.capacity() > kBatchLimit * 2) pending.text.shrink_to_fit();
        pending.sink = nullptr;
        pending.flushArranged = false;
    }

private:
    void writeWhole(std::string_view line) {
        // Writes to a regular file are serialised by the kernel (each one
        // lands whole at its own position), so threads need not wait for
        // each other there; only a short write, which a full disk can cause,
        // may have its rest land after another thread's line. A pipe keeps
        // only writes up to PIPE_BUF whole, and a terminal or socket none, so
        // those take the lock.
        if (regularFile_) {
            writeAll(line);
            return;
        }
        std::lock_guard lock(mu_);
        writeAll(line);
    }

private:
    static bool isRegularFile(int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }

    void writeAll(std::string_view line) const {
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a lost log line never stops the program
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    const int fd_;
    const bool regularFile_;  // looked at once: the descriptor stays what it was
    std::mutex mu_;
};

constexpr char kHex[] = "0123456789abcdef";

// A thread's line buffer. It starts at a size that holds a typical line and
// keeps what it grows to, unless one unusually long line made it large.
constexpr std::size_t kLineBufferStart = 1024;
constexpr std::size_t kLineBufferKeep = 64 * 1024;

// Whether this thread's buffer may be taken. A plain value, so it stays
// readable while the thread ends, after the buffer itself is destroyed (a
// destructor that logs then builds its line in a string of its own).
enum class BufferState : unsigned char { Free, Busy, Gone };
thread_local BufferState lineBufferState = BufferState::Free;

struct ThreadLineBuffer {
    ~ThreadLineBuffer() { lineBufferState = BufferState::Gone; }
    std::string text;
};
thread_local ThreadLineBuffer threadLineBuffer;

// Bytes that go into a JSON string as they are: printable ASCII other than
// the quote and the backslash.
bool isPlainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Whether all eight bytes of `w` are plain, tested at once: no byte has its
// top bit set, is below 0x20, or equals '"' or '\\'. The classic word tests
// (x - 0x01… & ~x & 0x80… for "has a zero byte", x - 0x20… & ~x & 0x80… for
// "has a byte below 0x20") may mark the wrong byte but answer exactly for the
// word as a whole, which is all that is asked here.
bool isPlainBlock(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t special =
        (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
    return special == 0;
}

}  // namespace

std::shared_ptr<Sink> descriptorSink(int fd) { return std::make_shared<DescriptorSink>(fd); }

LineGathering::LineGathering(std::function<void()> arrangeFlush) {
    DescriptorSink::flushPending();
    pendingLines.arrangeFlush = std::move(arrangeFlush);
    pendingLines.gathering = true;
}

LineGathering::~LineGathering() {
    DescriptorSink::flushPending();
    pendingLines.gathering = false;
    pendingLines.arrangeFlush = nullptr;
}

void flushGatheredLines() { DescriptorSink::flushPending(); }

bool gatheredLinesWaiting() { return pendingLines.gathering && !pendingLines.text.empty(); }

std::shared_ptr<Sink> stdoutSink() {
    static const std::shared_ptr<Sink> sink = descriptorSink(STDOUT_FILENO);
    return sink;
}

namespace detail {

LineBuffer::LineBuffer() {
    if (lineBufferState != BufferState::Free) {
        text_ = &own_;
        return;
    }
    lineBufferState = BufferState::Busy;
    text_ = &threadLineBuffer.text;
    text_->clear();
    if (text_->capacity() < kLineBufferStart) text_->reserve(kLineBufferStart);
}

LineBuffer::~LineBuffer() {
    if (text_ == &own_) return;
    if (text_->capacity() > kLineBufferKeep) std::string().swap(*text_);
    lineBufferState = BufferState::Free;
}

}  // namespace detail

void appendJSONString(std::string& out, std::string_view s) {
    out += '"';
    // Bytes that need no change are copied in runs; `copied` is where the
    // current run starts.
    std::size_t copied = 0;
    std::size_t pos = 0;
    const std::size_t size = s.size();
    while (pos < size) {
        for (std::uint64_t block; pos + sizeof block <= size; pos += sizeof block) {
            std::memcpy(&block, s.data() + pos, sizeof block);
            if (!isPlainBlock(block)) break;
        }
        while (pos < size && isPlainByte(static_cast<unsigned char>(s[pos]))) ++pos;
        if (pos == size) break;
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c >= 0x80) {
            const text::Rune r = text::decodeRune(s, pos);
            if (r.value != text::kInvalidRune || r.size != 1) {  // valid UTF-8 (U+FFFD itself included)
                pos += r.size;
                continue;
            }
        }
        out.append(s.data() + copied, pos - copied);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: {  // the other control characters
                    const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out.append(escaped, sizeof escaped);
                }
            }
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        }
        ++pos;
        copied = pos;
    }
    out.append(s.data() + copied, pos - copied);
    out += '"';
}

void appendJSON(std::string& out, const nlohmann::json& value) { appendEncodedJSON(out, value); }

void appendFloat(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "\"NaN\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

void Logger::openLine(std::string& line, Level level, std::string_view msg) const {
    line += "{\"time\":\"";  // the time's text needs no escaping
    appendRFC3339Nano(line, ZonedTime::nowLocal());
    line += "\",\"level\":\"";
    line += levelName(level);
    line += "\",\"msg\":";
    appendJSONString(line, msg);
    line += bound_;
}

void Logger::closeLine(std::string& line) const {
    line += "}\n";
    sink_->write(line);
}

Level parseLogLevel(std::string_view setting, LevelSetting how) {
    if (how == LevelSetting::TrimAndLowerCase) setting = text::trimSpace(setting);
    const std::string word = text::toLowerASCII(setting);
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
