/*
 * Puts a filter in front of another sink that masks secrets in finished JSON log lines. A line in
 * which no secret is found goes on unchanged; otherwise it is rebuilt token by token, so that
 * strings stay quoted and escaped and a masked number or literal becomes a string. A last pass
 * over the rebuilt line catches what the token steps left.
 */
#include "common/log/masking_sink.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin::log {

namespace {

// Bytes of a JSON number or of true, false and null.
bool isBareTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

class MaskingSink final : public Sink {
public:
    MaskingSink(std::shared_ptr<Sink> inner, text::SecretSet secrets)
        : inner_(std::move(inner)), secrets_(std::move(secrets)) {}

    void write(std::string_view line) override {
        if (!secrets_.foundIn(line)) {
            inner_->write(line);
            return;
        }
        inner_->write(maskJSONLine(line, secrets_));
    }

    // The inner sink masks first, so stacked masking sinks each apply their own set.
    std::string mask(std::string_view text) const override { return secrets_.mask(inner_->mask(text)); }

private:
    const std::shared_ptr<Sink> inner_;
    const text::SecretSet secrets_;
};

}  // namespace

std::shared_ptr<Sink> maskingSink(std::shared_ptr<Sink> inner, text::SecretSet secrets) {
    // With nothing to mask the inner sink itself is returned, which spares each line the search.
    if (secrets.empty()) return inner;
    return std::make_shared<MaskingSink>(std::move(inner), std::move(secrets));
}

std::string maskJSONLine(std::string_view line, const text::SecretSet& secrets) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            // A backslash skips the byte after it, so in "a\"b" the scan ends at the last quote. A
            // trailing backslash can carry `end` one past the size, hence the >= below.
            std::size_t end = i + 1;
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            if (end >= line.size()) {  // not a whole string: left to the last pass
                out.append(line.substr(i));
                break;
            }
            const std::string_view token = line.substr(i, end + 1 - i);
            i = end + 1;
            if (!secrets.foundIn(token)) {
                out.append(token);
                continue;
            }
            // Exceptions are off: a token that does not parse yields a discarded value, fails
            // is_string() and is masked as raw text.
            const auto value = nlohmann::json::parse(token, nullptr, false);
            if (!value.is_string()) {
                out += secrets.mask(token);
                continue;
            }
            appendJSONString(out, secrets.mask(value.get_ref<const std::string&>()));
        } else if (isBareTokenChar(c)) {
            std::size_t end = i;
            while (end < line.size() && isBareTokenChar(line[end])) ++end;
            const std::string_view token = line.substr(i, end - i);
            i = end;
            // The whole token is replaced, not just the matching part: with 234 a secret, 12345
            // becomes the quoted mask text.
            if (secrets.foundIn(token)) {
                out += '"';
                out += secrets.maskText();
                out += '"';
            } else {
                out.append(token);
            }
        } else {
            out += c;
            ++i;
        }
    }
    // A secret that spans a string's quotes or an escape sequence.
    if (secrets.foundIn(out)) return secrets.mask(out);
    return out;
}

}  // namespace tavrin::log
