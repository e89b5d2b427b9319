#include "standard/dispatcher/poll_lanes.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <thread>

namespace tavrin::dispatcher {

namespace {

// The representative of `row`'s group (union-find, with path halving).
std::size_t groupRoot(std::vector<std::size_t>& parent, std::size_t row) {
    while (parent[row] != row) {
        parent[row] = parent[parent[row]];
        row = parent[row];
    }
    return row;
}

}  // namespace

std::vector<std::vector<std::string>> groupRows(const std::vector<PendingRow>& rows) {
    std::vector<std::size_t> parent(rows.size());
    std::iota(parent.begin(), parent.end(), 0);
    // The first row seen with each key; a later row with the same key joins
    // its group. The earlier row stays the representative, so a group's
    // representative is its first row.
    std::map<std::string, std::size_t> firstWithKey;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        for (const std::string& key : rows[row].keys) {
            auto [seen, added] = firstWithKey.emplace(key, row);
            if (added) continue;
            const std::size_t a = groupRoot(parent, seen->second);
            const std::size_t b = groupRoot(parent, row);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    }
    std::vector<std::vector<std::string>> groups;
    std::map<std::size_t, std::size_t> groupOfRoot;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        auto [found, added] = groupOfRoot.emplace(groupRoot(parent, row), groups.size());
        if (added) groups.emplace_back();
        groups[found->second].push_back(rows[row].id);
    }
    return groups;
}

void runInLanes(const std::vector<std::vector<std::string>>& groups, std::size_t lanes,
                const std::function<bool(const std::string&)>& work) {
    std::atomic<std::size_t> next{0};
    const auto lane = [&] {
        for (std::size_t g = next++; g < groups.size(); g = next++) {
            for (const std::string& id : groups[g]) {
                if (!work(id)) return;
            }
        }
    };
    const std::size_t running = std::min(lanes, groups.size());
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < running; ++i) others.emplace_back(lane);
    lane();
}

}  // namespace tavrin::dispatcher
