// The console users file and the password hashes it holds.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/console_users.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A yescrypt hash of a throwaway password, shaped as `user add` writes them.
constexpr const char* kSomeHash = "$y$j9T$abcdefghijklmnopqrstu.$ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg";

TEST(ConsoleUsersTest, ReadsUsersSkippingCommentsAndBlankLines) {
    // The text mixes the shapes a hand-edited file may have: a comment after spaces, a Windows
    // line end, and a last line of blanks only. Two users must remain.
    const std::string text = std::string("# users\n\n  # indented comment\nanna:operator:") + kSomeHash +
                             "\r\nbo.b_-2:viewer:" + kSomeHash + "\n   \n";
    auto users = ConsoleUsers::parse(text);
    ASSERT_TRUE(users) << users.error().message();
    ASSERT_EQ(users->all().size(), 2u);
    const ConsoleUser* anna = users->find("anna");
    ASSERT_NE(anna, nullptr);
    EXPECT_EQ(anna->role, ConsoleRole::Operator);
    EXPECT_EQ(anna->hash, kSomeHash);  // the "\r" of the line end is not part of it
    EXPECT_EQ(users->find("bo.b_-2")->role, ConsoleRole::Viewer);
    // User names are case-sensitive.
    EXPECT_EQ(users->find("Anna"), nullptr);
}

// Each case holds one text and a part of the message it must cause; the order of the parser's
// checks decides which message appears.
TEST(ConsoleUsersTest, RefusesLinesItCannotRead) {
    const std::string hash = kSomeHash;
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"anna\n", "line 1: expected name:role:hash"},
        {"anna:operator\n", "line 1: expected name:role:hash"},
        {"# c\nan na:viewer:" + hash, "line 2: invalid user name \"an na\""},
        {":viewer:" + hash, "invalid user name \"\""},
        {std::string(65, 'a') + ":viewer:" + hash, "invalid user name"},
        {"anna:admin:" + hash, "line 1: unknown role \"admin\" (viewer or operator)"},
        {"anna:Viewer:" + hash, "unknown role \"Viewer\""},
        {"anna:viewer:", "not a yescrypt or bcrypt hash"},
        {"anna:viewer:secret-in-plain", "not a yescrypt or bcrypt hash"},
        {"anna:viewer:$6$salt$fastsha512", "not a yescrypt or bcrypt hash"},
        {"anna:viewer:" + hash + ":more", "not a yescrypt or bcrypt hash"},
        {"anna:viewer:" + hash + "\nanna:operator:" + hash, "line 2: user \"anna\" appears twice"},
    };
    for (const auto& c : cases) {
        auto users = ConsoleUsers::parse(c.text);
        ASSERT_FALSE(users) << c.text;
        EXPECT_THAT(users.error().message(), HasSubstr(c.error)) << c.text;
    }
}

