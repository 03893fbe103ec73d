// The "general" section: the proxy's own name, the server pool limits, and per-profile timeouts,
// buffer limits, compression and forwarding headers.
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
};

class GeneralSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    GeneralSection();
    void update() override;

    // The first enabled entry whose profile lists match the connection's; null when none does.
    // The read lock must be held; the result is valid only while it is.
    const General *find(const CONNECTION_T *connection) const;

    // Per-request values: the matching entry's, or the default when no entry matches. The three
    // timeouts are also stored in the connection record. Each takes the read lock once.
    int ctimeout_get(CONNECTION_T *connection);
    int timeout_get(CONNECTION_T *connection);
    int keeptimeout_get(CONNECTION_T *connection);
    std::uint32_t maxdbuffer_get(CONNECTION_T *connection);
    std::uint32_t maxubuffer_get(CONNECTION_T *connection);
    int bufferwait_get(CONNECTION_T *connection);
    int compressout_get(CONNECTION_T *connection);
    int compressin_get(CONNECTION_T *connection);
    int xforwardedfor_get(CONNECTION_T *connection);
    int via_get(CONNECTION_T *connection);
    // Whether a CONNECT tunnel may reach `port` (true when no entry matches).
    bool cportrange_check(CONNECTION_T *connection, int port);
    // Whether responses of `mime` are compressed towards the client.
    bool encodemime_check(CONNECTION_T *connection, const char *mime);

    int linelength_get() { return atomic_read(linelength_); }
    int poolsize_get() { return atomic_read(poolsize_); }
    int pooltimeout_get() { return atomic_read(pooltimeout_); }
    // The configured host name (copied under the read lock).
    std::string hostname_get();

private:
    template <class T, class Fn> T entry_value(CONNECTION_T *connection, T fallback, Fn pick);

    std::vector<General> entries_; // rebuilt by update(), read under the read lock
    const std::string *hostname_ = nullptr; // global field 0
    const int *linelength_ = nullptr;       // global field 2
    const int *poolsize_ = nullptr;         // global field 3
    const int *pooltimeout_ = nullptr;      // global field 4
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern GeneralSection *general_section;
