#include "custom/connectors/his_lock.hpp"

#include <utility>

#include <fmt/format.h>

namespace tavrin::custom {

namespace {

// Lock names are at most 64 characters: a fixed prefix and a hash of what is locked.
constexpr std::string_view kLockName = "CONCAT('tavrin:', SHA1(?))";

}  // namespace

Result<HISLock> HISLock::take(const Context& ctx, mysql::Database& db, std::string_view what, std::string key,
                              std::chrono::seconds wait) {
    std::string name = std::string(what) + "|" + key;
    // The connection the lock was taken on: the statement may have been
    // repeated on a fresh one.
    std::uint64_t session = 0;
    auto got = db.queryRow(ctx, fmt::format("SELECT GET_LOCK({}, ?)", kLockName),
                           {name, static_cast<std::int64_t>(wait.count())}, &session);
    if (!got) return fail(wrap(fmt::format("locking {} for {}", what, key), got.error()));
    // 1: taken; 0: another writer held it all the time; NULL: an error.
    if (!*got || (*got)->number(0).value_or(0) != 1) {
        return fail(fmt::format("locking {} for {}: another writer holds the lock", what, key));
    }
    return HISLock(db, what, std::move(name), session);
}

HISLock::HISLock(HISLock&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      what_(std::move(other.what_)),
      name_(std::move(other.name_)),
      session_(other.session_) {}

HISLock::~HISLock() {
    // On another connection the lock is gone already; a closed one is not
    // opened again only to say so.
    if (db_ == nullptr || !held()) return;
    (void)db_->queryRowOn(Context().withTimeout(std::chrono::seconds(5)), session_,
                          fmt::format("SELECT RELEASE_LOCK({})", kLockName), {name_});
}

bool HISLock::held() const { return db_ != nullptr && db_->session() == session_; }

Error HISLock::lostError() const {
    return Error(fmt::format("the HIS lock on {} was lost with its connection", what_), kConnectionLostTag);
}

Result<std::uint64_t> HISLock::exec(const Context& ctx, std::string_view sql, const mysql::Params& params) const {
    if (!held()) return fail(lostError());
    auto done = db_->execOn(ctx, session_, sql, params);
    // Gone before anything was sent: the lock went with the connection.
    if (!done && is(done.error(), mysql::kPinnedConnectionGoneTag)) return fail(lostError());
    return done;
}

}  // namespace tavrin::custom
