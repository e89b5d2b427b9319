#pragma once

// What a browser sends: form fields and query parameters
// (application/x-www-form-urlencoded) and cookies.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::admin {

class FormFields {
public:
    // "a=1&b=x+y&row=1&row=2": names and values percent-decoded, "+" a space.
    static FormFields parse(std::string_view encoded);

    // The first value of `name`; nullopt when absent.
    std::optional<std::string> first(std::string_view name) const;
    // The first value of `name` trimmed of white space; empty when absent.
    std::string text(std::string_view name) const;
    // Every value of `name`, in order.
    std::vector<std::string> all(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);

}  // namespace tavrin::admin
