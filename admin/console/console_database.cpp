/*
 * Keeps up to four idle database connections and lends them out through leases, opening a new one
 * when none is idle.
 */
#include "admin/console/console_database.hpp"

namespace tavrin::admin {

namespace {
// Idle connections kept; more are closed when given back.
constexpr std::size_t kMostIdleConnections = 4;
}  // namespace

// A lease that was moved from or discarded holds no connection, so it gives nothing back.
ConsoleDatabases::Lease::~Lease() {
    if (owner_ && db_) owner_->giveBack(std::move(db_));
}

Result<ConsoleDatabases::Lease> ConsoleDatabases::acquire() {
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(db));
        }
    }
    // Opened after the lock is released, so a slow connect does not hold up other requests.
    auto opened = AdminDatabase::open(config_);
    if (!opened) return fail(opened.error());
    return Lease(*this, std::make_unique<AdminDatabase>(std::move(*opened)));
}

void ConsoleDatabases::giveBack(std::unique_ptr<AdminDatabase> db) {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < kMostIdleConnections) idle_.push_back(std::move(db));
}

}  // namespace tavrin::admin
