/*
 * Collects log output in one string that the logger's sink appends to and the readers split into
 * lines or parse. A mutex in the sink guards that string, so logging and reading may happen on
 * different threads.
 */
#include "tests/support/log_capture.hpp"

#include "tests/support/process.hpp"

namespace tavrin::testing {

struct LogCapture::Sink final : log::Sink {
    void write(std::string_view line) override {
        std::lock_guard lock(mu);
        text.append(line);
    }
    mutable std::mutex mu;
    std::string text;
};

LogCapture::LogCapture(log::Level minimum) : sink_(std::make_shared<Sink>()), logger_(sink_, minimum) {}

std::vector<std::string> LogCapture::rawLines() const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < sink_->text.size()) {
        const auto end = sink_->text.find('\n', start);
        // Without a final line break, end is npos and the count reaches to the end: "a\nb" gives
        // "a" and "b".
        out.push_back(sink_->text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::vector<nlohmann::ordered_json> LogCapture::lines() const {
    std::string text;
    {
        std::lock_guard lock(sink_->mu);
        // Copied under the lock and parsed after it, so that parsing does not hold up threads that
        // log.
        text = sink_->text;
    }
    return parseLogLines(text);
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.value("msg", ""));
    return out;
}

}  // namespace tavrin::testing
