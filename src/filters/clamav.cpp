/*
 * Asks clamd whether a response body carries a virus and blocks the connection when it reports
 * one. clamav_scan first uses the STREAM exchange, moves to INSTREAM when clamd answers STREAM
 * with something other than a PORT line, and remembers per address which exchange worked in a map
 * guarded by its own mutex. ClamAVSection::update builds a shared, read-only rules snapshot from
 * the section's fields and clears that map. The buffcheck processor uses check_match to decide
 * whether a body is to be scanned, and the respcheck processor uses check_and_block to scan it and
 * answer with a block page. Socket reads and writes wait with poll against deadlines whenever the
 * socket reports it would block.
 */
#include "filters/clamav.h"

#include "cache/cache.h"
#include "config/profilematch.h"
#include "net/connect.h"
#include "net/filebuf.h"
#include "pipeline/answer.h"
#include "pipeline/general.h"
#include "pipeline/registry.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "session/record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

// ---- clamd's answers -----------------------------------------------------------------------------

namespace {

bool blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// The words of a line, split at runs of blanks.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // Each pass skips a run of blanks and then takes one word; trailing blanks leave an empty
    // range, which is not kept. "  stream: X FOUND\n" gives "stream:", "X" and "FOUND".
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            i++;
        std::size_t start = i;
        while (i < line.size() && !blank(line[i]))
            i++;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

} // namespace

// Only the last word decides: "stream: OK" is clean, "stream: X FOUND" is infected with "X", and
// any other last word, such as a trailing "ERROR", leaves the answer as constructed. A virus name
// holding blanks keeps only its last word.
ClamdAnswer clamav_answer(std::string_view line) {
    std::vector<std::string_view> words = words_of(line);
    ClamdAnswer answer;
    if (words.empty())
        return answer;
    std::string_view last = words.back();
    if (last == "OK") {
        answer.verdict = ClamdVerdict::clean;
    } else if (last == "FOUND" && words.size() >= 2) {
        std::string_view name = words[words.size() - 2];
        // "stream: FOUND" names no virus: the word before is the stream's name, not a virus's.
        if (words.size() == 2 && name.back() == ':')
            return answer;
        answer.verdict = ClamdVerdict::infected;
        answer.virus = name;
    }
    return answer;
}

// Returns 0 when the line is not a PORT line, -1 when it is malformed, and the port otherwise.
// "PORT 1234" gives 1234, "PORT 0" and "PORT 70000" give -1, and "PORT 123456" is refused by its
// length before parsing, so five digits at most keep the int from overflowing.
int clamav_port_reply(std::string_view line) {
    std::vector<std::string_view> words = words_of(line);
    if (words.empty() || words[0] != "PORT")
        return 0;
    if (words.size() != 2 || words[1].size() > 5)
        return -1;
    int port = 0;
    for (char ch : words[1]) {
        if (ch < '0' || ch > '9')
            return -1;
        port = port * 10 + (ch - '0');
    }
    return port >= 1 && port <= 65535 ? port : -1;
}

// ---- the exchange with clamd ---------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// A negative timeout means no deadline, and wait_fd then polls without a limit; a zero timeout has
// already passed at the first check.
Clock::time_point deadline_after(int seconds) {
    return seconds < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(seconds);
}

// Waits for `events` on fd until `deadline`; false (errno ETIMEDOUT) when it passed.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out again on each pass, so a poll interrupted by a signal does
        // not lengthen the wait; it is clamped to INT_MAX milliseconds.
        int ms = -1;
        if (deadline != Clock::time_point::max()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        struct pollfd p {
            fd, events, 0
        };
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ETIMEDOUT;
        return n > 0; // an error or a hang-up shows in the send or recv that follows
    }
}

enum class LineRead { line, closed, timeout, too_long, error };

// One connection to clamd, closed with the object, with the bytes read past a line end.
class ClamdConnection {
public:
    // Takes ownership of fd; -1 from a failed connect gives a connection that is not open.
    explicit ClamdConnection(int fd) : fd_(fd) {}
    ~ClamdConnection() { close_now(); }
    ClamdConnection(const ClamdConnection &) = delete;
    ClamdConnection &operator=(const ClamdConnection &) = delete;

