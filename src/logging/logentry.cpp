#include "logging/logentry.h"

#include "logging/stats.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unistd.h>

const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method "
    "url username peercode/peer mime\n";
// The missing quote after interface_port is part of the format that log readers know.
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

static LogFile access_log(slogfile);
static LogFile extended_log(elogfile);

// Indexed by code; index 0 is the name of every code outside the table.
static const char *const CACHE_CODE_NAMES[] = {
    "UNSPECIFIED",
    "TCP_HIT",
    "TCP_MISS",
    "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH",
    "TCP_IMS_HIT",
    "TCP_IMS_MISS",
    "TCP_DENIED",
    "UDP_HIT",
    "UDP_MISS",
    "UDP_HIT_OBJ",
    "UDP_DENIED",
    "UDP_INVALID",
    "DNS_FAILED",
    "TCP_CONNECTION_FAILED",
};
static const char *const PEER_CODE_NAMES[] = {
    "NONE",
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

template <std::size_t N> static const char *code_name(const char *const (&names)[N], int code) {
    return code > 0 && static_cast<std::size_t>(code) < N ? names[code] : names[0];
}

const char *LogEntry::cachecode() const {
    return code_name(CACHE_CODE_NAMES, cachecode_);
}
const char *LogEntry::peercode() const {
    return code_name(PEER_CODE_NAMES, peercode_);
}

void LogEntry::Reset() {
    cachecode_ = 0;
    peercode_ = 0;
    gettimeofday(&start, nullptr);
    status = 0;
    size = 0;
    // assign(1, '-') rather than = "-": g++ 12 warns wrongly (-Wrestrict) on the latter when inlined.
    // The method too: a request line refused before its method was read must not show the previous
    // request's.
    for (std::string *field : {&method, &url, &peer, &mime, &filter_name, &filtering_reason, &profiles})
        field->assign(1, '-');
}

// ---- formatting --------------------------------------------------------------------------------

// Every text field goes through here, not only those a client or origin sends: a peer name, a
// filter reason or a profile list can carry a host name or a MIME type from outside too. The
// records are newline-separated and their fields blank-separated and quoted, so a control byte
// or quote let through would start a forged record or field; the backslash is escaped so that
// "\xNN" in a record always means an escape.
static bool needs_escape(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
}

namespace {

// A record built by appending: the fields are escaped straight into it and numbers written with
// to_chars: no copy per field and no printf pass.
class Record {
public:
    Record() { text_.reserve(512); }
    Record &operator<<(const char *s) {
        text_ += s;
        return *this;
    }
    Record &operator<<(char ch) {
        text_ += ch;
        return *this;
    }
    // Integers in decimal, as %d, %u, %ld and PRIu64 print them.
    template <typename T> Record &number(T value) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        text_.append(digits, end);
        return *this;
    }
    // As "%.3d": at least three digits, zero-padded.
    Record &millis(int value) {
        if (value >= 0 && value < 100)
            text_ += value < 10 ? "00" : "0";
        return number(value);
    }
    // A field between quotes: blanks stay as they are.
    Record &escaped(const std::string &field) { return escape(field, false); }
    // A field that stands between blanks: a blank in it would split it in two and shift every
    // column after it, so it is escaped too, and an empty field is written "-".
    Record &word(const std::string &field) {
        if (field.empty())
            return *this << '-';
        return escape(field, true);
    }
    std::string take() { return std::move(text_); }

private:
    Record &escape(const std::string &field, bool blank) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        for (unsigned char c : field) {
            if (needs_escape(c) || (blank && c == ' ')) {
                text_ += "\\x";
                text_ += HEX[c >> 4];
                text_ += HEX[c & 0x0f];
            } else {
                text_ += static_cast<char>(c);
            }
        }
        return *this;
    }

    std::string text_;
};

} // namespace

// The elapsed time and seconds are printed wide: a start time never set, or a clock stepped back,
// must not print a wrapped number.
std::string LogEntry::Build() {
    gettimeofday(&end, nullptr);
    Record r;
    r.number(static_cast<long long>(start.tv_sec)) << '.';
    r.millis(static_cast<int>(start.tv_usec / 1000)) << ' ';
    r.number(timeval_diff_ms(&start, &end)) << ' ';
    r.word(client) << ' ' << cachecode() << '/';
    r.number(status) << ' ';
    r.number(size) << ' ';
    r.word(method) << ' ';
    r.word(url) << ' ';
    r.word(username) << ' ' << peercode() << '/';
    r.word(peer) << ' ';
    r.word(mime) << '\n';
    return r.take();
}

