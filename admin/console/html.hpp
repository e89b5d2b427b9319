#pragma once

// Writing the console's HTML. Every text that comes from outside the program
// (a row's fields, error texts, user names, form values) goes through
// escapeHTML on its way into a page; markup is only ever written by this
// program's own code.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::admin {

// `text` with & < > " ' written as character references: safe between tags
// and inside a quoted attribute value.
std::string escapeHTML(std::string_view text);

// A value that may be absent: escaped, or an em dash.
std::string escapeOrDash(const std::optional<std::string>& text);

// A query string value, percent-encoded (then escaped where it goes into an
// attribute).
std::string queryValue(std::string_view text);

// What every page around its content shows: who is signed in, the sign-out
// form, the navigation.
struct PageFrame {
    std::string title;                // plain text
    std::optional<std::string> user;  // signed in as (plain text); none on the sign-in page
    std::string role;                 // "viewer" or "operator"
    std::string csrfToken;            // for the sign-out form
    std::string activeNav;            // "overview", "failed", "search" or empty
};

// The whole document: `content` is markup written by the caller.
std::string renderPage(const PageFrame& frame, std::string_view content);

// "2026-12-18T08:30:00+07:00" shown as "2026-12-18 08:30:00"; other texts
// are returned as they are. The result still needs escaping.
std::string shortTime(std::string_view rfc3339);

}  // namespace tavrin::admin
