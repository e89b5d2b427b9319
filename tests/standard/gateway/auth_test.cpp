/*
 * Checks the functions that deal with gateway credentials: one compares a caller's id and key with
 * the configured pair, the others replace secret values in text and in headers by a mask. Each
 * test runs its rows through one loop and puts the input into the failure text. The rows share no
 * state, so their order does not matter.
 */
#include "standard/gateway/auth.hpp"

#include <gtest/gtest.h>

#include "standard/gateway/secrets.hpp"

namespace tavrin::gateway {
namespace {

// Equality alone is not enough: a blank, padded, comma-bearing or NUL-bearing value is refused
// even when the configured value is identical. Keys must match in full, so "k3y" and "k3yy" fail
// in both directions.
TEST(CredentialsAccepted, RefusalRules) {
    struct Case {
        std::string id;
        std::string key;
        std::string validID;
        std::string validKey;
        bool accepted;
    };
    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
    // end after "a".
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"his", "k3y", "his", "k3y", true},
        {"", "k3y", "his", "k3y", false},
        {"his", "", "his", "k3y", false},
        {"\u00A0", "k3y", "\u00A0", "k3y", false},  // blank after trimming, even if configured so
        {"his\t", "k3y", "his\t", "k3y", false},    // padded, even if configured so
        {"his", "k3y\u2003", "his", "k3y\u2003", false},
        {"\u3000his", "k3y", "his", "k3y", false},
        {"his", "a,b", "his", "a,b", false},  // a comma is refused even when it matches
        {"h,is", "k3y", "h,is", "k3y", false},
        {"his", nul, "his", nul, false},
        {"His", "k3y", "his", "k3y", false},  // case counts
        {"his", "k3y", "his", "k3yy", false},
        {"his", "k3yy", "his", "k3y", false},
        {"h\u00E9", "k\u200By", "h\u00E9", "k\u200By", true},  // non-space Unicode is fine
    };
    for (const Case& c : cases) {
        EXPECT_EQ(credentialsAccepted(c.id, c.key, c.validID, c.validKey), c.accepted) << c.id << " / " << c.key;
    }
}

// An empty known key still masks whatever follows "apikey=" up to the delimiter. Knowing the key
// matters when it holds delimiters: "a&b#c" is hidden whole rather than cut at "&".
TEST(MaskAPIKey, HidesEveryApikeyValue) {
    struct Case {
        std::string text;
        std::string known;
        std::string masked;
    };
    const Case cases[] = {
        {"http://p/examorder?apikey=s3cret", "s3cret", "http://p/examorder?apikey=****"},
        {"http://p/examorder?apikey=s3cret&accession_number=eq.1", "s3cret",
         "http://p/examorder?apikey=****&accession_number=eq.1"},
        {"Get \"http://p/x?APIKEY=abc&b=1\": dial tcp: refused", "",
         "Get \"http://p/x?APIKEY=****&b=1\": dial tcp: refused"},
        {"http://p/x?apikey=a&b#c&apikey=zz", "a&b#c", "http://p/x?apikey=****&apikey=****"},  // a key with delimiters
        {"http://p/x?myapikey=visible&apikey=", "", "http://p/x?myapikey=visible&apikey="},
        {"http://p/x?b=1", "k", "http://p/x?b=1"},
        {"Post \"http://rest:pa55@p/examorder?apikey=s3cret\": refused", "s3cret",
         "Post \"http://****@p/examorder?apikey=****\": refused"},  // and the user information
    };
    for (const Case& c : cases) EXPECT_EQ(maskAPIKey(c.text, c.known), c.masked) << c.text;
    // Header names are matched regardless of case, as "Apikey" and "X-Api-Key" show.
    for (const char* name : {"X-Key", "Authorization", "Cookie", "X-Api-Key", "Apikey"}) {
        EXPECT_EQ(maskHeaderValue(name, "secret"), kSecretMask) << name;
    }
    EXPECT_EQ(maskHeaderValue("x-id", "his"), "his");
}

}  // namespace
}  // namespace tavrin::gateway
