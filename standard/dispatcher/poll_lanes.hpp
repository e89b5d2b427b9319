#pragma once

// How a poll pass works through its batch of orders: several rows at once,
// each waiting mostly on the FHIR server and the PACS, but never two rows
// that touch the same patient or the same accession number. Rows that share
// such a key, directly or through other rows of the batch, form one group;
// a group's rows go one after another in ascending id order on one lane, so
// that a patient's Patient and PACS writes and an accession's ServiceRequest
// reach the peers in the order the HIS wrote the rows (a replacement after
// its new order, a cancellation after both). Groups run side by side, on up
// to kPollLanes lanes; the pass ends when every lane has.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::dispatcher {

// The most rows of one poll pass worked at the same time.
inline constexpr std::size_t kPollLanes = 4;

// A waiting row as the pass found it: its id (decimal text) and the keys
// that tie it to other rows (empty: it stands alone).
struct PendingRow {
    std::string id;
    std::vector<std::string> keys;
};

// The ids of `rows` in groups: rows that share a key, directly or through
// other rows, in one group, in the order given; the groups in the order of
// their first row.
std::vector<std::vector<std::string>> groupRows(const std::vector<PendingRow>& rows);

// Runs `work` on the ids of every group, a group's ids one after another on
// one lane, up to `lanes` groups at once (the calling thread is one of the
// lanes); returns when every lane is done. A lane whose `work` returns false
// takes nothing more (the stop). `work` must not throw.
void runInLanes(const std::vector<std::vector<std::string>>& groups, std::size_t lanes,
                const std::function<bool(const std::string&)>& work);

}  // namespace tavrin::dispatcher