    bool open() const { return fd_ >= 0; }
    void close_now() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // Sends all of data, waiting at most `timeout` seconds whenever clamd takes nothing; false
    // (errno set) when it stops taking it.
    bool send_all(const char *data, std::size_t len, int timeout) {
        while (len > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
            // A send that writes nothing falls to the last branch and fails.
            ssize_t n = send(fd_, data, len, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                len -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Each wait gets a fresh deadline, so a slow but steady clamd can take longer than
                // `timeout` in all.
                if (!wait_fd(fd_, POLLOUT, deadline_after(timeout)))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }
    bool send_all(std::string_view text, int timeout) { return send_all(text.data(), text.size(), timeout); }

    // One reply line, without its end ("\n", or "\0" as clamd ends lines when asked to), within
    // `timeout` seconds. A last line the close cuts short counts as a line.
    LineRead read_line(std::string *line, int timeout) {
        line->clear();
        // Unlike send_all, one deadline covers the whole line.
        Clock::time_point deadline = deadline_after(timeout);
        for (;;) {
            while (!pending_.empty()) {
                char ch = pending_.front();
                pending_.erase(0, 1);
                if (ch == '\n' || ch == '\0') {
                    if (!line->empty() && line->back() == '\r')
                        line->pop_back();
                    return LineRead::line;
                }
                // The limit is checked before the byte is added: a line of exactly CLAMD_LINE_MAX
                // bytes followed by its end is accepted, while one more byte gives too_long.
                if (line->size() == CLAMD_LINE_MAX)
                    return LineRead::too_long;
                line->push_back(ch);
            }
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                pending_.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                // Bytes already read before a close count as a line, so an answer without its end
                // still reaches the parser.
                return line->empty() ? LineRead::closed : LineRead::line;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_fd(fd_, POLLIN, deadline))
                    return LineRead::timeout;
            } else {
                return LineRead::error;
            }
        }
    }

private:
    int fd_;
    std::string pending_; // never more than one recv's worth
};

// The error case reads errno when called, so describe must come right after the failed read,
// before anything else changes errno.
std::string describe(LineRead r, int timeout) {
    switch (r) {
    case LineRead::line:
        return "an answer";
    case LineRead::closed:
        return "clamd closed the connection without an answer";
    case LineRead::timeout:
        return "no answer within " + std::to_string(timeout) + " s";
    case LineRead::too_long:
        return "an answer line longer than " + std::to_string(CLAMD_LINE_MAX) + " bytes";
    case LineRead::error:
        break;
    }
    return std::string("read error: ") + std::strerror(errno);
}

std::string where(const ClamdTarget &t) {
    // An address starting with "/" is a Unix socket path and stands alone; otherwise "host:port".
    // It is also the key of the exchange map.
    return t.address[0] == '/' ? t.address : t.address + ":" + std::to_string(t.port);
}

ClamdScan failed(std::string problem) {
    ClamdScan scan;
    scan.problem = std::move(problem);
    return scan;
}

// The scan's result from clamd's result line.
ClamdScan result_of(const std::string &line) {
    ClamdAnswer answer = clamav_answer(line);
    ClamdScan scan;
    scan.verdict = answer.verdict;
    scan.virus = std::move(answer.virus);
    if (answer.verdict == ClamdVerdict::failed) {
        scan.problem = "clamd answered \"" + line + "\"";
        // A failure line that mentions "size limit" is marked too_large, so check_and_block logs
        // an oversized body apart from other failures.
        scan.too_large = line.find("size limit") != std::string::npos;
    }
    return scan;
}

int connect_control(const ClamdTarget &t, std::string *problem) {
    // A Unix path connects without the connect timeout, a host with it; only for the Unix path is
    // the system error added to the message.
    int fd = t.address[0] == '/' ? net_connect_unix(t.address.c_str())
                                 : net_connect(t.address.c_str(), t.port, t.connect_timeout);
    if (fd < 0) {
        *problem = "ClamAV: Please Verify that ClamAV is listening on " + where(t);
        if (t.address[0] == '/')
            *problem += std::string(" (") + std::strerror(errno) + ")";
    }
    return fd;
}

struct Attempt {
    ClamdScan scan;
    bool unknown_command = false; // clamd does not know STREAM: ask with INSTREAM
};

