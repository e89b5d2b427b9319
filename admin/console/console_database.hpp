#pragma once

// The console's connections to the middleware database: each request takes
// one for its statements and gives it back; one that failed is dropped and a
// later request connects anew, so the console rides through a database
// restart without being restarted itself.

#include <memory>
#include <mutex>
#include <vector>

#include "admin/admin_database.hpp"

namespace tavrin::admin {

class ConsoleDatabases {
public:
    explicit ConsoleDatabases(AdminConfig config) : config_(std::move(config)) {}

    class Lease {
    public:
        Lease(ConsoleDatabases& owner, std::unique_ptr<AdminDatabase> db) : owner_(&owner), db_(std::move(db)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = default;
        ~Lease();
        AdminDatabase& operator*() { return *db_; }
        // The connection is not given back (a statement on it failed).
        void discard() { db_.reset(); }

    private:
        ConsoleDatabases* owner_;
        std::unique_ptr<AdminDatabase> db_;
    };

    // An idle connection, or a new one.
    Result<Lease> acquire();

private:
    void giveBack(std::unique_ptr<AdminDatabase> db);

    AdminConfig config_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<AdminDatabase>> idle_;
};

}  // namespace tavrin::admin
