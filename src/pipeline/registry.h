// The processor, hook and protocol registries: how the request driver reaches the filters
// without naming them.
//
// Each filtering section registers plain functions from its constructor; the pipeline then runs
// every function of a kind at a fixed point, in registration order (which is the order in which
// config() constructs the sections).
//
// Thread rule: the registries are written only during start-up, by the main thread, before any
// worker exists; afterwards many workers read them at once without a lock. Nothing registers or
// removes after start-up.
#pragma once

#include "pipeline/stage.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Processor kinds. "Stops" means Execute stops after the first processor that returns 1.
namespace processor_kind {
constexpr int reqcheck = 0;   // request driver, before the cache; 1 = answered or blocked; stops; no buffer
constexpr int reqmod = 1;     // on the buffered request body before any response exists; stops
constexpr int respcheck = 2;  // on a buffered response body; 1 = answered or blocked; stops
constexpr int respmod = 3;    // on the response body once respcheck let it pass; every one runs
constexpr int buffcheck = 4;  // no buffer; 1 = this filter needs the whole response body; stops
constexpr int reqheader = 5;  // on the raw request header text; every one runs
constexpr int respheader = 6; // on the raw response header text; every one runs
constexpr int auth = 7;       // on the request body; 1 = answered (challenge or refusal); stops
constexpr int count = 8;      // number of kinds
} // namespace processor_kind

// Hook kinds. Hooks::Execute stops after the first hook that returns 1, whatever the kind.
namespace hook_kind {
constexpr int startup = 0;     // once, after the configuration is loaded; both arguments null
constexpr int prerespmod = 1;  // before the response checks; (connection, buffered body)
constexpr int postrespmod = 2; // after response processing; (connection, buffered body)
constexpr int count = 3;       // number of kinds
} // namespace hook_kind

// A processor gets the connection and the kind's buffer (null for kinds 0 and 4). For kinds 5 and
// 6 the buffer holds the header text with its terminating zero counted in its length; a processor
// that changes the text replaces the storage (Filebuf::Swap), never edits it in place, and the
// caller then takes whatever storage it holds.
// Returns 1 (answered, blocked, or needs the body, by kind) or 0 (go on).
using ProcessorFn = int (*)(CONNECTION_T *connection, Filebuf *buffer);
// A hook gets two opaque pointers (see hook_kind). Returns 1 when it answered the client, else 0.
using HookFn = int (*)(void *a, void *b);
// A protocol handler serves the connection's request for its URL scheme; returns its own status,
// -1 when it declines the request.
using ProtocolFn = int (*)(CONNECTION_T *connection);

struct Processor {
    int kind;
    ProcessorFn fn;
};

struct Hook {
    int kind;
    HookFn fn;
};

struct Protocol {
    std::string name; // URL scheme, compared exactly (case-sensitive)
    ProtocolFn fn;
};

// An ordered list of entries, each holding a function `fn` that appears in it at most once. The
// registries below add what tells their entries apart (a kind, a name) and how they run.
template <class Entry> class Registry {
public:
    using Fn = decltype(Entry::fn);

    // Removes the first entry of fn. Returns 1 when one was removed, else 0.
    int Remove(Fn fn) {
        auto found =
            std::find_if(entries_.begin(), entries_.end(), [fn](const Entry &e) { return e.fn == fn; });
        if (found == entries_.end())
            return 0;
        entries_.erase(found);
        return 1;
    }
    // The registered entries in order (for the start-up checks).
    const std::vector<Entry> &entries() const { return entries_; }

protected:
    // Appends entry. Returns 1, or 0 without change when its fn is already registered (whatever
    // the rest of the entry says).
    int Append(Entry entry) {
        if (std::any_of(entries_.begin(), entries_.end(),
                        [&entry](const Entry &e) { return e.fn == entry.fn; }))
            return 0;
        entries_.push_back(std::move(entry));
        return 1;
    }

    std::vector<Entry> entries_;
};

// What the header processors made of a header text (Processors::RunOnHeader).
enum class HeaderText {
    unchanged, // the text is as it was
    changed,   // the text is new, and one valid header block
    empty,     // the processors left no text
    invalid,   // the processors left a text that is not one valid header block
};

class Processors : public Registry<Processor> {
public:
    // Appends fn under kind (0 to processor_kind::count - 1). Returns 1, or 0 without change when
    // fn is already registered under any kind. A null fn or an unknown kind is a fatal assertion.
    int Add(ProcessorFn fn, int kind);
    // Calls every processor of kind in order; kinds reqcheck, reqmod, respcheck, buffcheck and auth
    // stop after the first call that returns 1. Stage::answered when the last call made returned 1
    // (for buffcheck: a filter needs the whole body), Stage::next otherwise or when none ran.
    // An unknown kind is a fatal assertion.
    Stage Execute(int kind, CONNECTION_T *connection, Filebuf *buffer) const;
    // Whether any processor of kind is registered (callers skip preparing a buffer nobody reads).
    bool Has(int kind) const {
        return std::any_of(entries_.begin(), entries_.end(), [kind](const Processor &p) { return p.kind == kind; });
    }
    // Runs the processors of kind (reqheader or respheader) over *text, a header block on the heap
    // (xmalloc) ended by its zero, without copying it. With `changed` *text is the new text; with
    // `empty` or `invalid` it is freed and null; with `unchanged` it is as it was.
    HeaderText RunOnHeader(int kind, CONNECTION_T *connection, char **text) const;
};

class Hooks : public Registry<Hook> {
public:
    // Appends fn under kind (0 to hook_kind::count - 1). Returns 1, or 0 without change when fn is
    // already registered under any kind. A null fn or an unknown kind is a fatal assertion.
    int Add(HookFn fn, int kind);
    // Calls every hook of kind in order, stopping after the first that returns 1. Stage::answered
    // when that happened, Stage::next otherwise or when none ran. An unknown kind is a fatal
    // assertion.
    Stage Execute(int kind, void *a, void *b) const;
};

class Protocols : public Registry<Protocol> {
public:
    // Appends fn for the scheme name (copied). Returns 1, or 0 without change when fn is already
    // registered under any name. A null fn or name is a fatal assertion.
    int Add(ProtocolFn fn, const char *name);
    // Runs the first handler whose name equals name exactly (case-sensitive): Stage::answered once
    // it has served the request. No value when the scheme is not handled here: no handler has the
    // name (or name is null), or the handler returned -1 to decline it.
    std::optional<Stage> Execute(const char *name, CONNECTION_T *connection) const;
};

// The process-wide registries: empty before main runs (constant-initialised, so no start-up
// order matters), filled by the section constructors in config(), unchanged until the process ends.
extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;
