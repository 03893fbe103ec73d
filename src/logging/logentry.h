// LogEntry: the access-log record of one request, written in two formats: the access log
// (slogfile, -a) and the extended log (elogfile, -e). Both files rotate with the native log.
//
// A record lives in its connection and is used by the one thread that owns the connection; it has
// no lock. Writing formats the record first and then appends it with one write under the file's
// own lock (LogFile).
#pragma once

#include "runtime/logfile.h"

#include <cstdint>
#include <string>
#include <sys/time.h>

// Cache result codes (LogEntry::set_cachecode); any other value prints "UNSPECIFIED".
namespace cache_code {
constexpr int TCP_HIT = 1;
constexpr int TCP_MISS = 2;
constexpr int TCP_REFRESH_HIT = 3;
constexpr int TCP_REF_FAIL_HIT = 4;
constexpr int TCP_REFRESH_MISS = 5;
constexpr int TCP_CLIENT_REFRESH = 6;
constexpr int TCP_IMS_HIT = 7;
constexpr int TCP_IMS_MISS = 8;
constexpr int TCP_DENIED = 9; // answered or refused by the proxy itself
constexpr int UDP_HIT = 10;
constexpr int UDP_MISS = 11;
constexpr int UDP_HIT_OBJ = 12;
constexpr int UDP_DENIED = 13;
constexpr int UDP_INVALID = 14;
constexpr int DNS_FAILED = 15;
constexpr int TCP_CONNECTION_FAILED = 16;
} // namespace cache_code

// How the object was fetched (LogEntry::set_peercode); any other value prints "NONE".
namespace peer_code {
constexpr int DIRECT = 1;
constexpr int FIREWALL_IP_DIRECT = 2;
constexpr int FIRST_PARENT_MISS = 3;
constexpr int FIRST_UP_PARENT = 4;
constexpr int LOCAL_IP_DIRECT = 5;
constexpr int SIBLING_HIT = 6;
constexpr int NO_DIRECT_FAIL = 7;
constexpr int NO_PARENT_DIRECT = 8;
constexpr int PARENT_HIT = 9;
constexpr int SINGLE_PARENT = 10;
constexpr int SOURCE_FASTEST = 11;
constexpr int PARENT_UDP_HIT_OBJ = 12;
constexpr int SIBLING_UDP_HIT_OBJ = 13;
constexpr int PASSTHROUGH_PARENT = 14;
constexpr int SSL_PARENT_MISS = 15;
constexpr int DEFAULT_PARENT = 16;
constexpr int ROUNDROBIN_PARENT = 17;
constexpr int CLOSEST_PARENT_MISS = 18;
constexpr int CLOSEST_DIRECT = 19; // printed "CLOEST_DIRECT", the spelling log readers expect
constexpr int CARP = 20;           // a CARP member; outside the names: printed "NONE"
} // namespace peer_code

// The first line of a new access log and of a new extended log.
extern const char access_legend[];
extern const char apache_legend[];

// Most members are filled in directly by the stages that handle the request; the comment says
// what Reset() does to each. Members left alone by Reset keep the previous request's value on a
// kept-alive connection unless the new request sets them.
class LogEntry {
public:
    std::string client = "-";           // client address, or the request's X-Forwarded-For; kept
    struct timeval start {};            // when the request's header had arrived; Reset: now
    struct timeval end {};              // when the record was last formatted (Build); kept
    int status = 0;                     // HTTP status sent to the client; Reset: 0
    std::uint64_t size = 0;             // body bytes sent; Reset: 0
    std::string method = "-";           // request method; Reset: "-"
    std::string url = "-";              // request URL; Reset: "-"
    std::string username = "-";         // user identity; kept
    std::string peer = "-";             // host that answered: upstream, origin or "korvane"; Reset: "-"
    std::string mime = "-";             // Content-Type of the response; Reset: "-"
    std::string referer = "-";          // the request's Referer; kept
    std::string useragent = "-";        // the request's User-Agent; kept
    std::string filter_name = "-";      // label of the filter that decided the answer; Reset: "-"
    std::string filtering_reason = "-"; // that filter's reason; Reset: "-"
    std::string profiles = "-";         // the request's profile names, comma-separated; Reset: "-"
    std::string interface_ip;           // local address the client connected to; kept
    std::string interface_port;         // local port, decimal; kept
    unsigned client_id = 0;             // the connection's client id; kept

    // Prepares the record for a new request (see the member comments); start becomes now.
    void Reset();

    // Sets the cache result code (cache_code::*); any value is accepted.
    void set_cachecode(int code) { cachecode_ = code; }
    // Sets how the object was fetched (peer_code::*); any value is accepted.
    void set_peercode(int code) { peercode_ = code; }
    // Name of the cache code, "UNSPECIFIED" for an unknown one; static text.
    const char *cachecode() const;
    // Name of the peer code, "NONE" for an unknown one; static text.
    const char *peercode() const;
    // The codes themselves.
    int cachecode_value() const { return cachecode_; }
    int peercode_value() const { return peercode_; }

    // Sets end to now and returns the access-log record: the fields separated by blanks, then a
    // newline, so that a reader following the file sees each record as soon as it is written.
    // Control bytes, '"' and '\' of every text field are written as
    // "\xNN", so a request can never start or forge a line.
    std::string Build();
    // Sets end to now and returns the extended-log record, escaped the same way; its date is the
    // local time of end.
    std::string apache_Build();

    // Appends Build() to the access log; a new file first gets access_legend. Does nothing without
    // a file name; a file that cannot be opened loses the record and logs an error.
    LogFile::Result Write();
    // The same with apache_Build(), the extended log and apache_legend.
    LogFile::Result apache_Write();
    // Writes the request's record to both logs: what every request that ends does. A request
    // refused by a filter (TCP_DENIED with a filter name) is counted in the "blocks" statistics.
    void WriteBoth();

private:
    int cachecode_ = 0;
    int peercode_ = 0;
};

// Closes the access log, then the extended log, each under its own lock, and disposes of each
// by PROCESS_OLD_LOGS; the next record starts a new file. Start-up adds it to logrotate()'s steps.
void access_logs_rotate();
// Closes both files without disposing of them; for tests that change the log settings.
void access_logs_close_for_test();

// Writes the host of every record's URL in the access log (the 7th field, "scheme://host[:port]/")
// to smfeed, each after a newline, at most 10001 hosts. Lines are read up to 4096 bytes; the rest
// of a longer line is skipped. Returns the number of hosts written, or -1 when either file cannot
// be opened (then nothing is written). Called once by config().
int create_feedlog();