std::string LogEntry::apache_Build() {
    gettimeofday(&end, nullptr);
    char date[64];
    std::strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &local_time_cached(end.tv_sec));

    Record r;
    r << '"';
    r.number(static_cast<long long>(start.tv_sec)) << '.';
    r.millis(static_cast<int>(start.tv_usec / 1000)) << '-';
    r.number(client_id) << '-';
    r.escaped(interface_ip) << '-';
    r.escaped(interface_port) << "\" ";
    r.number(timeval_diff_ms(&start, &end)) << ' ';
    r.word(client) << " \"";
    // Quoted here, yet written as in the access log: one user reads the same in both.
    r.word(username) << "\" \"";
    r.number(client_id) << "\" " << date << " \"";
    r.word(method) << ' ';
    r.word(url) << "\" ";
    r.number(status) << ' ';
    r.number(size) << " \"";
    r.escaped(referer) << "\" \"";
    r.escaped(useragent) << "\" ";
    r.word(mime) << " \"";
    r.escaped(filter_name) << ' ';
    r.escaped(filtering_reason) << "\" \"";
    r.escaped(profiles) << "\" \"";
    r.escaped(interface_ip) << ':';
    r.escaped(interface_port) << "\"\n";
    return r.take();
}

// ---- writing -----------------------------------------------------------------------------------

// The record is built before append takes the file's lock, so formatting never holds up other
// writers. errno still holds open's failure when append returns open_failed: releasing the lock
// does not touch it.
LogFile::Result LogEntry::Write() {
    std::string record = Build();
    LogFile::Result result = access_log.append(record.data(), record.size(), access_legend);
    if (result == LogFile::Result::open_failed) {
        int err = errno;
        putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s", err, strerror(err),
               "Write", slogfile);
    }
    return result;
}

LogFile::Result LogEntry::apache_Write() {
    std::string record = apache_Build();
    LogFile::Result result = extended_log.append(record.data(), record.size(), apache_legend);
    if (result == LogFile::Result::open_failed) {
        int err = errno;
        putlog(LOG_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s", err, strerror(err),
               "apache_Write", elogfile);
    }
    return result;
}

void LogEntry::WriteBoth() {
    // Counted here, where every request ends, rather than in each of the filters that refuse.
    if (cachecode_ == cache_code::TCP_DENIED && !filter_name.empty() && filter_name != "-")
        statincr_blocks(filter_name);
    Write();
    apache_Write();
}

void access_logs_rotate() {
    access_log.rotate();
    extended_log.rotate();
}

void access_logs_close_for_test() {
    access_log.close_for_test();
    extended_log.close_for_test();
}

// ---- category feed -----------------------------------------------------------------------------

// Bounds of the feed: a line longer than the record's useful head is cut, and the category
// service is not flooded with more hosts than it looks up at start-up.
static constexpr std::size_t FEED_LINE_MAX = 4096;
static constexpr int FEED_MAX_HOSTS = 10001;
static constexpr std::size_t FEED_SCHEME_MAX = 15;
static constexpr std::size_t FEED_HOST_MAX = 1023;

// Reads one line without its newline, keeping at most size - 1 bytes and dropping the rest, so a
// long line's tail is never taken for a record. False at the end of the file.
static bool read_line(std::FILE *in, char *buf, std::size_t size, std::size_t *len) {
    std::size_t n = 0;
    bool any = false;
    int c;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n < size - 1)
            buf[n++] = static_cast<char>(c);
    }
    *len = n;
    return any;
}

static bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The n-th (from 1) blank-separated field of line; empty when the line has fewer fields.
static std::string_view field(std::string_view line, int n) {
    std::size_t pos = 0;
    for (;;) {
        while (pos < line.size() && is_blank(line[pos]))
            pos++;
        std::size_t begin = pos;
        while (pos < line.size() && !is_blank(line[pos]))
            pos++;
        if (begin == pos)
            return {};
        if (--n == 0)
            return line.substr(begin, pos - begin);
    }
}

// The host of "scheme://host[:port][/...]"; empty when the text has no such form. The host ends
// at the port or the path (also when the URL gives no port). A host with control bytes, or longer
// than a name can be, is refused whole rather than cut into a different name.
static std::string_view url_host(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > FEED_SCHEME_MAX ||
        url.substr(colon, 3) != "://")
        return {};
    std::string_view rest = url.substr(colon + 3);
    std::string_view host = rest.substr(0, rest.find_first_of(":/?#"));
    if (host.size() > FEED_HOST_MAX)
        return {};
    for (char c : host)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return {};
    return host;
}

int create_feedlog() {
    std::FILE *log = std::fopen(slogfile, "re");
    if (!log)
        return -1;
    std::FILE *feed = std::fopen(smfeed, "we");
    if (!feed) {
        std::fclose(log);
        return -1;
    }
    char line[FEED_LINE_MAX];
    std::size_t len = 0;
    int hosts = 0;
    while (hosts < FEED_MAX_HOSTS && read_line(log, line, sizeof line, &len)) {
        std::string_view host = url_host(field(std::string_view(line, len), 7));
        if (host.empty())
            continue;
        std::fputc('\n', feed);
        std::fwrite(host.data(), 1, host.size(), feed);
        hosts++;
    }
    std::fclose(log);
    std::fflush(feed);
    fsync(fileno(feed));
    std::fclose(feed);
    return hosts;
}
