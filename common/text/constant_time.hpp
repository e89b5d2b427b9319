#pragma once

// Comparison of secrets (keys, password hashes, tokens) whose duration does
// not tell where two texts first differ.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tavrin::text {

// Runs in time that depends only on the longer length, not on where the texts
// first differ.
inline bool constantTimeEquals(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

}  // namespace tavrin::text
