#include "common/db/conninfo_hosts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/db/pg_connection.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::db {
namespace {

using namespace std::chrono_literals;

// A first host that never answers (a machine gone from the network) must not
// keep the connection from the next host: each host has connect_timeout of
// its own, in both forms of the connection string.
TEST(ConninfoHosts, AHostThatNeverAnswersIsPassedOverAfterItsOwnTime) {
    TAVRIN_REQUIRE_PG();
    const std::string url = *testing::testPGURL();
    const auto at = url.find("127.0.0.1:") + 10;
    const std::string port = url.substr(at, url.find('/', at) - at);
    testing::FaultProxy silent(static_cast<unsigned short>(std::stoi(port)));
    silent.silence(true);
    const std::string dead = std::to_string(silent.port());

    for (const std::string& conninfo :
         {"host=127.0.0.1,127.0.0.1 port=" + dead + "," + port +
              " dbname=postgres user=postgres sslmode=disable connect_timeout=2 target_session_attrs=read-write",
          "postgresql://postgres@127.0.0.1:" + dead + ",127.0.0.1:" + port +
              "/postgres?sslmode=disable&connect_timeout=2"}) {
        auto connected = PGConnection::connect(Context().withTimeout(20s), conninfo);
        ASSERT_TRUE(connected) << conninfo << ": " << connected.error().message();
        auto answer = (*connected)->exec(Context().withTimeout(5s), "SELECT current_setting('port')");
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->text(0, 0), port);
    }
}

TEST(ConninfoHosts, ReadsTheHostListsOfBothForms) {
    EXPECT_FALSE(ConninfoHosts::of("host=a port=1 dbname=x"));
    EXPECT_FALSE(ConninfoHosts::of("postgresql://a:1/x"));
    auto keywords = ConninfoHosts::of("host=a,b,c port=1 dbname=x");
    ASSERT_TRUE(keywords);
    EXPECT_EQ(keywords->count(), 3u);
    EXPECT_TRUE(keywords->skipPast("b", "1"));
    EXPECT_FALSE(keywords->skipPast("c", "1")) << "no host after the last";
    auto url = ConninfoHosts::of("postgresql://u@a:1,a:2/x");
    ASSERT_TRUE(url);
    EXPECT_FALSE(url->skipPast("a", "3"));
    EXPECT_TRUE(url->skipPast("a", "1"));
}

}  // namespace
}  // namespace tavrin::db
