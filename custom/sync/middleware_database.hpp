#pragma once

// The middleware database as a handler reaches it: the connection manager's
// pool of the moment, the schema put in front of every table name, and the
// reads of the claimed batch that the report handlers share.

#include <memory>
#include <string>
#include <utility>

#include "common/db/pg_pool.hpp"
#include "common/error.hpp"

namespace tavrin::custom {

class BatchReads;

struct MiddlewareDatabase {
    db::PoolSource pools;
    std::string schema;
    // What the report handlers read about the batch's reports, read once for
    // all of them; null: each handler reads its own.
    std::shared_ptr<BatchReads> reads;

    // The pool of this moment, or "database connection not available".
    Result<std::shared_ptr<db::PGPool>> pool() const {
        std::shared_ptr<db::PGPool> current = pools ? pools() : nullptr;
        if (!current) return fail(Error("database connection not available", db::kPoolUnavailableTag));
        return current;
    }
};

}  // namespace tavrin::custom
