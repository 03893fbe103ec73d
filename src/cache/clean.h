// The cleaner's choice of victims: a pure function over a snapshot of the objects nobody uses, so
// that which objects a cleaning removes is decided apart from the table it works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

// One unused object as the cleaner sees it.
struct CleanCandidate {
    std::size_t id = 0; // the caller's name for it (its place in the caller's snapshot)
    std::time_t accessed = 0;
    std::time_t stored = 0;
    std::uint64_t size = 0; // header text plus body
    bool mem = false;       // mapped (CACHE_MEM)
    bool disk = false;      // has its file on `store` (CACHE_DISK)
    bool discard = false;   // a buffer of one request's response (CACHE_DISCARD)
    int store = -1;         // index into CleanInput::stores; -1 for none
};

// A store's bytes and what a cleaning brings them down to.
struct CleanStore {
    std::uint64_t used = 0;
    std::uint64_t target = 0;
};

struct CleanInput {
    std::vector<CleanCandidate> candidates; // in the order of the table's walk
    std::vector<CleanStore> stores;
    std::uint64_t mapped_bytes = 0;
    int mapped_objects = 0;
    std::uint64_t memory_target = 0; // mapped bytes a cleaning brings memory down to
    int object_limit = 0;            // mapped objects beyond which mapped ones go too
    std::time_t now = 0;
};

enum class CleanAction {
    drop,  // the object goes, with its file
    unmap, // a disk object gives its memory back and stays on disk
};

struct CleanVictim {
    std::size_t id;
    CleanAction action;
};

struct CleanChoice {
    std::vector<CleanVictim> victims; // in the order they are to go
    // Per store: a disk object of it was reached with the store at or under its target, so the
    // store is no longer full.
    std::vector<bool> relieved;
    // Where the next cleaning's walk starts: past the newest access time the walk covered.
    std::time_t threshold = 0;
};

// The oldest and newest access times among the candidates (0 and 0 when there are none).
void cache_clean_span(const std::vector<CleanCandidate> &candidates, std::time_t *oldest,
                      std::time_t *newest);

// Least recently used first, in 128 steps of access time between the oldest and the newest
// candidate (within a step, walk order): a discarded buffer older than a minute goes whatever its
// age; a disk object goes while its store is over its target; a mapped object gives its memory
// back while memory is over its target or there are more mapped objects than the limit (a disk
// object is unmapped, a memory-only one goes). Each victim's bytes are counted off before the
// next is chosen.
CleanChoice cache_clean_choose(const CleanInput &in);
