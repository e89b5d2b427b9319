#include <gtest/gtest.h>

#include "common/db/connection_manager.hpp"

namespace tavrin::db {
namespace {

TEST(IsDatabaseConnectionError, TextRuleAndTags) {
    struct Case {
        Error err;
        bool connection;
    };
    const Case cases[] = {
        {Error("dial tcp 10.0.0.1:5432: connect: connection refused"), true},
        {wrap("fetchExamOrder failed", Error("write: broken pipe")), true},
        {Error("read: connection reset by peer"), true},
        {Error("server closed the connection unexpectedly"), true},
        {Error("FATAL: terminating connection due to administrator command: connection terminated"), true},
        {Error("dial tcp: Connection refused"), false},  // letter case counts in the text rule
        {Error("Broken pipe"), false},
        {Error("ERROR: duplicate key value violates unique constraint (SQLSTATE 23505)"), false},
        {wrap("claim failed", Error("Connection refused", kConnectionLostTag)), true},  // marked by the database layer
    };
    for (const Case& c : cases) EXPECT_EQ(isDatabaseConnectionError(c.err), c.connection) << c.err.message();
    EXPECT_FALSE(isDatabaseConnectionError(std::optional<Error>()));
}

}  // namespace
}  // namespace tavrin::db
