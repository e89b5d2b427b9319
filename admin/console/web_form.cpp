/*
 * Splits a form or query string once into name and value pairs, which the lookups then scan from
 * the front; cookieValue reads the raw header by itself and decodes nothing.
 */
#include "admin/console/web_form.hpp"

#include "common/http/url.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::admin {

// The form rules are those of a query string.
FormFields FormFields::parse(std::string_view encoded) {
    FormFields form;
    form.fields_ = http::parseQuery(encoded);
    return form;
}

std::optional<std::string> FormFields::first(std::string_view name) const {
    return http::firstQueryValue(fields_, name);
}

std::string FormFields::text(std::string_view name) const {
    const auto value = first(name);
    return value ? std::string(text::trimSpace(*value)) : std::string();
}

std::vector<std::string> FormFields::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : fields_) {
        if (key == name) out.push_back(value);
    }
    return out;
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view item = header.substr(0, semi);
        // Without a further ";" the header becomes empty, which ends the loop after this item.
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto eq = item.find('=');
        // Splits at the first "=", so "sid=a=b" gives "a=b"; an item without "=" is passed over,
        // and the first match wins.
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace tavrin::admin
