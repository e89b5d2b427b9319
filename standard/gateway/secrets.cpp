/*
 * Masks credentials in text bound for the log. maskAPIKey first masks user information in URLs,
 * then copies the rest character by character, replacing the value after each "apikey=" that
 * begins a parameter.
 */
#include "standard/gateway/secrets.hpp"

#include "common/text/unicode.hpp"

namespace tavrin::gateway {

namespace {

constexpr std::string_view kParam = "apikey=";

bool endsValue(char c) {
    switch (c) {
        case '&':
        case '#':
        case '"':
        case '\'':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '<':
        case '>': return true;
        default: return false;
    }
}

}  // namespace

std::string maskAPIKey(std::string_view original, std::string_view knownKey) {
    const std::string withoutUserInfo = text::maskURLCredentials(original);
    const std::string_view text = withoutUserInfo;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::string_view rest = text.substr(pos);
        // The name must begin the text or follow "?" or "&", so "myapikey=" is left as it is.
        const bool atParam = rest.size() >= kParam.size() &&
                             text::equalsIgnoreCaseASCII(rest.substr(0, kParam.size()), kParam) &&
                             (pos == 0 || text[pos - 1] == '?' || text[pos - 1] == '&');
        if (!atParam) {
            out += text[pos++];
            continue;
        }
        out.append(rest.substr(0, kParam.size()));
        pos += kParam.size();
        std::size_t valueEnd = pos;
        // The known key is tried first because it may itself contain a delimiter. An empty key is
        // skipped, since it would match at once and end the value before it began.
        if (!knownKey.empty() && text.substr(pos, knownKey.size()) == knownKey) {
            valueEnd = pos + knownKey.size();
        } else {
            while (valueEnd < text.size() && !endsValue(text[valueEnd])) ++valueEnd;
        }
        // An empty value stays empty and gets no mask.
        if (valueEnd > pos) out += kSecretMask;
        pos = valueEnd;
    }
    return out;
}

std::string_view maskHeaderValue(std::string_view name, std::string_view value) {
    return text::isSecretHeader(name) ? kSecretMask : value;
}

}  // namespace tavrin::gateway
