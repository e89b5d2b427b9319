#pragma once

// Signed-in browsers and the brake on guessing passwords. Both live in the
// process's memory: a restart signs everybody out.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "admin/console_users.hpp"

namespace tavrin::admin {

struct ConsoleSession {
    std::string user;
    ConsoleRole role = ConsoleRole::Viewer;
    std::string csrfToken;  // the hidden field every form of this session sends back
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastSeen;
};

class SessionStore {
public:
    using Clock = std::chrono::steady_clock;

    // A session ends after `idle` without a request, and `longest` after it
    // began whatever happens.
    SessionStore(std::chrono::seconds idle, std::chrono::seconds longest);

    // A new session; returns its token (the cookie's value).
    std::string open(const std::string& user, ConsoleRole role, Clock::time_point now = Clock::now());
    // The session of `token`, its last use set to `now`; nullopt when there is
    // none or it has expired (it is then forgotten).
    std::optional<ConsoleSession> find(const std::string& token, Clock::time_point now = Clock::now());
    void close(const std::string& token);
    // Ends every session of `user` (removed from the users file, or given
    // another role).
    void closeAllOf(const std::string& user);

private:
    std::chrono::seconds idle_;
    std::chrono::seconds longest_;
    std::mutex mutex_;
    std::map<std::string, ConsoleSession> sessions_;
};

// Failed sign-ins per user name (known or not): after kAllowedFailures within
// kFailureWindow, the name is locked for kLockout, however right the password.
class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kAllowedFailures = 5;
    static constexpr std::chrono::minutes kFailureWindow{15};
    static constexpr std::chrono::minutes kLockout{15};

    bool locked(const std::string& name, Clock::time_point now = Clock::now());
    // Returns true when this failure locked the name.
    bool failed(const std::string& name, Clock::time_point now = Clock::now());
    void succeeded(const std::string& name);

private:
    struct Record {
        std::size_t failures = 0;
        Clock::time_point firstFailure;
        std::optional<Clock::time_point> lockedUntil;
    };
    void forgetOld(Clock::time_point now);
    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

}  // namespace tavrin::admin
