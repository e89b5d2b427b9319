#include "common/db/pg_pool.hpp"

#include <poll.h>

#include <utility>

#include "common/db/conninfo_secrets.hpp"

namespace tavrin::db {

namespace {

// An idle connection whose server went away shows as a readable socket (the
// server's goodbye or end of file). Checked without blocking before reuse.
bool stillAlive(PGConnection& connection) {
    if (!connection.usable()) return false;
    pollfd p{connection.socket(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (PQconsumeInput(connection.raw()) == 0) return false;
    while (PGnotify* n = PQnotifies(connection.raw())) PQfreemem(n);
    return PQstatus(connection.raw()) == CONNECTION_OK;
}

}  // namespace

Lease::Lease(std::shared_ptr<PGPool> pool, std::unique_ptr<PGConnection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Lease::Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
    if (pool_ && connection_) pool_->giveBack(std::move(connection_));
    pool_.reset();
    connection_.reset();
}

PGPool::PGPool(std::string conninfo, std::size_t maxConnections, std::chrono::milliseconds statementTimeout)
    : conninfo_(std::move(conninfo)),
      maxConnections_(maxConnections == 0 ? 1 : maxConnections),
      statementTimeout_(statementTimeout) {}

PGPool::~PGPool() = default;

Result<std::shared_ptr<PGPool>> PGPool::create(std::string conninfo, std::size_t maxConnections,
                                               std::chrono::milliseconds statementTimeout) {
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
    if (options == nullptr) {
        std::string text = err != nullptr ? std::string(err) : std::string("out of memory");
        if (err != nullptr) PQfreemem(err);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        // The string itself is not repeated, and what libpq quotes of it is
        // masked: it may hold a password.
        return fail("cannot parse the connection string: " + maskConninfoSecrets(text, conninfo));
    }
    PQconninfoFree(options);
    return std::shared_ptr<PGPool>(new PGPool(std::move(conninfo), maxConnections, statementTimeout));
}

Result<Lease> PGPool::acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (true) {
        if (closed_) return fail(Error("closed pool", kPoolUnavailableTag));
        while (!idle_.empty()) {
            std::unique_ptr<PGConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            if (stillAlive(*connection)) {
                ++borrowed_;
                return Lease(shared_from_this(), std::move(connection));
            }
            --open_;  // the server went away under it: drop it
        }
        if (open_ < maxConnections_) {
            ++open_;
            ++borrowed_;
            lock.unlock();
            const bool limited = statementTimeout_.count() > 0;
            auto connection = PGConnection::connect(limited ? ctx.withTimeout(statementTimeout_) : ctx, conninfo_);
            lock.lock();
            if (!connection) {
                --open_;
                --borrowed_;
                changed_.notify_all();
                return fail(connection.error());
            }
            (*connection)->setStatementTimeout(statementTimeout_);
            return Lease(shared_from_this(), std::move(*connection));
        }
        // Every connection is borrowed: wait for one to come back.
        const auto until = ctx.deadline().value_or(std::chrono::steady_clock::now() + std::chrono::hours(24));
        changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        if (ctx.stopRequested()) return fail(ctx.stopReason());
    }
}

void PGPool::giveBack(std::unique_ptr<PGConnection> connection) {
    std::lock_guard lock(mu_);
    --borrowed_;
    const bool reusable = !closed_ && connection->usable() && PQtransactionStatus(connection->raw()) == PQTRANS_IDLE;
    if (reusable) {
        // Behind a pooler in transaction mode, a server connection that once
        // took some client's LISTEN hands its notifications to whichever
        // client it serves: nobody here reads them, so they must not pile up.
        while (PGnotify* stray = PQnotifies(connection->raw())) PQfreemem(stray);
        idle_.push_back(std::move(connection));
    } else {
        --open_;
        connection.reset();
    }
    changed_.notify_all();
}

Result<QueryResult> PGPool::exec(const Context& ctx, std::string_view sql, const Params& params) {
    auto lease = acquire(ctx);
    if (!lease) return fail(lease.error());
    return (*lease)->exec(ctx, sql, params);
}

Result<void> PGPool::ping(const Context& ctx) {
    auto result = exec(ctx, "-- ping");
    if (!result) return fail(result.error());
    return {};
}

void PGPool::close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    changed_.wait(lock, [this] { return borrowed_ == 0; });
    open_ -= idle_.size();
    idle_.clear();
    changed_.notify_all();
}

std::size_t PGPool::closeWithin(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    closed_ = true;
    changed_.wait_for(lock, wait, [this] { return borrowed_ == 0; });
    open_ -= idle_.size();
    idle_.clear();
    changed_.notify_all();
    // Each one still out is closed by giveBack when its lease ends.
    return borrowed_;
}

bool PGPool::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace tavrin::db
