#include "common/text/secrets.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::text {
namespace {

TEST(SecretSet, MasksEveryFormOfEverySecret) {
    SecretSet secrets;
    secrets.add("s3cr3t");
    secrets.add("p@ss/w?rd");      // percent-encoded in URLs
    secrets.add("k%40y");          // configured encoded: "k@y" once decoded
    secrets.add("q\"u\\ote\x01");  // escaped in a JSON line
    secrets.add("");               // ignored
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"key s3cr3t here", "key **** here"},
        {"s3cr3ts3cr3t", "****"},  // adjacent occurrences are one mask
        {"http://h/?k=p%40ss%2Fw%3Frd", "http://h/?k=****"},
        {"http://h/?k=p%40ss%2fw%3frd", "http://h/?k=****"},
        {"said p@ss/w?rd", "said ****"},
        {"user k@y and k%40y", "user **** and ****"},
        {R"({"error":"bad q\"u\\ote\u0001!"})", R"({"error":"bad ****!"})"},
        {"nothing to hide", "nothing to hide"},
    };
    for (const auto& c : cases) EXPECT_EQ(secrets.mask(c.text), c.masked) << c.text;
    EXPECT_TRUE(secrets.foundIn("xx s3cr3t"));
    EXPECT_FALSE(secrets.foundIn("s3cr3"));

    const SecretSet none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.mask("s3cr3t"), "s3cr3t");
    SecretSet longOnes(4);
    longOnes.add("k");
    longOnes.add("abc");
    EXPECT_TRUE(longOnes.empty());
    longOnes.add("abcd");
    EXPECT_EQ(longOnes.mask("k abc abcd"), "k abc ****");
}

// A mask next to the text around it can form the secret again ("a*" in
// "aa*" leaves "a****"), and a secret may be part of the mask itself: the
// result never holds the secret, and masking ends.
TEST(SecretSet, NeverLeavesASecretEvenWhereTheMaskMakesOne) {
    const struct {
        std::string secret;
        std::string text;
    } cases[] = {
        {"a*", "aa*"},      {"a*", "a*a*a**"},   {"*", "x*y"},    {"**", "****"},
        {"****", "a****b"}, {"*****", "******"}, {"*a", "**a*a"}, {"[masked]", "[masked]****"},
        {"ab", "aabb"},
    };
    for (const auto& c : cases) {
        SecretSet secrets;
        secrets.add(c.secret);
        const std::string masked = secrets.mask(c.text);
        EXPECT_EQ(masked.find(c.secret), std::string::npos) << c.secret << " in " << c.text << " -> " << masked;
    }

    // The same over many small texts and secrets of the characters that
    // matter: those of the masks and a letter.
    std::mt19937 random(7);
    const std::string alphabet = "*a[]<>#";
    const auto pick = [&](std::size_t maxLength) {
        std::string s(1 + random() % maxLength, ' ');
        for (char& c : s) c = alphabet[random() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        SecretSet secrets;
        std::vector<std::string> added;
        for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i) {
            added.push_back(pick(5));
            secrets.add(added.back());
        }
        const std::string text = pick(24);
        const std::string masked = secrets.mask(text);
        for (const std::string& secret : added) {
            ASSERT_EQ(masked.find(secret), std::string::npos) << secret << " in " << text << " -> " << masked;
        }
    }
}

TEST(URLCredentials, AreMaskedInURLsAndInTextsThatQuoteThem) {
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"https://user:pa55@fhir.local/fhir/", "https://****@fhir.local/fhir/"},
        {"https://token@h", "https://****@h"},
        {R"(Post "http://u:p"w@127.0.0.1:1/x": Failed)", R"(Post "http://****@127.0.0.1:1/x": Failed)"},
        {"a http://u:p@h and postgresql://x:y@db:5432/m?sslmode=off",
         "a http://****@h and postgresql://****@db:5432/m?sslmode=off"},
        {"http://h/path@x?q=a@b", "http://h/path@x?q=a@b"},  // "@" after the host is not user information
        {"http://@h/", "http://@h/"},
        {"no url: a@b", "no url: a@b"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskURLCredentials(c.text), c.masked) << c.text;

    // A text that is one URL: spaces and quotes belong to it.
    EXPECT_EQ(maskURLUserInfo("https://u:p w\"@h/x?y@z"), "https://****@h/x?y@z");
    EXPECT_EQ(maskURLUserInfo("https://h/x"), "https://h/x");
}

TEST(URLCredentials, ConfiguredURLsGiveTheirUserInformationAndPassword) {
    EXPECT_EQ(urlCredentials("https://u:p%40ss@h/"), (std::vector<std::string>{"u:p%40ss", "p%40ss"}));
    EXPECT_EQ(urlCredentials("https://u:pa/ss@h/x"), (std::vector<std::string>{"u:pa/ss", "pa/ss"}));
    EXPECT_TRUE(urlCredentials("https://user@h/").empty());
    EXPECT_TRUE(urlCredentials("https://h/a@b").empty());
    EXPECT_TRUE(urlCredentials("mock://postgrest/").empty());
}

TEST(SecretHeaders, AreTheCredentialHeadersInAnyLetterCase) {
    for (const char* name :
         {"x-key", "X-Api-Key", "apikey", "Authorization", "proxy-authorization", "Cookie", "SET-COOKIE"}) {
        EXPECT_TRUE(isSecretHeader(name)) << name;
    }
    for (const char* name : {"x-id", "Content-Type", "Location", "x-keys"}) EXPECT_FALSE(isSecretHeader(name)) << name;
}

}  // namespace
}  // namespace tavrin::text
