#pragma once

// A small pool of PostgreSQL connections made from one connection string.
// Connections are opened on demand up to a maximum and kept for reuse, minus
// any notifications they received while borrowed (only the listener reads
// those, on a connection it keeps); one that a statement left broken or in a
// transaction is closed rather than reused. Closing the pool waits until every
// borrowed connection is back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/db/pg_connection.hpp"
#include "common/error.hpp"

namespace tavrin::db {

class PGPool;

// Marks a failure that is about the pool, not the statement: the pool was
// closed (a reconnection replaced it) or there was none to use. Another
// attempt on the pool of the moment may succeed.
inline constexpr ErrorTag kPoolUnavailableTag{"pool unavailable"};

// How a user that outlives one pool reaches the pool of the moment (its
// connection manager's current pool); null while there is none.
using PoolSource = std::function<std::shared_ptr<PGPool>()>;

// A borrowed connection, given back to its pool when the lease ends.
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    PGConnection* operator->() const { return connection_.get(); }
    PGConnection& operator*() const { return *connection_; }
    explicit operator bool() const { return connection_ != nullptr; }
    void release();

private:
    friend class PGPool;
    Lease(std::shared_ptr<PGPool> pool, std::unique_ptr<PGConnection> connection);

    std::shared_ptr<PGPool> pool_;
    std::unique_ptr<PGConnection> connection_;
};

class PGPool : public std::enable_shared_from_this<PGPool> {
public:
    static constexpr std::size_t kDefaultMaxConnections = 4;

    // Checks the connection string; connects nothing yet. A non-zero
    // `statementTimeout` bounds every statement on the pool's connections
    // (see PGConnection::setStatementTimeout), and opening one, whatever the
    // caller's context allows.
    static Result<std::shared_ptr<PGPool>> create(std::string conninfo,
                                                  std::size_t maxConnections = kDefaultMaxConnections,
                                                  std::chrono::milliseconds statementTimeout = {});
    ~PGPool();

    // An idle connection, a new one, or the first one given back.
    Result<Lease> acquire(const Context& ctx);
    // Borrows a connection for one statement.
    Result<QueryResult> exec(const Context& ctx, std::string_view sql, const Params& params = {});
    // Proves that the server answers, on a pooled connection.
    Result<void> ping(const Context& ctx);

    // Refuses new borrowers, waits for borrowed connections, closes them all.
    void close();
    // The same, waiting at most `wait` for borrowed connections: those still
    // out then are closed when they come back. Returns how many were still out.
    std::size_t closeWithin(std::chrono::milliseconds wait);
    bool closed() const;

private:
    friend class Lease;
    PGPool(std::string conninfo, std::size_t maxConnections, std::chrono::milliseconds statementTimeout);
    void giveBack(std::unique_ptr<PGConnection> connection);

    const std::string conninfo_;
    const std::size_t maxConnections_;
    const std::chrono::milliseconds statementTimeout_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<PGConnection>> idle_;
    std::size_t open_ = 0;  // idle + borrowed + being opened
    std::size_t borrowed_ = 0;
    bool closed_ = false;
};

}  // namespace tavrin::db
