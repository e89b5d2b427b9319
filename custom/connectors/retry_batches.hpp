#pragma once

// The connectors that retry (report verification, HIS order writer) make up
// to two batches of N attempts with a pause between the batches. N comes from
// the handler's "retry_attempts" setting.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tavrin::custom {

inline constexpr std::int64_t kDefaultRetryBatchSize = 2;

// N: 2 when the setting is absent or not a decimal integer; a count below 1
// counts as 1, so an item always gets at least one attempt per batch. Counts
// so large that 2 × N would not fit are held at the largest that does.
inline std::int64_t retryBatchSize(const std::string* setting) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() / 2;
    if (setting == nullptr) return kDefaultRetryBatchSize;
    std::string_view text = *setting;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultRetryBatchSize;
    return n < 1 ? 1 : std::min(n, kLargest);
}

}  // namespace tavrin::custom
