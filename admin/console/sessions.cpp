/*
 * Keeps sessions and failed sign-ins in two mutex-guarded maps, one keyed by random token and the
 * other by user name. There is no background cleanup: stale entries are dropped during later
 * calls. The caller may pass the time in, and each expiry is reckoned from that value.
 */
#include "admin/console/sessions.hpp"

#include <iterator>

#include "common/random_token.hpp"

namespace tavrin::admin {

SessionStore::SessionStore(std::chrono::seconds idle, std::chrono::seconds longest) : idle_(idle), longest_(longest) {}

std::string SessionStore::open(const std::string& user, ConsoleRole role, Clock::time_point now) {
    std::string token = randomHex(32);
    const std::lock_guard lock(mutex_);
    // Expired sessions go whenever a new one begins, so the map stays small.
    std::erase_if(sessions_, [&](const auto& entry) {
        return now - entry.second.lastSeen > idle_ || now - entry.second.started > longest_;
    });
    // The form token is drawn separately from the session token, so a page can carry it without
    // revealing the cookie's value.
    sessions_[token] = ConsoleSession{user, role, randomHex(32), now, now};
    return token;
}

std::optional<ConsoleSession> SessionStore::find(const std::string& token, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    if (now - it->second.lastSeen > idle_ || now - it->second.started > longest_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    // Only the idle limit moves with use; started stays put, so the longest limit still ends a
    // busy session.
    it->second.lastSeen = now;
    return it->second;
}

void SessionStore::close(const std::string& token) {
    const std::lock_guard lock(mutex_);
    sessions_.erase(token);
}

void SessionStore::closeAllOf(const std::string& user) {
    const std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user == user; });
}

// The caller must already hold mutex_, which cannot be locked twice by one thread.
void SignInThrottle::forgetOld(Clock::time_point now) {
    std::erase_if(records_, [&](const auto& entry) {
        const Record& r = entry.second;
        const bool lockOver = !r.lockedUntil || *r.lockedUntil <= now;
        // A running lock outlives the window: first failure at minute 0, lock set at minute 10,
        // record kept until minute 25.
        return lockOver && now - r.firstFailure > kFailureWindow;
    });
}

bool SignInThrottle::locked(const std::string& name, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    forgetOld(now);
    const auto it = records_.find(name);
    return it != records_.end() && it->second.lockedUntil && *it->second.lockedUntil > now;
}

bool SignInThrottle::failed(const std::string& name, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    forgetOld(now);
    auto [it, added] = records_.try_emplace(name);
    Record& r = it->second;
    if (added || now - r.firstFailure > kFailureWindow) r = Record{0, now, std::nullopt};
    ++r.failures;
    // With a lock already set this is skipped, so true is returned by the failure that sets it and
    // not by those right after.
    if (r.failures >= kAllowedFailures && !r.lockedUntil) {
        r.lockedUntil = now + kLockout;
        return true;
    }
    return false;
}

void SignInThrottle::succeeded(const std::string& name) {
    const std::lock_guard lock(mutex_);
    records_.erase(name);
}

}  // namespace tavrin::admin
