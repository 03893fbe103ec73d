#include "pipeline/registry.h"

#include "runtime/assert.h"

#include <algorithm>

static constexpr const char kModule[] = "src/main";

// constinit: a section constructor may register before any dynamic initialiser of this file ran.
constinit Processors processors;
constinit Hooks hooks;
constinit Protocols protocols;

// Whether a result of 1 ends the run, by processor kind. The modifying kinds let every filter
// change the buffer in turn; the deciding kinds stop at the first that answered.
static constexpr bool STOPS_AT_ONE[processor_kind::count] = {
    true,  // reqcheck
    true,  // reqmod
    true,  // respcheck
    false, // respmod
    true,  // buffcheck
    false, // reqheader
    false, // respheader
    true,  // auth
};

// Removes the first entry whose fn is fn; 1 when one was removed.
template <class Entry, class Fn> static int remove_first(std::vector<Entry> &entries, Fn fn) {
    auto found = std::find_if(entries.begin(), entries.end(), [fn](const Entry &e) { return e.fn == fn; });
    if (found == entries.end())
        return 0;
    entries.erase(found);
    return 1;
}

template <class Entry, class Fn> static bool registered(const std::vector<Entry> &entries, Fn fn) {
    return std::any_of(entries.begin(), entries.end(), [fn](const Entry &e) { return e.fn == fn; });
}

// ---- processors --------------------------------------------------------------------------------

int Processors::Add(ProcessorFn fn, int kind) {
    FATAL_ASSERT(fn && kind >= 0 && kind < processor_kind::count);
    if (registered(entries_, fn))
        return 0;
    entries_.push_back({kind, fn});
    return 1;
}

int Processors::Remove(ProcessorFn fn) {
    return remove_first(entries_, fn);
}

int Processors::Execute(int kind, CONNECTION_T *connection, Filebuf *buffer) const {
    FATAL_ASSERT(kind >= 0 && kind < processor_kind::count);
    int result = 0;
    for (const Processor &p : entries_) {
        if (p.kind != kind)
            continue;
        result = p.fn(connection, buffer);
        if (result == 1 && STOPS_AT_ONE[kind])
            break;
    }
    return result;
}

// ---- hooks -------------------------------------------------------------------------------------

int Hooks::Add(HookFn fn, int kind) {
    FATAL_ASSERT(fn && kind >= 0 && kind < hook_kind::count);
    if (registered(entries_, fn))
        return 0;
    entries_.push_back({kind, fn});
    return 1;
}

int Hooks::Remove(HookFn fn) {
    return remove_first(entries_, fn);
}

int Hooks::Execute(int kind, void *a, void *b) const {
    FATAL_ASSERT(kind >= 0 && kind < hook_kind::count);
    int result = 0;
    for (const Hook &h : entries_) {
        if (h.kind != kind)
            continue;
        result = h.fn(a, b);
        if (result == 1)
            break;
    }
    return result;
}

// ---- protocols ---------------------------------------------------------------------------------

int Protocols::Add(ProtocolFn fn, const char *name) {
    FATAL_ASSERT(fn && name);
    if (registered(entries_, fn))
        return 0;
    entries_.push_back({name, fn});
    return 1;
}

int Protocols::Remove(ProtocolFn fn) {
    return remove_first(entries_, fn);
}

int Protocols::Execute(const char *name, CONNECTION_T *connection) const {
    if (!name)
        return -1;
    for (const Protocol &p : entries_)
        if (p.name == name)
            return p.fn(connection);
    return -1;
}
