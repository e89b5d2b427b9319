/*
 * Writes the frame around a console page and the small text conversions that pages share.
 * renderPage escapes the title and has the header built from the PageFrame, but it puts the
 * content in as it is, so any outside text in there must have been escaped before the call.
 */
#include "admin/console/html.hpp"

#include <fmt/format.h>

#include "common/text/percent_encoding.hpp"

namespace tavrin::admin {

// Reads the text once, character by character, so the & of a reference just written is not escaped
// again: R&D becomes R&amp;D. Calling it twice on the same text would show the reference itself to
// the reader. The bytes of UTF-8 letters pass unchanged.
std::string escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escapeOrDash(const std::optional<std::string>& text) { return text ? escapeHTML(*text) : std::string("—"); }

std::string queryValue(std::string_view text) { return text::percentEncode(text); }

std::string shortTime(std::string_view rfc3339) {
    // YYYY-MM-DDTHH:MM:SS, then a fraction and an offset.
    if (rfc3339.size() < 19 || rfc3339[10] != 'T') return std::string(rfc3339);
    // The fraction and the offset are cut off without converting the time, so 08:30 at +07:00
    // stays 08:30.
    std::string out(rfc3339.substr(0, 19));
    out[10] = ' ';
    return out;
}

namespace {

// An activeNav that equals no key, such as the empty one, leaves the links unmarked.
std::string navLink(const PageFrame& frame, std::string_view key, std::string_view href, std::string_view label) {
    return fmt::format(R"(<a href="{}"{}>{}</a>)", href, frame.activeNav == key ? R"( aria-current="page")" : "",
                       label);
}

std::string header(const PageFrame& frame) {
    // Without a user there is no session to act in, so the navigation, the search box and the
    // sign-out form with its token are left out.
    if (!frame.user) {
        return R"(<header class="top"><span class="brand"><img src="/static/icon.svg" alt="" width="20" height="20"> )"
               R"(tavrinmiddle console</span></header>)";
    }
    return fmt::format(
        R"(<header class="top"><span class="brand"><img src="/static/icon.svg" alt="" width="20" height="20"> )"
        R"(tavrinmiddle console</span><nav class="main">{}{}{}</nav>)"
        R"(<form id="search-box" class="search-box" method="get" action="/search">)"
        R"(<input name="q" type="search" placeholder="Accession or patient id" aria-label="Search"></form>)"
        R"(<span class="who">{} <span class="role">{}</span></span>)"
        R"(<form id="signout-form" method="post" action="/signout"><input type="hidden" name="csrf" value="{}">)"
        R"(<button id="signout" type="submit">Sign out</button></form></header>)",
        navLink(frame, "overview", "/", "Overview"), navLink(frame, "failed", "/failed", "Failed and stuck"),
        navLink(frame, "search", "/search", "Search"), escapeHTML(*frame.user), escapeHTML(frame.role),
        escapeHTML(frame.csrfToken));
}

}  // namespace

std::string renderPage(const PageFrame& frame, std::string_view content) {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"
        "<title>{} · tavrinmiddle</title>"
        R"(<link rel="stylesheet" href="/static/console.css"><link rel="icon" href="/static/icon.svg" type="image/svg+xml">)"
        R"(<script src="/static/console.js" defer></script></head><body>{}<main>{}</main></body></html>)",
        escapeHTML(frame.title), header(frame), content);
}

}  // namespace tavrin::admin
