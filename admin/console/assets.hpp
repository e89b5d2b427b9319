#pragma once

// The console's style sheet, script and icon, compiled into the program so
// that a page needs nothing from anywhere else.

#include <optional>
#include <string_view>

namespace tavrin::admin {

struct Asset {
    std::string_view contentType;
    std::string_view body;
};

// The asset served at `path` ("/static/console.css"), or nullopt.
std::optional<Asset> findAsset(std::string_view path);

}  // namespace tavrin::admin