// STREAM: clamd announces a port, the body goes to it on a connection of its own whose close ends
// the stream, and the verdict comes back on the first connection.
Attempt scan_stream(const ClamdTarget &t, std::string_view body) {
    // The returns of the form {failed(...)} leave unknown_command false, so those failures end the
    // scan without trying INSTREAM.
    Attempt a;
    std::string problem, line;
    ClamdConnection control(connect_control(t, &problem));
    if (!control.open())
        return {failed(problem)};
    if (!control.send_all("STREAM\n", t.timeout))
        return {failed(std::string("ClamAV: Please Verify the Socket Write Permissions (") +
                       std::strerror(errno) + ")")};
    if (LineRead r = control.read_line(&line, t.timeout); r != LineRead::line)
        return {
            failed("ClamAV: Please Verify the Socket Write Permissions (" + describe(r, t.timeout) + ")")};
    int port = clamav_port_reply(line);
    // Port 0 means the reply was no PORT line, the sign of a clamd without STREAM; its reply is
    // kept in problem for the debug log.
    if (port == 0) {
        a.unknown_command = true;
        a.scan.problem = "clamd answered STREAM with \"" + line + "\"";
        return a;
    }
    if (port < 0)
        return {failed("clamd announced no usable port: \"" + line + "\"")};
    // A Unix socket path names no host, so the data port is reached on 127.0.0.1.
    std::string host = t.address[0] == '/' ? "127.0.0.1" : t.address;
    ClamdConnection data(net_connect(host.c_str(), port, t.connect_timeout));
    if (!data.open())
        return {failed("cannot connect to clamd's data port " + host + ":" + std::to_string(port))};
    if (!data.send_all(body, t.timeout))
        return {
            failed(std::string("the body could not be sent to clamd's data port: ") + std::strerror(errno))};
    // Closing the data connection is what tells clamd the stream is over; reading the verdict
    // before it would wait until the timeout.
    data.close_now(); // the end of the stream
    if (LineRead r = control.read_line(&line, t.timeout); r != LineRead::line)
        return {failed("ClamAV: Please Verify the Socket Read Permissions (" + describe(r, t.timeout) + ")")};
    a.scan = result_of(line);
    return a;
}

// INSTREAM: the body in chunks, each after its length as 4 bytes in network order, a zero length
// at the end; the verdict on the same connection.
ClamdScan scan_instream(const ClamdTarget &t, std::string_view body) {
    std::string problem, line;
    ClamdConnection control(connect_control(t, &problem));
    if (!control.open())
        return failed(problem);
    // Chunks small enough for clamd to refuse an oversized stream early, large enough to cost nothing.
    constexpr std::size_t CHUNK = 65536;
    auto send_length = [&](std::size_t n) {
        unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        return control.send_all(reinterpret_cast<const char *>(head), sizeof head, t.timeout);
    };
    // The leading "n" asks clamd for replies ended by a newline, which read_line splits on.
    bool sent = control.send_all("nINSTREAM\n", t.timeout);
    // A body of 150000 bytes goes as 65536, 65536 and 18928 bytes, each after its length (65536 as
    // bytes 00 01 00 00), then a zero length; an empty body sends only the zero length.
    for (std::size_t at = 0; sent && at < body.size(); at += CHUNK) {
        std::size_t n = std::min(CHUNK, body.size() - at);
        sent = send_length(n) && control.send_all(body.data() + at, n, t.timeout);
    }
    sent = sent && send_length(0);
    if (!sent) {
        // errno is saved before read_line can change it, so the send's error is the one reported.
        int err = errno;
        // clamd that refuses the stream (its size limit) says why before it closes; a stalled one
        // has had its time already.
        if (err != ETIMEDOUT && control.read_line(&line, t.timeout) == LineRead::line) {
            ClamdScan scan = result_of(line);
            // clamd's answer is returned when it is a verdict or a size-limit refusal; any other
            // refusal is reported as the send error.
            if (scan.verdict != ClamdVerdict::failed || scan.too_large)
                return scan;
        }
        return failed(std::string("the body could not be sent to clamd: ") + std::strerror(err));
    }
    if (LineRead r = control.read_line(&line, t.timeout); r != LineRead::line)
        return failed("ClamAV: Please Verify the Socket Read Permissions (" + describe(r, t.timeout) + ")");
    return result_of(line);
}

enum Exchange : int { EXCHANGE_UNKNOWN = 0, EXCHANGE_STREAM = 1, EXCHANGE_INSTREAM = 2 };

// Which exchange each clamd address speaks. `exchange_lock` guards `exchanges` and is held only
// around the map, never across a connection.
std::mutex exchange_lock;
std::unordered_map<std::string, int> exchanges;

// An address never seen, or forgotten, reads as EXCHANGE_UNKNOWN.
int exchange_get(const std::string &key) {
    std::lock_guard<std::mutex> guard(exchange_lock);
    auto found = exchanges.find(key);
    return found == exchanges.end() ? EXCHANGE_UNKNOWN : found->second;
}

