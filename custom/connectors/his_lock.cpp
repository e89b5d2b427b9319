#include "custom/connectors/his_lock.hpp"

#include <utility>

#include <fmt/format.h>

namespace tavrin::custom {

namespace {

// Lock names are at most 64 characters: a fixed prefix and a hash of what is locked.
constexpr std::string_view kLockName = "CONCAT('tavrin:', SHA1(?))";

}  // namespace

Result<HisLock> HisLock::take(const Context& ctx, mysql::Database& db, std::string_view what, std::string key,
                              std::chrono::seconds wait) {
    std::string name = std::string(what) + "|" + key;
    auto got = db.queryRow(ctx, fmt::format("SELECT GET_LOCK({}, ?)", kLockName),
                           {name, static_cast<std::int64_t>(wait.count())});
    if (!got) return fail(wrap(fmt::format("locking {} for {}", what, key), got.error()));
    // 1: taken; 0: another writer held it all the time; NULL: an error.
    if (!*got || (*got)->number(0).value_or(0) != 1) {
        return fail(fmt::format("locking {} for {}: another writer holds the lock", what, key));
    }
    return HisLock(db, std::move(name), db.session());
}

HisLock::HisLock(HisLock&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)), session_(other.session_) {}

HisLock::~HisLock() {
    // On another connection the lock is gone already.
    if (db_ == nullptr || !held()) return;
    (void)db_->queryRow(Context().withTimeout(std::chrono::seconds(5)),
                        fmt::format("SELECT RELEASE_LOCK({})", kLockName), {name_});
}

bool HisLock::held() const { return db_ != nullptr && db_->session() == session_; }

}  // namespace tavrin::custom
