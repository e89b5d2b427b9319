#pragma once

// A named lock on the HIS database (GET_LOCK) around a check and the write
// that depends on it. The HIS tables have no key that would refuse a second
// examination or result row for the same exam, and their schema is the
// hospital's, not ours to change; without the lock, two instances of the
// service (or two rows of one exam) could both find "not there yet" and both
// insert. Every writer that takes the same lock makes its check and its write
// one step.
//
// The lock belongs to the connection it was really taken on (the lock
// statement may have been repeated on a fresh connection). When that
// connection is lost and a new one opened, the lock is gone with it: `held`
// then says so, and the attempt must fail rather than write unprotected. The
// writes that depend on the lock go through `exec`, which sends them on the
// lock's connection only, so that none moves to a new connection unnoticed
// between the check of `held` and its sending.

#include <chrono>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/mysql/database.hpp"

namespace tavrin::custom {

class HISLock {
public:
    // Takes the lock named after `what` (e.g. "periksa_radiologi") and `key`,
    // waiting up to `wait` for another holder to let it go.
    static Result<HISLock> take(const Context& ctx, mysql::Database& db, std::string_view what, std::string key,
                                std::chrono::seconds wait = std::chrono::seconds(10));

    HISLock(HISLock&& other) noexcept;
    HISLock& operator=(HISLock&&) = delete;
    ~HISLock();

    // Whether the lock is still held (its connection is still the one in use).
    bool held() const;
    // "the HIS lock on <what> was lost with its connection" (kConnectionLostTag).
    Error lostError() const;
    // A write on the lock's connection; lostError() when that connection is gone.
    Result<std::uint64_t> exec(const Context& ctx, std::string_view sql, const mysql::Params& params = {}) const;

private:
    HISLock(mysql::Database& db, std::string_view what, std::string name, std::uint64_t session)
        : db_(&db), what_(what), name_(std::move(name)), session_(session) {}

    mysql::Database* db_;
    std::string what_;  // the table the lock guards, for the lost text
    std::string name_;  // what and key, hashed by the server into the lock's name
    std::uint64_t session_;
};

}  // namespace tavrin::custom
