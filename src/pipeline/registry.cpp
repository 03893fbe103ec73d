#include "pipeline/registry.h"

#include "http/header.h"
#include "net/filebuf.h"
#include "runtime/assert.h"
#include "runtime/mem.h"

#include <cstring>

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

// Calls call(entry) for every entry of kind in order, stopping after the first that returns 1 when
// stops is set; answered when the last call made returned 1.
template <class Entry, class Call>
static Stage run_kind(const std::vector<Entry> &entries, int kind, bool stops, Call call) {
    int result = 0;
    for (const Entry &e : entries) {
        if (e.kind != kind)
            continue;
        result = call(e);
        if (result == 1 && stops)
            break;
    }
    return result == 1 ? Stage::answered : Stage::next;
}

// ---- processors --------------------------------------------------------------------------------

int Processors::Add(ProcessorFn fn, int kind) {
    FATAL_ASSERT(fn && kind >= 0 && kind < processor_kind::count);
    return Append({kind, fn});
}

Stage Processors::Execute(int kind, CONNECTION_T *connection, Filebuf *buffer) const {
    FATAL_ASSERT(kind >= 0 && kind < processor_kind::count);
    return run_kind(entries_, kind, STOPS_AT_ONE[kind],
                    [=](const Processor &p) { return p.fn(connection, buffer); });
}

HeaderText Processors::RunOnHeader(int kind, CONNECTION_T *connection, char **text) const {
    if (!*text || !Has(kind))
        return HeaderText::unchanged;
    Filebuf fb;
    std::size_t len = std::strlen(*text) + 1; // the terminating zero is part of the buffer
    fb.Adopt(*text, len);
    *text = nullptr;
    const char *before = fb.data();
    Execute(kind, connection, &fb);
    // A processor that changes the text replaces the storage.
    bool changed = fb.data() != before || fb.len() != len;
    std::size_t changed_len = fb.len();
    *text = fb.Release();
    if (!changed)
        return HeaderText::unchanged;
    std::size_t block = *text ? strnlen(*text, changed_len) : 0;
    // Text without its terminating zero is no header text either.
    HeaderText outcome = block == 0                                                            ? HeaderText::empty
                         : block < changed_len && header_block_valid(std::string_view(*text, block)) ? HeaderText::changed
                                                                                                  : HeaderText::invalid;
    if (outcome != HeaderText::changed) {
        xfree(*text);
        *text = nullptr;
    }
    return outcome;
}

// ---- hooks -------------------------------------------------------------------------------------

int Hooks::Add(HookFn fn, int kind) {
    FATAL_ASSERT(fn && kind >= 0 && kind < hook_kind::count);
    return Append({kind, fn});
}

Stage Hooks::Execute(int kind, void *a, void *b) const {
    FATAL_ASSERT(kind >= 0 && kind < hook_kind::count);
    return run_kind(entries_, kind, true, [=](const Hook &h) { return h.fn(a, b); });
}

// ---- protocols ---------------------------------------------------------------------------------

int Protocols::Add(ProtocolFn fn, const char *name) {
    FATAL_ASSERT(fn && name);
    return Append({name, fn});
}

std::optional<Stage> Protocols::Execute(const char *name, CONNECTION_T *connection) const {
    if (!name)
        return std::nullopt;
    for (const Protocol &p : entries_)
        if (p.name == name)
            return p.fn(connection) == -1 ? std::nullopt : std::optional<Stage>(Stage::answered);
    return std::nullopt;
}
