#pragma once

// The middleware database as a handler reaches it: the connection manager's
// pool of the moment and the schema put in front of every table name.

#include <memory>
#include <string>
#include <utility>

#include "common/db/pg_pool.hpp"
#include "common/error.hpp"

namespace tavrin::custom {

struct MiddlewareDatabase {
    db::PoolSource pools;
    std::string schema;

    // The pool of this moment, or "database connection not available".
    Result<std::shared_ptr<db::PGPool>> pool() const {
        std::shared_ptr<db::PGPool> current = pools ? pools() : nullptr;
        if (!current) return fail(Error("database connection not available", db::kPoolUnavailableTag));
        return current;
    }
};

}  // namespace tavrin::custom