void exchange_set(const std::string &key, int exchange) {
    std::lock_guard<std::mutex> guard(exchange_lock);
    // Setting EXCHANGE_UNKNOWN erases the entry, so the map holds only addresses with a known
    // exchange.
    if (exchange == EXCHANGE_UNKNOWN)
        exchanges.erase(key);
    else
        exchanges[key] = exchange;
}

} // namespace

// Called by update, so a changed address or clamd is asked again from STREAM.
void clamav_exchanges_forget() {
    std::lock_guard<std::mutex> guard(exchange_lock);
    exchanges.clear();
}

// Known INSTREAM goes straight to INSTREAM; otherwise STREAM is tried first. A STREAM verdict,
// clean or infected, records STREAM; a STREAM failure other than an unknown command is returned
// without trying INSTREAM and forgets a recorded STREAM. An INSTREAM failure forgets a recorded
// INSTREAM, so the next scan starts again with STREAM.
ClamdScan clamav_scan(const ClamdTarget &t, std::string_view body) {
    if (t.address.empty())
        return failed("no clamd address");
    std::string key = where(t);
    int known = exchange_get(key);
    if (known != EXCHANGE_INSTREAM) {
        Attempt a = scan_stream(t, body);
        if (!a.unknown_command) {
            if (a.scan.verdict != ClamdVerdict::failed)
                exchange_set(key, EXCHANGE_STREAM);
            else if (known == EXCHANGE_STREAM)
                exchange_set(key, EXCHANGE_UNKNOWN); // asked again from the start next time
            return a.scan;
        }
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: %s: asking with INSTREAM", a.scan.problem.c_str());
    }
    ClamdScan scan = scan_instream(t, body);
    if (scan.verdict != ClamdVerdict::failed)
        exchange_set(key, EXCHANGE_INSTREAM);
    else if (known == EXCHANGE_INSTREAM)
        exchange_set(key, EXCHANGE_UNKNOWN);
    return scan;
}

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout ClamAVSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "address", FIELD_STRING},
    {2, "port", FIELD_INT},
    {3, "template", FIELD_STRING},
};

// The first number of each field is its place in an item's fields: update reads the template as
// f[4] and the globals as globals[0] to globals[3].
const FieldLayout ClamAVSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},         {1, "comment", FIELD_STRING},  {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST}, {4, "template", FIELD_STRING},
};

std::span<const FieldLayout> ClamAVSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> ClamAVSection::entry_layout() {
    return ENTRY;
}

// Both processors check it for null and then do nothing.
ClamAVSection *clamav_section = nullptr;

// rules_ starts as an empty default snapshot, so rules_get has one to return before the first
// update.
ClamAVSection::ClamAVSection() : Section("clamav", LOCK_RW), rules_(std::make_shared<const ClamAVRules>()) {
    layout_require(GLOBALS, ENTRY);
    processors.Add(clamav_respcheck, processor_kind::respcheck);
    processors.Add(clamav_buffcheck, processor_kind::buffcheck);
}

void ClamAVSection::update() {
    // A new snapshot is built each time; readers keep the one they took until they drop it.
    auto rules = std::make_shared<ClamAVRules>();
    rules->enabled = globals[0].value != 0;
    rules->address = globals[1].text;
    rules->port = globals[2].value;
    rules->templ = globals[3].text;
    // An empty address is only noted, while a Unix path longer than NET_UNIX_PATH_MAX is logged
    // and cleared; either way address_problem is what each scan then reports without connecting.
    if (rules->address.empty()) {
        rules->address_problem = "no clamd address is configured";
    } else if (rules->address[0] == '/' &&
               rules->address.size() > static_cast<std::size_t>(NET_UNIX_PATH_MAX)) {
        rules->address_problem =
            "the clamd socket path is longer than " + std::to_string(NET_UNIX_PATH_MAX) + " bytes";
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "section clamav, field address: %s: refused",
               rules->address_problem.c_str());
        rules->address.clear();
    }
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        ClamAV e;
        entry_head_read(e, f);
        e.templ = f[4].text;
        rules->entries.push_back(std::move(e));
    }
    // enabled_ is kept apart from the snapshot, so the checks can return at once without taking
    // it.
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
    clamav_exchanges_forget();
}

std::shared_ptr<const ClamAVRules> ClamAVSection::rules_get() {
    return atomic_read(&rules_);
}

