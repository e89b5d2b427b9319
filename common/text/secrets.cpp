#include "common/text/secrets.hpp"

#include <string.h>

#include <algorithm>
#include <array>

#include "common/log/logger.hpp"
#include "common/text/ascii.hpp"
#include "common/text/percent_encoding.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::text {

namespace {

bool isSchemeChar(char c) { return isASCIIAlpha(c) || isASCIIDigit(c) || c == '+' || c == '-' || c == '.'; }
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool endsAuthority(char c) { return c == '/' || c == '?' || c == '#'; }

// The text as the log lines write it inside a JSON string (the logger's own
// escaping, without the quotes around it).
std::string jsonEscaped(std::string_view s) {
    std::string out;
    log::appendJSONString(out, s);
    return out.substr(1, out.size() - 2);
}

std::size_t findIn(std::string_view text, std::string_view form, std::size_t from) {
    if (from >= text.size() || text.size() - from < form.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + from, text.size() - from, form.data(), form.size());
    return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - text.data();
}

// The user information of the URL that starts at `start` (just after
// "://"), ending at the last "@" before the first byte that `ends` the
// authority; npos when there is none.
template <class Ends>
std::size_t userInfoEnd(std::string_view text, std::size_t start, Ends ends) {
    std::size_t end = start;
    while (end < text.size() && !ends(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? at : start + at;
}

}  // namespace

std::string maskURLCredentials(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos) break;
        pos = sep + 3;
        // A scheme: a letter, then letters, digits, "+", "-" or ".".
        std::size_t schemeStart = sep;
        while (schemeStart > 0 && isSchemeChar(text[schemeStart - 1])) --schemeStart;
        while (schemeStart < sep && !isASCIIAlpha(text[schemeStart])) ++schemeStart;
        if (schemeStart == sep) continue;
        const std::size_t at = userInfoEnd(text, pos, [](char c) { return endsAuthority(c) || isASCIISpace(c); });
        if (at == std::string_view::npos || at == pos) continue;
        out.append(text.substr(copied, pos - copied));
        out += kSecretMask;
        copied = at;
        pos = at + 1;
    }
    out.append(text.substr(copied));
    return out;
}

std::string maskURLUserInfo(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    const std::size_t start = sep + 3;
    const std::size_t at = userInfoEnd(url, start, endsAuthority);
    if (at == std::string_view::npos || at == start) return std::string(url);
    std::string out(url.substr(0, start));
    out += kSecretMask;
    out.append(url.substr(at));
    return out;
}

std::vector<std::string> urlCredentials(std::string_view url) {
    std::vector<std::string> out;
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return out;
    const std::size_t start = sep + 3;
    const auto addUserInfo = [&](std::size_t at) {
        if (at == std::string_view::npos || at <= start) return;
        const std::string_view userInfo = url.substr(start, at - start);
        const std::size_t colon = userInfo.find(':');
        if (colon == std::string_view::npos || colon + 1 == userInfo.size()) return;
        for (const std::string_view part : {userInfo, userInfo.substr(colon + 1)}) {
            if (std::find(out.begin(), out.end(), part) == out.end()) out.emplace_back(part);
        }
    };
    addUserInfo(userInfoEnd(url, start, endsAuthority));
    addUserInfo(url.rfind('@'));
    return out;
}

bool isSecretHeader(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kNames = {
        "x-key", "x-api-key", "apikey", "authorization", "proxy-authorization", "cookie", "set-cookie",
    };
    return std::any_of(kNames.begin(), kNames.end(),
                       [name](std::string_view secret) { return equalsIgnoreCaseASCII(name, secret); });
}

