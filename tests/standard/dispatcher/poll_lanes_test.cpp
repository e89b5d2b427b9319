/*
 * Checks how rows that share keys are gathered into groups, and how those groups run on a bounded
 * number of parallel lanes. groupRows links rows through their keys, while runInLanes calls a work
 * function for the ids of each group. The lane tests record those calls as they happen and judge
 * concurrency and order from the record once runInLanes has returned.
 */
#include "standard/dispatcher/poll_lanes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::dispatcher {
namespace {

using namespace std::chrono_literals;
using Groups = std::vector<std::vector<std::string>>;

TEST(GroupRows, RowsThatShareAKeyDirectlyOrThroughOthersAreOneGroupInTheirOrder) {
    struct Case {
        const char* what;
        std::vector<PendingRow> rows;
        Groups groups;
    };
    // Groups come out in the order of their first row. In the chain case row 4 shares x:1 with row
    // 1 and p:b with row 2, so two groups already begun merge into 1, 2, 4, and 3 stays alone.
    const std::vector<Case> cases{
        {"no rows", {}, {}},
        {"rows without keys stand alone", {{"1", {}}, {"2", {}}}, {{"1"}, {"2"}}},
        {"distinct patients and accessions",
         {{"1", {"p:a", "x:1"}}, {"2", {"p:b", "x:2"}}, {"3", {"p:c", "x:3"}}},
         {{"1"}, {"2"}, {"3"}}},
        {"one patient's orders, apart in the batch",
         {{"1", {"p:a", "x:1"}}, {"2", {"p:b", "x:2"}}, {"3", {"p:a", "x:3"}}},
         {{"1", "3"}, {"2"}}},
        {"an accession's new order and its replacement under another patient",
         {{"1", {"p:a", "x:1"}}, {"2", {"p:b", "x:9"}}, {"3", {"p:c", "x:1"}}},
         {{"1", "3"}, {"2"}}},
        {"a chain: the last row ties two earlier groups together",
         {{"1", {"p:a", "x:1"}}, {"2", {"p:b", "x:2"}}, {"3", {"p:c", "x:3"}}, {"4", {"p:b", "x:1"}}},
         {{"1", "2", "4"}, {"3"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(groupRows(c.rows), c.groups) << c.what;
}

// What ran: each id's start and end, in the order they happened.
struct Trace {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> events;
    int running = 0;
    // High-water mark of `running`. It never falls, so awaitRunning succeeds even if another lane
    // has finished meanwhile.
    int mostAtOnce = 0;

    void add(const std::string& event, int delta) {
        std::lock_guard lock(mu);
        events.push_back(event);
        running += delta;
        mostAtOnce = std::max(mostAtOnce, running);
        changed.notify_all();
    }
    // Waits (a while) until `n` ids have run at once.
    void awaitRunning(int n) {
        std::unique_lock lock(mu);
        // The time limit turns missing parallelism into a failed expectation instead of a hung
        // test.
        changed.wait_for(lock, 5s, [&] { return mostAtOnce >= n; });
    }
};

TEST(RunInLanes, GroupsRunSideBySideAndAGroupsRowsOneAfterAnother) {
    const Groups groups{{"1", "4"}, {"2"}, {"3"}};
    Trace trace;
    runInLanes(groups, 3, [&](const std::string& id) {
        trace.add("start " + id, 1);
        // The first row of each group waits until all three groups run.
        if (id != "4") trace.awaitRunning(3);
        trace.add("end " + id, -1);
        return true;
    });
    EXPECT_EQ(trace.mostAtOnce, 3);
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < trace.events.size(); ++i) at[trace.events[i]] = i;
    // Four ids with a start and an end each. Checked before the lookups below, because operator[]
    // would insert 0 for a missing event.
    ASSERT_EQ(at.size(), 8u);
    EXPECT_LT(at["end 1"], at["start 4"]) << "a group's second row began before its first ended";
}

TEST(RunInLanes, NoMoreLanesThanAskedAndEveryRowOnce) {
    Groups groups;
    for (int g = 0; g < 20; ++g) groups.push_back({std::to_string(g) + "a", std::to_string(g) + "b"});
    Trace trace;
    runInLanes(groups, 4, [&](const std::string& id) {
        // Start and end add the same text, so a count of 2 below means the row ran once.
        trace.add(id, 1);
        std::this_thread::sleep_for(1ms);
        trace.add(id, -1);
        return true;
    });
    EXPECT_LE(trace.mostAtOnce, 4);
    std::map<std::string, int> seen;
    for (const std::string& e : trace.events) ++seen[e];
    EXPECT_EQ(seen.size(), 40u);
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 2) << id;
}

TEST(RunInLanes, ALaneWhoseWorkSaysStopTakesNothingMore) {
    const Groups groups{{"1", "2"}, {"3"}, {"4"}};
    // With a single lane the vector needs no lock. The false returned for row 1 must hold back row
    // 2 of the same group as well as groups 3 and 4.
    std::vector<std::string> done;
    runInLanes(groups, 1, [&](const std::string& id) {
        done.push_back(id);
        return id != "1";
    });
    EXPECT_EQ(done, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tavrin::dispatcher
