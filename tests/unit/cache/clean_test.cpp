/*
 * Checks how the cache cleaner picks what to evict: cache_clean_choose gets a hand-built
 * CleanInput, and its CleanChoice is compared through two short string encodings. Small builders
 * make candidates that live only in memory, on disk (mapped or not) or as discarded buffers. The
 * table test checks victim order and action, which stores end relieved, and the returned
 * threshold. A second test checks cache_clean_span.
 */
#include "cache/clean.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A candidate: id, last access, time stored, size and where it lives.
CleanCandidate mem(std::size_t id, std::time_t accessed, std::uint64_t size = 100) {
    CleanCandidate c;
    c.id = id;
    // Stored and accessed start equal; only discarded() gives a separate stored time, and the
    // discard case depends on that.
    c.accessed = c.stored = accessed;
    c.size = size;
    c.mem = true;
    return c;
}
CleanCandidate disk(std::size_t id, std::time_t accessed, int store, bool mapped, std::uint64_t size = 100) {
    CleanCandidate c = mem(id, accessed, size);
    // mapped decides whether the disk object also holds memory; the cases expect mapped ones to be
    // unmapped ("u") and unmapped ones dropped ("d").
    c.mem = mapped;
    c.disk = true;
    c.store = store;
    return c;
}
CleanCandidate discarded(std::size_t id, std::time_t stored, std::time_t accessed) {
    CleanCandidate c = mem(id, accessed);
    c.stored = stored;
    c.discard = true;
    return c;
}

// "1d 2u": the victims in order, each with its action (d: drop, u: unmap).
std::string victims(const CleanChoice &choice) {
    std::string out;
    for (const CleanVictim &v : choice.victims) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(v.id) + (v.action == CleanAction::drop ? "d" : "u");
    }
    return out;
}

std::string relieved(const CleanChoice &choice) {
    std::string out;
    // One character per store, in input order; with no stores the string is empty, as the
    // memory-only cases expect.
    for (bool r : choice.relieved)
        out += r ? '1' : '0';
    return out;
}

} // namespace

TEST(CleanTest, VictimsAreChosenLeastRecentlyUsedFirstUntilEveryLimitHolds) {
    struct Case {
        const char *what;
        std::vector<CleanCandidate> candidates;
        std::vector<CleanStore> stores;
        std::uint64_t mapped_bytes;
        int mapped_objects;
        std::uint64_t memory_target;
        int object_limit;
        std::time_t now;
        const char *victims;
        const char *relieved;
        std::time_t threshold;
    } cases[] = {
        {"memory over its target: the least recently used go, until it is under",
         {mem(0, 300), mem(1, 100), mem(2, 200)}, {}, 300, 3, 150, 2000, 1000, "1d 2d", "", 302},
        {"a disk object gives its memory back and keeps its file",
         {disk(0, 10, 0, true), disk(1, 20, 0, true)}, {{200, 1000}}, 200, 2, 50, 2000, 1000, "0u 1u", "1", 21},
        {"a store over its target loses its oldest files until it is under; another store is left alone",
         {disk(0, 30, 0, false), disk(1, 10, 0, false), disk(2, 20, 0, false), disk(3, 5, 1, false)},
         {{300, 150}, {50, 100}}, 0, 0, 1000, 2000, 1000, "1d 2d", "11", 31},
        {"a store still over its target after every file of it is not relieved",
         {disk(0, 10, 0, false, 10)}, {{300, 150}}, 0, 0, 1000, 2000, 1000, "0d", "0", 11},
        {"a discarded buffer older than a minute goes whatever its age; a younger one stays",
         {discarded(0, 900, 990), discarded(1, 950, 1), mem(2, 500)}, {}, 300, 3, 1000, 2000, 1000, "0d", "", 993},
        {"more mapped objects than the limit: memory goes even under its byte target",
         {mem(0, 1, 10), mem(1, 2, 10), mem(2, 3, 10)}, {}, 30, 3, 1000, 1, 1000, "0d 1d", "", 4},
        {"within one of the 128 steps of access time the walk order decides",
         {mem(0, 1001), mem(1, 1000), mem(2, 1), mem(3, 12800)}, {}, 400, 4, 150, 2000, 20000, "2d 0d 1d", "",
         12801},
        {"nothing over any limit: nothing goes, and a store reached under its target is not full",
         {disk(0, 50, 0, true), mem(1, 60)}, {{100, 1000}}, 200, 2, 1000, 2000, 1000, "", "1", 61},
        {"no candidates", {}, {{100, 10}}, 500, 1, 10, 2000, 1000, "", "0", 1},
    };
    for (const Case &c : cases) {
        CleanInput in;
        // Candidate order is part of the input: in the 128-step case, 0 (accessed 1001) goes
        // before 1 (accessed 1000) because both fall in one step and 0 is listed first.
        in.candidates = c.candidates;
        in.stores = c.stores;
        in.mapped_bytes = c.mapped_bytes;
        in.mapped_objects = c.mapped_objects;
        in.memory_target = c.memory_target;
        in.object_limit = c.object_limit;
        // now sets the age of discarded buffers: buffer 0, stored 100 seconds before 1000, goes,
        // while buffer 1, stored 50 seconds before, stays though its access time is 1.
        in.now = c.now;
        // First case traced: the access order is 1, 2, 0; dropping 1 leaves 200 mapped bytes,
        // still over 150, and dropping 2 leaves 100, so the walk stops at "1d 2d".
        CleanChoice choice = cache_clean_choose(in);
        EXPECT_EQ(victims(choice), c.victims) << c.what;
        EXPECT_EQ(relieved(choice), c.relieved) << c.what;
        EXPECT_EQ(choice.threshold, c.threshold) << c.what;
    }
}

TEST(CleanTest, TheSpanIsTheOldestAndNewestAccess) {
    std::time_t oldest = -1, newest = -1;
    cache_clean_span({}, &oldest, &newest);
    // An empty list reports 0 for both ends and overwrites the -1 presets.
    EXPECT_EQ(oldest, 0);
    EXPECT_EQ(newest, 0);
    cache_clean_span({mem(0, 40), mem(1, 7), mem(2, 90)}, &oldest, &newest);
    EXPECT_EQ(oldest, 7);
    EXPECT_EQ(newest, 90);
}
