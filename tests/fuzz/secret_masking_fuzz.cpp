// Masking of secrets in texts: the set of configured secrets that every log
// line passes through, the user information of URLs, and the "apikey"
// parameter of PostgREST addresses.
//
// The first byte picks the case; the rest is split at line feeds:
//   'S' secret, second secret, text:      SecretSet::mask
//   'U' before, scheme, user, password, host, after:
//       maskURLCredentials of before + scheme://user:password@host + after
//   'K' key, before, after:               maskAPIKey of before + apikey=key + after
//   anything else: the whole input as text through every function.
//
// Properties: no fault escapes; a masked text never holds a secret of the set
// (nor does the mask), and a text without one is left as it is; a URL's
// password never survives; a known key given as "apikey=<key>" never survives.
// For the last two, the secret must occur once in the text and hold no "*"
// (the mask's own character), so that finding it afterwards means it was not
// masked; and the key must not begin with a character that ends a query value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/secrets.hpp"
#include "standard/gateway/secrets.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tavrin;

// `input` cut at line feeds into `count` pieces; the last takes the rest.
// Fewer line feeds leave the last pieces empty.
std::vector<std::string_view> pieces(std::string_view input, std::size_t count) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        const auto lf = input.find('\n');
        if (lf == std::string_view::npos) break;
        out.push_back(input.substr(0, lf));
        input.remove_prefix(lf + 1);
    }
    out.push_back(input);
    out.resize(count);
    return out;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The characters RFC 3986 allows in user information (":" only when
// `colon`), in a host, and in a scheme.
bool isUserInfoChar(char c, bool colon) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c == ':') return colon;
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool allOf(std::string_view s, bool (*ok)(char)) {
    for (char c : s) {
        if (!ok(c)) return false;
    }
    return true;
}

void secretSetCase(std::string_view input) {
    const auto p = pieces(input, 3);
    text::SecretSet secrets;
    secrets.add(p[0]);
    secrets.add(p[1]);
    const std::string masked = secrets.mask(p[2]);
    for (std::string_view secret : {p[0], p[1]}) {
        if (secret.empty()) continue;
        fuzz::require(!fuzz::contains(masked, secret), "a masked text holds no secret", masked);
        fuzz::require(!fuzz::contains(secrets.maskText(), secret), "the mask holds no secret");
    }
    if (!secrets.foundIn(p[2])) fuzz::require(masked == p[2], "a text without a secret stays as it is", masked);
    fuzz::require(secrets.empty() == (p[0].empty() && p[1].empty()), "only empty secrets leave the set empty");
}

void urlCase(std::string_view input) {
    const auto p = pieces(input, 6);
    const std::string_view before = p[0], scheme = p[1], user = p[2], password = p[3], host = p[4], after = p[5];
    // A well-formed URL: a scheme, user information and host without
    // delimiters, ended by a path, query, fragment, white space or the text's
    // end.
    const bool schemeOk = !scheme.empty() && isLetter(scheme[0]) && allOf(scheme, [](char c) {
        return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    const bool userOk = allOf(user, [](char c) { return isUserInfoChar(c, false); });
    const bool passwordOk =
        !password.empty() && allOf(password, [](char c) { return isUserInfoChar(c, true) && c != '*'; });
    const bool hostOk = allOf(host, [](char c) { return isUserInfoChar(c, true) || c == '[' || c == ']'; });
    const bool afterOk = after.empty() || std::string_view("/?# \t\n\"").find(after[0]) != std::string_view::npos;
    const std::string text = std::string(before) + std::string(scheme) + "://" + std::string(user) + ":" +
                             std::string(password) + "@" + std::string(host) + std::string(after);
    const std::string masked = text::maskURLCredentials(text);
    if (schemeOk && userOk && passwordOk && hostOk && afterOk && !fuzz::contains(before, "://") &&
        occurrences(text, password) == 1) {
        fuzz::require(!fuzz::contains(masked, password), "a URL's password never survives",
                      "text: " + text + "\nmasked: " + masked);
        fuzz::require(!fuzz::contains(text::maskURLUserInfo(std::string(scheme) + "://" + std::string(user) + ":" +
                                                            std::string(password) + "@" + std::string(host)),
                                      password),
                      "a URL's password never survives", text);
    }
}

void apiKeyCase(std::string_view input) {
    const auto p = pieces(input, 3);
    const std::string_view key = p[0];
    std::string before(p[1]);
    if (!before.empty() && before.back() != '?' && before.back() != '&') before += '?';
    const std::string text = before + "apikey=" + std::string(key) + std::string(p[2]);
    const std::string masked = gateway::maskAPIKey(text, key);
    // A key that begins with a character ending a query value ("&", "#",
    // quotes, white space, "<", ">") reads as the end of an earlier "apikey"
    // value that runs into this one; real keys never do.
    const bool keyStartsAValue =
        !key.empty() && std::string_view("&#\"' \t\r\n<>").find(key[0]) == std::string_view::npos;
    if (keyStartsAValue && key.find('*') == std::string_view::npos && occurrences(text, key) == 1) {
        fuzz::require(!fuzz::contains(masked, key), "a known key never survives",
                      "text: " + text + "\nmasked: " + masked);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    if (input.empty()) return 0;
    const std::string_view rest = input.substr(1);
    switch (input[0]) {
        case 'S': secretSetCase(rest); break;
        case 'U': urlCase(rest); break;
        case 'K': apiKeyCase(rest); break;
        default: {
            (void)text::maskURLCredentials(input);
            (void)text::maskURLUserInfo(input);
            for (const std::string& credential : text::urlCredentials(input)) {
                fuzz::require(!credential.empty() && fuzz::contains(input, credential),
                              "a URL's credentials are taken from it as written", credential);
            }
            (void)gateway::maskAPIKey(input);
            (void)gateway::maskHeaderValue(input, input);
        }
    }
    return 0;
}