void SecretSet::add(std::string_view secret) {
    if (secret.size() < shortest_) return;
    const std::string decoded = percentDecode(secret, false);
    const std::string forms[] = {
        std::string(secret),
        decoded,
        percentEncode(secret, kUpperHexDigits),
        percentEncode(secret, kLowerHexDigits),
        jsonEscaped(secret),
        jsonEscaped(decoded),
    };
    for (const std::string& form : forms) {
        if (!form.empty() && std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(form);
    }
    std::stable_sort(forms_.begin(), forms_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A form that holds another ("user:password" holds "password") is found
    // whenever that one is: foundIn, which every log line goes through, skips it.
    probes_.clear();
    for (const std::string& form : forms_) {
        const bool holdsAnother = std::any_of(forms_.begin(), forms_.end(), [&form](const std::string& other) {
            return other.size() < form.size() && form.find(other) != std::string::npos;
        });
        if (!holdsAnother) probes_.push_back(form);
    }
    chooseMask();
}

// The mask must not itself hold a secret, or masking would never end: the
// usual one unless a secret is part of it, else the first fixed text that
// holds none (the empty text always qualifies).
void SecretSet::chooseMask() {
    static constexpr std::array<std::string_view, 5> kCandidates = {kSecretMask, "[masked]", "<masked>", "#", ""};
    for (const std::string_view candidate : kCandidates) {
        const bool holdsSecret = std::any_of(forms_.begin(), forms_.end(), [candidate](const std::string& form) {
            return candidate.find(form) != std::string_view::npos;
        });
        if (!holdsSecret) {
            mask_ = candidate;
            return;
        }
    }
}

bool SecretSet::foundIn(std::string_view text) const {
    for (const std::string& form : probes_) {
        if (findIn(text, form, 0) != std::string_view::npos) return true;
    }
    return false;
}

// Rounds of masking until no form is left. A mask next to the text around it
// may make a new occurrence (the secret "a*" in "aa*" leaves "a****"); the next
// round masks that too, swallowing the mask it touches. Every occurrence holds
// at least one byte that is not part of a mask (the mask holds no secret, and
// two masks never touch), so each round leaves fewer such bytes and the rounds
// end.
std::string SecretSet::mask(std::string_view text) const {
    std::string current(text);
    if (forms_.empty()) return current;
    std::vector<char> isMask(current.size(), 0);  // bytes of a mask written in an earlier round
    while (true) {
        std::vector<char> gone(current.size(), 0);
        const auto drop = [&gone](std::size_t first, std::size_t last) {
            std::fill(gone.begin() + static_cast<std::ptrdiff_t>(first),
                      gone.begin() + static_cast<std::ptrdiff_t>(last), 1);
        };
        bool found = false;
        for (const std::string& form : forms_) {
            for (std::size_t at = findIn(current, form, 0); at != std::string_view::npos;
                 at = findIn(current, form, at + 1)) {
                drop(at, at + form.size());
                found = true;
            }
        }
        if (!found) return current;
        // An earlier mask that a new occurrence overlaps or touches merges
        // with it into one.
        for (std::size_t first = 0; first < current.size();) {
            if (!isMask[first]) {
                ++first;
                continue;
            }
            std::size_t last = first;
            while (last < current.size() && isMask[last]) ++last;
            const auto from = gone.begin() + static_cast<std::ptrdiff_t>(first > 0 ? first - 1 : first);
            const auto to = gone.begin() + static_cast<std::ptrdiff_t>(last < current.size() ? last + 1 : last);
            if (std::find(from, to, 1) != to) drop(first, last);
            first = last;
        }
        std::string next;
        std::vector<char> nextIsMask;
        next.reserve(current.size());
        nextIsMask.reserve(current.size());
        for (std::size_t i = 0; i < current.size();) {
            if (!gone[i]) {
                next += current[i];
                nextIsMask.push_back(isMask[i]);
                ++i;
                continue;
            }
            while (i < current.size() && gone[i]) ++i;
            next += mask_;
            nextIsMask.insert(nextIsMask.end(), mask_.size(), 1);
        }
        current = std::move(next);
        isMask = std::move(nextIsMask);
    }
}

}  // namespace tavrin::text
