// The "general" section: the proxy's own name, the server pool limits, and per-profile timeouts,
// buffer limits, compression, forwarding headers and what becomes of bodies the filters cannot decode.
#pragma once

#include "config/regexp.h"
#include "config/section.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct CONNECTION_T;

// One entry, typed once by update().
struct General {
    bool enabled;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    int ctimeout, timeout, keeptimeout;
    std::uint32_t maxdbuffer, maxubuffer;
    int bufferwait;
    PortRangeList cportrange;
    std::string encodemime;
    std::shared_ptr<const Regex> encodemime_pattern; // null when empty or not compiled
    int compressout, compressin, xforwardedfor, via;
    int passundecodable;
    std::uint32_t maxpbuffer;
};

class GeneralSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    GeneralSection();
    void update() override;

    // Per-request values: the matching entry's, or the default when no entry matches. The three
    // timeouts are also stored in the connection record. The entry is chosen once per request
    // (from the entries as the request first reads them) and again only when the request's
    // profile lists are replaced.
    int ctimeout_get(CONNECTION_T *connection);
    int timeout_get(CONNECTION_T *connection);
    int keeptimeout_get(CONNECTION_T *connection);
    std::uint32_t maxdbuffer_get(CONNECTION_T *connection);
    std::uint32_t maxubuffer_get(CONNECTION_T *connection);
    // Seconds a client waits for a download held for the filters before it is answered with the
    // "downloading" page (0: it waits to the end).
    int bufferwait_get(CONNECTION_T *connection);
    // The most a response held for the filters may be with the URL command "process" (0 when no
    // entry matches: the command then holds nothing beyond the download buffer).
    std::uint32_t maxpbuffer_get(CONNECTION_T *connection);
    int compressout_get(CONNECTION_T *connection);
    int compressin_get(CONNECTION_T *connection);
    int xforwardedfor_get(CONNECTION_T *connection);
    int via_get(CONNECTION_T *connection);
    // 1 when a body the filters need but cannot decode may go unfiltered to a client that reads its
    // coding; 0 (also with no entry) when such a response is refused.
    int passundecodable_get(CONNECTION_T *connection);
    // Lets the connection's next getter read the entries as they stand now instead of those its
    // request first read; for the values that outlast the request (the next one's timeouts).
    void reread(CONNECTION_T *connection);
    // Whether a CONNECT tunnel may reach `port` (true when no entry matches).
    bool cportrange_check(CONNECTION_T *connection, int port);
    // Whether responses of `mime` are compressed towards the client.
    bool encodemime_check(CONNECTION_T *connection, const char *mime);

    int linelength_get() { return atomic_read(linelength_); }
    int poolsize_get() { return atomic_read(poolsize_); }
    int pooltimeout_get() { return atomic_read(pooltimeout_); }
    // The configured host name (copied under the read lock).
    std::string hostname_get();
    // The bearer token that admits a scraper to the interface's metrics; empty: none does. A secret:
    // never logged.
    std::string metricstoken_get() { return atomic_read(metricstoken_); }
    // How many downloads may go on into the cache after their client was let go with the
    // "downloading" page; each holds a worker. 0: none.
    int maxdetached_get() { return atomic_read(maxdetached_); }

private:
    // The entry the request uses, matched if the request has none yet or its lists changed.
    const General *choose(CONNECTION_T *connection);
    template <class T, class Fn> T entry_value(CONNECTION_T *connection, T fallback, Fn pick);

    // Replaced whole by update(), copied under the read lock; never changed in place, so a
    // request may keep reading the copy it took.
    std::shared_ptr<const std::vector<General>> entries_;
    const std::string *hostname_ = nullptr;     // global field 0
    const int *linelength_ = nullptr;           // global field 2
    const int *poolsize_ = nullptr;             // global field 3
    const int *pooltimeout_ = nullptr;          // global field 4
    const std::string *metricstoken_ = nullptr; // global field 5
    const int *maxdetached_ = nullptr;          // global field 6
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern GeneralSection *general_section;
