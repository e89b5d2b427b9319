/*
 * Finds where a connection string may hold a password and uses that to mask the password in other
 * text, such as an error message. A URL and a keyword string are scanned separately, and each scan
 * may give several overlapping regions, because a malformed string can be read in more than one
 * way. The scans do not depend on libpq accepting the string; its own reading is added when it
 * parses. Masking first handles quoted fragments by their position in the connection string, then
 * whole secrets by their text.
 */
#include "common/db/conninfo_secrets.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <utility>

#include "common/text/unicode.hpp"

namespace tavrin::db {

namespace {

using Region = std::pair<std::size_t, std::size_t>;  // [first, last) of the connection string

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isKeywordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isPasswordKeyword(std::string_view word) { return word == "password" || word == "sslpassword"; }

bool isURL(std::string_view conninfo) {
    const std::string lower = text::toLowerASCII(conninfo.substr(0, 13));
    return lower.starts_with("postgresql://") || lower.starts_with("postgres://");
}

// Different readings often agree, so an equal region is added once; empty ones are dropped.
void addRegion(std::vector<Region>& regions, std::size_t first, std::size_t last) {
    if (first < last && std::find(regions.begin(), regions.end(), Region{first, last}) == regions.end()) {
        regions.emplace_back(first, last);
    }
}

// The password of the user information that ends at `at`, if any.
void addUserInfoPassword(std::vector<Region>& regions, std::string_view conninfo, std::size_t start, std::size_t at) {
    if (at == std::string_view::npos || at <= start) return;
    // The first colon ends the user name, so later ones belong to the password: "u:p:q@" gives
    // "p:q".
    const std::size_t colon = conninfo.substr(start, at - start).find(':');
    if (colon != std::string_view::npos) addRegion(regions, start + colon + 1, at);
}

std::vector<Region> urlRegions(std::string_view conninfo) {
    std::vector<Region> regions;
    const std::size_t start = conninfo.find("://") + 3;
    // libpq's own reading: the user information ends at the first "@" unless
    // a "/" comes first.
    const std::size_t stop = conninfo.find_first_of("@/", start);
    if (stop != std::string_view::npos && conninfo[stop] == '@') addUserInfoPassword(regions, conninfo, start, stop);
    // The strict reading (up to the path) and a lenient one (up to the last
    // "@"), for a password with unencoded delimiters.
    const std::size_t authorityEnd = std::min(conninfo.find_first_of("/?#", start), conninfo.size());
    const std::size_t strictAt = conninfo.substr(0, authorityEnd).rfind('@');
    if (strictAt != std::string_view::npos && strictAt >= start) {
        addUserInfoPassword(regions, conninfo, start, strictAt);
    }
    addUserInfoPassword(regions, conninfo, start, conninfo.rfind('@'));
    // password=… parameters.
    for (std::size_t at = conninfo.find('?'); at != std::string_view::npos; at = conninfo.find_first_of("?&", at + 1)) {
        const std::size_t nameStart = at + 1;
        const std::size_t equals = conninfo.find('=', nameStart);
        if (equals == std::string_view::npos) break;
        const std::size_t next = conninfo.find('&', nameStart);
        // The "=" found belongs to a later parameter, as in "?flag&password=x", so this one has no
        // value and the loop moves on to the "&".
        if (next != std::string_view::npos && next < equals) continue;
        if (!isPasswordKeyword(conninfo.substr(nameStart, equals - nameStart))) continue;
        addRegion(regions, equals + 1, std::min(next, conninfo.size()));
    }
    return regions;
}

// Where the next "keyword =" begins at or after `from` (the position of its
// keyword), or the end of the text.
std::size_t nextKeyword(std::string_view conninfo, std::size_t from) {
    // In "password=my pass host=h", scanned from 9, the blank at 11 is passed over because "pass"
    // has no "=" after it, and 16, the blank before "host", is returned.
    for (std::size_t i = from; i < conninfo.size(); ++i) {
        if (!isBlank(conninfo[i])) continue;
        std::size_t word = i;
        while (word < conninfo.size() && isBlank(conninfo[word])) ++word;
        std::size_t end = word;
        while (end < conninfo.size() && isKeywordChar(conninfo[end])) ++end;
        std::size_t after = end;
        while (after < conninfo.size() && isBlank(conninfo[after])) ++after;
        if (end > word && after < conninfo.size() && conninfo[after] == '=') return i;
    }
    return conninfo.size();
}

// Walks the string one "keyword = value" at a time. Values of other keywords are consumed too, so
// that "password=" inside a quoted value is not taken for a keyword.
std::vector<Region> keywordRegions(std::string_view conninfo) {
    std::vector<Region> regions;
    std::size_t i = 0;
    const std::size_t n = conninfo.size();
    while (i < n) {
        while (i < n && isBlank(conninfo[i])) ++i;
        const std::size_t keywordStart = i;
        while (i < n && !isBlank(conninfo[i]) && conninfo[i] != '=') ++i;
        const std::string_view keyword = conninfo.substr(keywordStart, i - keywordStart);
        while (i < n && isBlank(conninfo[i])) ++i;
        if (i >= n || conninfo[i] != '=') {
            if (i == keywordStart) ++i;  // a stray character: step over it
            continue;
        }
        ++i;
        while (i < n && isBlank(conninfo[i])) ++i;
        const std::size_t valueStart = i;
        std::size_t first = i;
        std::size_t last = i;
        if (i < n && conninfo[i] == '\'') {
            // A backslash takes the next character with it, so \' does not end the value. That
            // step can carry i one past the end, hence the min below. Without a closing quote the
            // value runs to the end of the string.
            first = ++i;
            while (i < n && conninfo[i] != '\'') i += conninfo[i] == '\\' ? 2 : 1;
            last = std::min(i, n);
            if (i < n) ++i;
        } else {
            while (i < n && !isBlank(conninfo[i])) i += conninfo[i] == '\\' ? 2 : 1;
            last = std::min(i, n);
        }
        if (!isPasswordKeyword(keyword)) continue;
        addRegion(regions, first, last);
        // What the operator may have meant as the password: everything up to
        // the next keyword, spaces included.
        std::size_t meant = nextKeyword(conninfo, valueStart);
        while (meant > valueStart && isBlank(conninfo[meant - 1])) --meant;
        // For "password=my pass host=h" the region above is "my" and this one is "my pass". For a
        // quoted value this one starts at the quote itself.
        addRegion(regions, valueStart, meant);
    }
    return regions;
}

std::vector<Region> passwordRegions(std::string_view conninfo) {
    return isURL(conninfo) ? urlRegions(conninfo) : keywordRegions(conninfo);
}

// Whether some occurrence of `fragment` in `conninfo` overlaps a password.
bool isPieceOfPassword(std::string_view fragment, std::string_view conninfo, const std::vector<Region>& regions) {
    // An empty fragment would be found at every position, and so inside any password longer than
    // one character.
    if (fragment.empty()) return false;
    for (std::size_t at = conninfo.find(fragment); at != std::string_view::npos; at = conninfo.find(fragment, at + 1)) {
        for (const auto& [first, last] : regions) {
            // Both ranges are half-open, so touching is not overlapping. For "password=my pass
            // host=h", "pass" at 0 lies outside the region from 9 to 16, but its second occurrence
            // at 12 lies inside, so the fragment counts.
            if (at < last && first < at + fragment.size()) return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> conninfoPasswords(std::string_view conninfo) {
    std::vector<std::string> out;
    for (const auto& [first, last] : passwordRegions(conninfo)) {
        std::string password(conninfo.substr(first, last - first));
        // Regions at different places can hold the same text, for instance when password and
        // sslpassword are equal.
        if (std::find(out.begin(), out.end(), password) == out.end()) out.push_back(std::move(password));
    }
    return out;
}

// The scanned passwords go in before libpq is asked, so a string that it rejects still contributes
// them. For a string it accepts, its decoded value is added as well, which can differ from the raw
// text, as with percent-encoding in a URL.
void addConninfoSecrets(text::SecretSet& secrets, std::string_view conninfo) {
    for (const std::string& password : conninfoPasswords(conninfo)) secrets.add(password);
    if (isURL(conninfo)) {
        for (const std::string& credential : text::urlCredentials(conninfo)) secrets.add(credential);
    }
    // The password as libpq reads it (quotes and escapes undone).
    const std::string copy(conninfo);
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(copy.c_str(), &err);
    if (err != nullptr) PQfreemem(err);
    if (options == nullptr) return;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val != nullptr && isPasswordKeyword(o->keyword)) secrets.add(o->val);
    }
    PQconninfoFree(options);
}

// A message may quote just a piece of a password, which the set of whole secrets does not hold as
// an entry; the quoted fragments are therefore compared with the connection string first.
std::string maskConninfoSecrets(std::string_view text, std::string_view conninfo) {
    const std::vector<Region> regions = passwordRegions(conninfo);
    std::string quotedMasked;
    std::size_t copied = 0;
    for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
        const std::size_t close = text.find('"', open + 1);
        // A quote without a partner ends the search; the rest of the text is appended unchanged
        // after the loop.
        if (close == std::string_view::npos) break;
        if (isPieceOfPassword(text.substr(open + 1, close - open - 1), conninfo, regions)) {
            quotedMasked.append(text.substr(copied, open + 1 - copied));
            quotedMasked += text::kSecretMask;
            // Copying resumes at the closing quote, so both quotes stay around the mask.
            copied = close;
        }
        // The search goes on after the closing quote, so that it is not taken as the opening one
        // of the next pair.
        open = text.find('"', close + 1);
    }
    quotedMasked.append(text.substr(copied));

    text::SecretSet secrets;
    addConninfoSecrets(secrets, conninfo);
    return secrets.mask(text::maskURLCredentials(quotedMasked));
}

}  // namespace tavrin::db
