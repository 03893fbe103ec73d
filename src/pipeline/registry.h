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

#include <string>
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
// 6 the buffer holds the header text with its terminating zero counted in its length; the
// processor may replace the storage, and the caller then takes whatever storage it holds.
// Returns 1 (answered, blocked, or needs the body, by kind) or 0 (go on).
using ProcessorFn = int (*)(CONNECTION_T *connection, Filebuf *buffer);
// A hook gets two opaque pointers (see hook_kind). Returns 1 when it answered the client, else 0.
using HookFn = int (*)(void *a, void *b);
// A protocol handler serves the connection's request for its URL scheme; returns its own status.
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

class Processors {
public:
    // Appends fn under kind (0 to processor_kind::count - 1). Returns 1, or 0 without change when
    // fn is already registered under any kind. A null fn or an unknown kind is a fatal assertion.
    int Add(ProcessorFn fn, int kind);
    // Removes the first entry of fn. Returns 1 when one was removed, else 0.
    int Remove(ProcessorFn fn);
    // Calls every processor of kind in order; kinds reqcheck, reqmod, respcheck, buffcheck and auth
    // stop after the first call that returns 1. Returns the last call's result, 0 when none ran.
    // An unknown kind is a fatal assertion.
    int Execute(int kind, CONNECTION_T *connection, Filebuf *buffer) const;
    // The registered entries in order (for the start-up checks).
    const std::vector<Processor> &entries() const { return entries_; }

private:
    std::vector<Processor> entries_;
};

class Hooks {
public:
    // Appends fn under kind (0 to hook_kind::count - 1). Returns 1, or 0 without change when fn is
    // already registered under any kind. A null fn or an unknown kind is a fatal assertion.
    int Add(HookFn fn, int kind);
    // Removes the first entry of fn. Returns 1 when one was removed, else 0.
    int Remove(HookFn fn);
    // Calls every hook of kind in order, stopping after the first that returns 1. Returns the
    // last call's result, 0 when none ran. An unknown kind is a fatal assertion.
    int Execute(int kind, void *a, void *b) const;
    // The registered entries in order (for the start-up checks).
    const std::vector<Hook> &entries() const { return entries_; }

private:
    std::vector<Hook> entries_;
};

class Protocols {
public:
    // Appends fn for the scheme name (copied). Returns 1, or 0 without change when fn is already
    // registered under any name. A null fn or name is a fatal assertion.
    int Add(ProtocolFn fn, const char *name);
    // Removes the first entry of fn. Returns 1 when one was removed, else 0.
    int Remove(ProtocolFn fn);
    // Runs the first handler whose name equals name exactly (case-sensitive) and returns its
    // result; -1 when none matches (or name is null).
    int Execute(const char *name, CONNECTION_T *connection) const;
    // The registered entries in order (for the start-up checks).
    const std::vector<Protocol> &entries() const { return entries_; }

private:
    std::vector<Protocol> entries_;
};

// The process-wide registries: empty before main runs (constant-initialised, so no start-up
// order matters), filled by the section constructors in config(), unchanged until the process ends.
extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;
