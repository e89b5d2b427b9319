#include "admin/console/web_form.hpp"

#include "common/text/percent_encoding.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::admin {

FormFields FormFields::parse(std::string_view encoded) {
    FormFields form;
    while (!encoded.empty()) {
        const auto amp = encoded.find('&');
        const std::string_view pair = encoded.substr(0, amp);
        encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        form.fields_.emplace_back(text::percentDecode(name, true), text::percentDecode(value, true));
    }
    return form;
}

std::optional<std::string> FormFields::first(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (key == name) return value;
    }
    return std::nullopt;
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
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace tavrin::admin
