// libpq quotes parts of a connection string it cannot read, and parts of a
// password among them. Every error that comes out of connecting must be free
// of the password, whichever way the string is broken.

#include "common/db/conninfo_secrets.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/db/pg_connection.hpp"
#include "common/db/pg_pool.hpp"
#include "tests/support/http_client.hpp"

namespace tavrin::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConninfoSecrets, NoConnectionErrorQuotesThePassword) {
    const std::string closed = std::to_string(testing::freePort());
    const struct {
        const char* name;
        std::string conninfo;
        std::string password;  // its secret part, which must not show
        std::string error;     // a piece of libpq's text that stays readable
    } cases[] = {
        {"bad percent-encoding", "postgresql://u:p%zzS3cretA@127.0.0.1:" + closed + "/db", "S3cretA",
         "invalid percent-encoded token"},
        {"bad percent-encoding in a parameter", "postgresql://u@127.0.0.1:" + closed + "/db?password=%zzS3cretB",
         "S3cretB", "invalid percent-encoded token"},
        {"unclosed bracket quotes the whole URL", "postgresql://u:S3cretC@[::1/db", "S3cretC", "IPv6 host address"},
        {"unquoted password with spaces", "host=127.0.0.1 port=" + closed + " password=S3cretD S3cretE S3cretF",
         "S3cretE", "missing \"=\" after"},
        {"a slash splits the password into the port", "postgresql://u:S3cretG/S3cretH@127.0.0.1:" + closed + "/db",
         "S3cretG", "invalid"},
        {"refused connection", "postgresql://u:S3cretI@127.0.0.1:" + closed + "/db?connect_timeout=2", "S3cretI",
         "Connection refused"},
        {"both hosts of a multi-host string refused",
         "host=127.0.0.1,127.0.0.1 port=" + closed + "," + closed +
             " user=u password=S3cretJ connect_timeout=2 target_session_attrs=read-write",
         "S3cretJ", "Connection refused"},
        {"both hosts of a multi-host URL refused",
         "postgresql://u:S3cretK@127.0.0.1:" + closed + ",127.0.0.1:" + closed +
             "/db?connect_timeout=2&target_session_attrs=read-write",
         "S3cretK", "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ways in: the pool reads the string first, a connection is made
        // from it directly by the write-back.
        auto pool = PGPool::create(c.conninfo);
        auto connection = PGConnection::connect(Context().withTimeout(std::chrono::seconds(5)), c.conninfo);
        ASSERT_FALSE(connection);
        std::string errors = connection.error().message();
        if (!pool) {
            errors += "\n" + pool.error().message();
        } else {
            auto pinged = (*pool)->ping(Context().withTimeout(std::chrono::seconds(5)));
            ASSERT_FALSE(pinged);
            errors += "\n" + pinged.error().message();
        }
        EXPECT_THAT(errors, Not(HasSubstr(c.password)));
        EXPECT_THAT(errors, HasSubstr(c.error));
    }
}

TEST(ConninfoSecrets, PasswordsOfBothForms) {
    EXPECT_EQ(conninfoPasswords("postgresql://u:p%40ss@h/db?sslpassword=k"), (std::vector<std::string>{"p%40ss", "k"}));
    EXPECT_EQ(conninfoPasswords(R"(host=h password = 'a b\'c' user=u)"),
              (std::vector<std::string>{R"(a b\'c)", R"('a b\'c')"}));
    EXPECT_EQ(conninfoPasswords("host=h password=a b c user=u"), (std::vector<std::string>{"a", "a b c"}));
    EXPECT_TRUE(conninfoPasswords("postgresql://postgres@h/db").empty());

    text::SecretSet secrets;
    addConninfoSecrets(secrets, "postgresql://u:p%40ss@h/db");
    EXPECT_EQ(secrets.mask("u:p%40ss p@ss"), "**** ****");
    EXPECT_EQ(secrets.mask("postgres user u"), "postgres user u") << "the user name alone is no secret";
}

}  // namespace
}  // namespace tavrin::db