TEST(ConsoleUsersTest, SavedFileReadsBackWithMode0640) {
    testing::TempDir dir;
    const auto file = dir.path() / "console-users";
    ConsoleUsers users;
    // put() returns whether it replaced a user, so false is right for a new name.
    EXPECT_FALSE(users.put({"anna", ConsoleRole::Operator, kSomeHash}));
    EXPECT_FALSE(users.put({"bob", ConsoleRole::Viewer, kSomeHash}));
    ASSERT_TRUE(users.save(file));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
    // the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto loaded = ConsoleUsers::load(file);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Comparing the whole text also covers the order of the users and their hashes.
    EXPECT_EQ(loaded->text(), users.text());

    // Replacing keeps the user's place; removing one leaves the rest.
    EXPECT_TRUE(loaded->put({"anna", ConsoleRole::Viewer, kSomeHash}));
    EXPECT_TRUE(loaded->remove("bob"));
    EXPECT_FALSE(loaded->remove("bob"));
    ASSERT_TRUE(loaded->save(file));
    auto again = ConsoleUsers::load(file);
    ASSERT_TRUE(again);
    // Only anna is left, with the role from the second put(), which shows that the save replaced
    // the old content.
    ASSERT_EQ(again->all().size(), 1u);
    EXPECT_EQ(again->all()[0].role, ConsoleRole::Viewer);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ConsoleUsersTest, LoadRefusesMissingAndWritableFiles) {
    testing::TempDir dir;
    auto missing = ConsoleUsers::load(dir.path() / "absent");
    ASSERT_FALSE(missing);
    // The message carries the path and the system's reason, so an operator can see which file was
    // meant.
    EXPECT_THAT(missing.error().message(), HasSubstr("absent: No such file or directory"));

    const auto file = dir.write("console-users", std::string("anna:viewer:") + kSomeHash + "\n");
    // Each mode adds one write bit to an otherwise accepted file: 0660 for the group, 0646 for
    // others.
    for (const mode_t mode : {0660, 0646}) {
        ::chmod(file.c_str(), mode);
        auto loaded = ConsoleUsers::load(file);
        ASSERT_FALSE(loaded) << mode;
        EXPECT_THAT(loaded.error().message(), HasSubstr("group or others may write it"));
    }
    ::chmod(file.c_str(), 0640);
    EXPECT_TRUE(ConsoleUsers::load(file));

    // The role is checked before the hash: "x" is no valid hash either, yet the message names the
    // role. Loading puts the file name in front of the parser's message.
    auto bad = ConsoleUsers::load(dir.write("broken", "anna:root:x\n"));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), HasSubstr("broken: line 1: unknown role"));
}

TEST(ConsoleUsersTest, HashesAreSaltedYescryptAndVerify) {
    auto first = hashPassword("correct horse battery");
    auto second = hashPassword("correct horse battery");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second);
    EXPECT_THAT(*first, StartsWith("$y$"));
    EXPECT_NE(*first, *second);  // a fresh salt each time

    // The salt is stored within the hash, so two different hashes of one password both verify it.
    const ConsoleUser user{"anna", ConsoleRole::Operator, *first};
    EXPECT_TRUE(verifyPassword(user, "correct horse battery"));
    EXPECT_TRUE(verifyPassword({"anna", ConsoleRole::Operator, *second}, "correct horse battery"));
    EXPECT_FALSE(verifyPassword(user, "correct horse batterY"));
    EXPECT_FALSE(verifyPassword(user, "correct horse battery "));
    EXPECT_FALSE(verifyPassword(user, ""));
    // The length 23 is the 21 characters of the password, a NUL and an "x". Code that read it as a
    // C string would stop at the NUL and accept it.
    EXPECT_FALSE(verifyPassword(user, std::string("correct horse battery\0x", 23)));
    // A user with an empty hash must match no password.
    EXPECT_FALSE(verifyPassword({"anna", ConsoleRole::Operator, ""}, "correct horse battery"));
}

TEST(ConsoleUsersTest, RefusesWeakOrUnwritablePasswords) {
    struct Case {
        std::string password;
        const char* error;
    };
    // The minimum counts characters and the maximum counts bytes. Byte counting would let the nine
    // accented letters pass as 18. The explicit length 11 keeps the NUL in the last password,
    // whose ten digits satisfy the minimum, so only the NUL can be refused.
    const Case cases[] = {
        {"", "at least 10 characters"},
        {"123456789", "at least 10 characters"},
        {"ääääääääé", "at least 10 characters"},  // 9 characters in 18 bytes
        {std::string(512, 'x'), "at most 511 bytes"},
        {"first line\nsecond", "line break"},
        {std::string("0123456789\0", 11), "NUL"},
    };
    for (const auto& c : cases) {
        auto hash = hashPassword(c.password);
        ASSERT_FALSE(hash) << c.password;
        EXPECT_THAT(hash.error().message(), HasSubstr(c.error)) << c.password;
    }
    EXPECT_TRUE(hashPassword("ääääääääéé"));  // ten characters
}

}  // namespace
}  // namespace tavrin::admin
