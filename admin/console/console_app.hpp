#pragma once

// The web console's routes: sign-in and sessions, the pages, and the requeue
// with its confirmation step. Every page but the sign-in page needs a
// session; every POST needs the session's CSRF token; the requeue needs the
// operator role. Every answer carries the headers that keep the pages out of
// frames and stop them from loading anything from elsewhere.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admin/admin_config.hpp"
#include "admin/console/console_config.hpp"
#include "admin/console/console_database.hpp"
#include "admin/console/service_probe.hpp"
#include "admin/console/sessions.hpp"
#include "admin/console_users.hpp"
#include "common/http/router.hpp"
#include "common/log/logger.hpp"

namespace tavrin::admin {

inline constexpr char kSessionCookie[] = "tavrin_console_session";
inline constexpr char kSignInCookie[] = "tavrin_console_signin";
// The longest a session lasts, however active.
inline constexpr std::chrono::hours kLongestSession{12};
// A failed sign-in is answered after this pause, to slow down guessing.
inline constexpr std::chrono::seconds kFailedSignInPause{1};
inline constexpr std::chrono::seconds kServicesFreshFor{5};

// The headers every console answer carries.
void addSecurityHeaders(http::Response& response);

class ConsoleApp {
public:
    ConsoleApp(AdminConfig database, ConsoleConfig config, log::Logger logger);

    // The routes; the app must outlive the router.
    http::Router router();

private:
    struct Visitor {
        ConsoleSession session;
        std::string token;
    };
    using PageHandler = http::Response (ConsoleApp::*)(const http::Request&, const Visitor&);

    // The signed-in visitor of `request`, whose user still exists with the
    // same role in the users file; nullopt otherwise.
    std::optional<Visitor> visitorOf(const http::Request& request);
    std::shared_ptr<const ConsoleUsers> users();
    // The services' health, asked again when the last answer is older than
    // kServicesFreshFor (the overview is reloaded often; the services need
    // not be asked each time).
    std::vector<ServiceHealth> services();
    // Runs `handler` for a signed-in visitor, or sends the browser to sign in.
    http::Response signedIn(const http::Request& request, PageHandler handler);

    http::Response signInForm(const http::Request& request);
    http::Response signIn(const http::Request& request);
    http::Response signOut(const http::Request& request, const Visitor& visitor);
    http::Response overview(const http::Request& request, const Visitor& visitor);
    http::Response failed(const http::Request& request, const Visitor& visitor);
    http::Response row(const http::Request& request, const Visitor& visitor);
    http::Response search(const http::Request& request, const Visitor& visitor);
    http::Response requeue(const http::Request& request, const Visitor& visitor);

    http::Response page(unsigned status, const Visitor* visitor, std::string_view title, std::string_view nav,
                        std::string_view content) const;
    http::Response databaseProblem(const Visitor& visitor, const Error& error) const;
    http::Response forbidden(const Visitor* visitor, std::string_view why, const http::Request& request) const;
    http::Response signInPage(const std::string& name, std::optional<std::string> problem) const;
    std::string sessionCookie(const std::string& token, bool expire) const;

    ConsoleDatabases databases_;
    ConsoleConfig config_;
    log::Logger logger_;
    SessionStore sessions_;
    SignInThrottle throttle_;
    std::mutex usersMutex_;
    std::shared_ptr<const ConsoleUsers> users_;
    std::filesystem::file_time_type usersStamp_{};
    std::mutex servicesMutex_;
    std::vector<ServiceHealth> services_;
    std::chrono::steady_clock::time_point servicesAsked_{};
};

}  // namespace tavrin::admin