// The first entry that applies to the connection's profiles wins; the pointer points into `rules`
// and is only as good as that snapshot.
const ClamAV *ClamAVSection::find(const ClamAVRules &rules, const CONNECTION_T *c) {
    if (!rules.enabled || (c->bypass & BYPASS_ANTIVIRUS))
        return nullptr;
    for (const ClamAV &e : rules.entries)
        if (entry_applies(e, c->ldap_profiles, c->profiles))
            return &e;
    return nullptr;
}

bool ClamAVSection::check_match(CONNECTION_T *c) {
    if (!enabled_.load(std::memory_order_relaxed))
        return false;
    std::shared_ptr<const ClamAVRules> rules = rules_get();
    if (!find(*rules, c))
        return false;
    // A cached body already marked clean is not scanned again, unless the connection is storing it
    // into the cache.
    if (c->cache_entry && !(c->flags & CONN_STORING) && cache_section &&
        (cache_section->flag_get(c->cache_entry) & CACHE_CLEAN)) {
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "[IP:%s] ClamAV: cached file already checked for viruses",
               c->client_ip.c_str());
        return false;
    }
    return true;
}

bool ClamAVSection::check_and_block(CONNECTION_T *c, Filebuf *body) {
    if (!enabled_.load(std::memory_order_relaxed))
        return false;
    // The entry's values are copied out with the snapshot: nothing is locked while clamd is asked.
    std::shared_ptr<const ClamAVRules> rules = rules_get();
    const ClamAV *e = find(*rules, c);
    if (!e)
        return false;
    const char *ip = c->client_ip.c_str();
    // The block template is the entry's, else the section's, else "virus".
    std::string templ = !e->templ.empty() ? e->templ : !rules->templ.empty() ? rules->templ : "virus";
    // Timeouts come from the general section for this connection, or from the connection itself
    // when there is no general section.
    ClamdTarget target{rules->address, rules->port,
                       general_section ? general_section->ctimeout_get(c) : c->connect_timeout,
                       general_section ? general_section->timeout_get(c) : c->timeout};
    // A missing body or buffer is scanned as an empty stream.
    std::string_view data =
        body && body->data() ? std::string_view(body->data(), body->len()) : std::string_view();
    // An address cleared by update fails with its stored problem, without any connection.
    ClamdScan scan = target.address.empty() ? failed(rules->address_problem) : clamav_scan(target, data);
    switch (scan.verdict) {
    case ClamdVerdict::clean:
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "[IP:%s] ClamAV: no viruses found", ip);
        c->flags |= CONN_VIRUS_CHECKED;
        return false;
    // A failed scan lets the body through: it is logged as an error and nothing is blocked.
    case ClamdVerdict::failed:
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "[IP:%s] ClamAV: failed to check file for viruses", ip);
        if (scan.too_large)
            putlog(LOG_ERROR | LOG_ANTIVIRUS,
                   "[IP:%s] ClamAV: the body (%zu bytes) is over clamd's stream limit: passed unscanned (%s)",
                   ip, data.size(), scan.problem.c_str());
        else
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "[IP:%s] %s", ip, scan.problem.c_str());
        return false;
    case ClamdVerdict::infected:
        break;
    }
    putlog(LOG_ANTIVIRUS, "[IP:%s] ClamAV: detected %s virus", ip, scan.virus.c_str());
    // The scanner and virus name are stored as connection variables, next to the values passed to
    // the block page.
    c->variables["AVSCANNER"] = "ClamAV";
    c->variables["VIRUSNAME"] = scan.virus;
    answer_block(c, {templ.c_str(), "A virus was found in the page.", "Antivirus", scan.virus.c_str(),
                     "ClamAV", scan.virus.c_str()});
    return true;
}

// ---- the processors ------------------------------------------------------------------------------

int clamav_buffcheck(CONNECTION_T *c, Filebuf *) {
    // Returns 1 when the body is to be scanned; connections flagged CONN_INTERFACE are never
    // scanned.
    if (!clamav_section || (c->flags & CONN_INTERFACE))
        return 0;
    return clamav_section->check_match(c) ? 1 : 0;
}

// Returns 1 when the body was found infected and a block page was answered.
int clamav_respcheck(CONNECTION_T *c, Filebuf *body) {
    if (!clamav_section || (c->flags & CONN_INTERFACE))
        return 0;
    return clamav_section->check_and_block(c, body) ? 1 : 0;
}
