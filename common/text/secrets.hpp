#pragma once

// Keeping configured secrets (passwords, keys, the user information of URLs)
// out of every text the services write. Secrets are masked where a text is
// made; the log sink of both programs masks every line once more with the set
// of configured secrets, as a safety net.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::text {

// The one fixed text that stands for a secret. It never depends on the secret.
inline constexpr std::string_view kSecretMask = "****";

// Every "scheme://userinfo@" found in `text` (a URL, or an error text quoting
// one) with the user information replaced by the mask:
// "https://****@host/path". The user information of a URL found in running
// text ends at the last "@" before the first "/", "?", "#" or white space
// after "://".
std::string maskURLCredentials(std::string_view text);

// `url`, which is one URL and nothing else, with its user information masked:
// everything between "://" and the last "@" before the first "/", "?" or "#"
// that follows it, white space and quotes included.
std::string maskURLUserInfo(std::string_view url);

// The user information of `url` ("user:password") and its password, as
// written: what a set of secrets is given for a configured URL. Empty when the
// URL has no password (a user name alone is not masked in every text; it is
// in URLs, by maskURLCredentials). Both the strict reading (up to the first
// "/", "?" or "#") and a lenient one (up to the last "@" of the text, for a
// password holding such characters unencoded) are given when they differ.
std::vector<std::string> urlCredentials(std::string_view url);

// Headers whose values are credentials: "x-key", "x-api-key", "apikey",
// "authorization", "proxy-authorization", "cookie" and "set-cookie", in any
// letter case. Their values are masked in logged header collections, and a
// redirect to another origin does not carry them.
bool isSecretHeader(std::string_view name);

// A set of secrets to mask in texts. Each secret is looked for as written,
// percent-decoded, percent-encoded (upper- and lower-case hexadecimal digits)
// and escaped as inside a JSON string, so that it is found in a URL and in a
// JSON line as well. The result of mask() never holds any of these forms,
// even where masking would join a mask to the text around it into a new
// occurrence; the mask is kSecretMask unless a secret is part of it (a secret
// of asterisks), in which case a fixed text that holds no secret stands in.
class SecretSet {
public:
    SecretSet() = default;
    // A set that ignores secrets shorter than `shortest` bytes (by default
    // only empty text).
    explicit SecretSet(std::size_t shortest) : shortest_(shortest == 0 ? 1 : shortest) {}

    // Adds `secret`, unless it is shorter than the set's shortest.
    void add(std::string_view secret);

    bool empty() const { return forms_.empty(); }

    // Whether any form of any secret occurs in `text`.
    bool foundIn(std::string_view text) const;

    // `text` with every occurrence of every form of every secret replaced by
    // the mask; overlapping and adjacent occurrences become one mask.
    std::string mask(std::string_view text) const;

    // The mask this set writes.
    std::string_view maskText() const { return mask_; }

private:
    void chooseMask();

    std::vector<std::string> forms_;   // each form once, longest first
    std::vector<std::string> probes_;  // the forms that hold no other form: enough to tell whether any is there
    std::string_view mask_ = kSecretMask;
    std::size_t shortest_ = 1;
};

}  // namespace tavrin::text
