// The antivirus ("clamav"): the response bodies of requests its entries select are handed to a clamd
// daemon, and a body in which clamd names a virus is replaced by a block page.
//
// clamd is asked first with the STREAM command (a data connection to the port it announces); a
// clamd that does not know it (Debian's answers "UNKNOWN COMMAND") is asked again with INSTREAM on a
// new connection, and the exchange that worked is remembered per address. Every connect, write and
// read is bounded by the general section's timeouts. Whatever goes wrong with clamd lets the body
// through, logged: the proxy never stops serving because its scanner is away.
#pragma once

#include "config/section.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Filebuf;
struct CONNECTION_T;

// One entry, typed once by update().
struct ClamAV {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string templ; // empty: the section's
};

// The rules one update() publishes; never changed once published.
struct ClamAVRules {
    bool enabled = false;
    // A socket path (starting with "/") or a host; empty when none is usable, and then
    // `address_problem` says why.
    std::string address;
    std::string address_problem;
    int port = 0;      // clamd's TCP port, with a host
    std::string templ; // empty: "virus"
    std::vector<ClamAV> entries;
};

// ---- clamd's answers (pure) ----------------------------------------------------------------------

enum class ClamdVerdict { clean, infected, failed };

struct ClamdAnswer {
    ClamdVerdict verdict = ClamdVerdict::failed;
    std::string virus; // infected: the name clamd gave
};

// The verdict of one result line (its line end already removed), by its last blank-separated word:
// "OK" clean, "FOUND" infected (the virus is the word before it; a line without one is a failure),
// anything else (an ERROR, garbage, nothing) a failure.
ClamdAnswer clamav_answer(std::string_view line);

// clamd's reply to STREAM: the data port of a "PORT <n>" line; 0 when the line is not a PORT
// reply (clamd does not know the command: ask with INSTREAM instead); -1 for a PORT reply whose
// number is not a port from 1 to 65535.
int clamav_port_reply(std::string_view line);

// ---- the exchange with clamd ---------------------------------------------------------------------

// Where clamd listens and how long each step may take.
struct ClamdTarget {
    std::string address;     // a socket path ("/...") or a host name or address
    int port = 0;            // with a host
    int connect_timeout = 0; // seconds for a TCP connect (-1: no limit)
    int timeout = 0;         // seconds for each write and each reply line (-1: no limit)
};

struct ClamdScan {
    ClamdVerdict verdict = ClamdVerdict::failed;
    std::string virus;      // infected: the name clamd gave
    std::string problem;    // failed: what went wrong, for the log
    bool too_large = false; // failed because the body is over clamd's stream limit
};

// The longest reply line clamd may send; a longer one is a failure.
constexpr std::size_t CLAMD_LINE_MAX = 1024;

// Scans `body` with the clamd at `target`: STREAM first, INSTREAM when clamd does not know it, or
// straight away the exchange that last worked with this address. Called without any lock; takes
// the exchange memory's own lock only around the memory itself.
ClamdScan clamav_scan(const ClamdTarget &target, std::string_view body);

// Forgets which exchange each address speaks (a new configuration may point elsewhere).
void clamav_exchanges_forget();

// ---- the section ---------------------------------------------------------------------------------

class ClamAVSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration and registers clamav_respcheck and clamav_buffcheck.
    ClamAVSection();
    // Rebuilds the entries; a socket path longer than a socket address holds is refused here,
    // logged (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const ClamAVRules> rules_get();

    // The first enabled entry of `rules` whose profiles match the request; null when the section is
    // off or the request bypasses the antivirus.
    static const ClamAV *find(const ClamAVRules &rules, const CONNECTION_T *connection);
    // Whether the response body must be scanned: an entry applies, and it is not served from a
    // cached copy (that this request does not write) which clamd already found clean.
    bool check_match(CONNECTION_T *connection);
    // Scans the body. Infected: sends the block page (status 200; the record gets filter "ClamAV",
    // the virus as reason, TCP_DENIED, DIRECT, peer "korvane" and 403, not written) and returns
    // true. Clean: marks the request CONN_VIRUS_CHECKED, so that the copy it stores is not scanned
    // again. A failure passes the body, logged. No lock is held while clamd is asked.
    bool check_and_block(CONNECTION_T *connection, Filebuf *body);

private:
    std::shared_ptr<const ClamAVRules> rules_; // replaced by update(), copied under the read lock
    // The rules' enabled switch, readable without the lock: the section off (as shipped) costs a
    // request one load.
    std::atomic<bool> enabled_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern ClamAVSection *clamav_section;

// buffcheck processor: 1 when the body must be held for scanning.
int clamav_buffcheck(CONNECTION_T *connection, Filebuf *body);
// respcheck processor: check_and_block; 1 when blocked.
int clamav_respcheck(CONNECTION_T *connection, Filebuf *body);
