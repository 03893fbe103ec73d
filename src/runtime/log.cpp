#include "runtime/log.h"

#include "runtime/logfile.h"
#include "runtime/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

const LogCategory LOG_CATEGORIES[] = {
    {LOG_ADVICE, nullptr, "advice: "},
    {LOG_REQUEST, "requests", "request: "},
    {LOG_NETWORK, "network", "network: "},
    {LOG_URLFILTER, "url filtering", "url filter: "},
    {LOG_HEADER, "header filtering", "header: "},
    {LOG_MIME, "mime filtering", "mime filter: "},
    {LOG_COOKIE, "cookie filtering", "cookie filter: "},
    {LOG_REDIRECT, "redirections", "redirect: "},
    {LOG_TEMPLATE, "templates", "template: "},
    {LOG_KEYWORD, "keyword filtering", "keyword filter: "},
    {LOG_REWRITE, "rewriting", "rewriting: "},
    {LOG_LIMITS, "limits", "limits: "},
    {LOG_CACHE, "caching", "cache: "},
    {LOG_PREFETCH, "prefetching", "prefetch: "},
    {LOG_ICP, "ICP", "ICP: "},
    {LOG_FORWARD, "forwarding", "forwarding: "},
    {LOG_SYNC, nullptr, "sync: "},
    {LOG_ANTIVIRUS, "antivirus", "antivirus: "},
    {LOG_EXTERNAL, "external parsers", "external: "},
    {LOG_ICAP, "ICAP", "ICAP: "},
    {LOG_DNSBL, "DNS blacklist", "dnsbl: "},
    {LOG_URLBL, "URL blacklist", "URL blacklist: "},
    {LOG_URLCOMMAND, "URL commands", "URL command: "},
    {LOG_MODULE, "modules", "module: "},
    {LOG_SECURITY, "security", "security: "},
    {LOG_WARNING, "warnings", "warning: "},
    {LOG_ERROR, "errors", "error: "},
    {LOG_PROFILES, "profiles", "profiles: "},
    {LOG_DEBUG, "debug", "debug: "},
    {LOG_VERIFY, nullptr, "verify: "},
};
const std::size_t LOG_CATEGORY_COUNT = sizeof LOG_CATEGORIES / sizeof LOG_CATEGORIES[0];

LOGBUFFER *log_ring = nullptr;

static LogFile native_log(logfile);

// ---- the ring ----------------------------------------------------------------------------------

LOGBUFFER::LOGBUFFER(int capacity) : capacity_(capacity < 0 ? 0 : capacity) {}

void LOGBUFFER::add(const char *line, std::size_t len) {
    std::unique_lock guard(lock_);
    if (capacity_ == 0)
        return;
    if (slots_.size() != static_cast<std::size_t>(capacity_))
        slots_.resize(static_cast<std::size_t>(capacity_));
    newest_ = (newest_ + 1) % capacity_;
    slots_[static_cast<std::size_t>(newest_)].assign(line, len); // reuses the old line's storage
    if (count_ < capacity_)
        count_++;
    added_++;
}

void LOGBUFFER::resize(int n) {
    if (n < 0)
        return;
    std::unique_lock guard(lock_);
    int keep = count_ < n ? count_ : n;
    std::vector<std::string> kept(static_cast<std::size_t>(n));
    // oldest kept line first, so the newest ends at keep - 1
    for (int i = 0; i < keep; i++)
        kept[static_cast<std::size_t>(keep - 1 - i)] =
            std::move(slots_[static_cast<std::size_t>((newest_ - i + capacity_) % capacity_)]);
    slots_ = std::move(kept);
    capacity_ = n;
    count_ = keep;
    newest_ = keep - 1;
}

void LOGBUFFER::clear() {
    std::unique_lock guard(lock_);
    slots_.clear();
    count_ = 0;
    newest_ = -1;
}

std::vector<LOGBUFFER::Line> LOGBUFFER::lines_before(std::uint64_t before, std::size_t limit) const {
    std::vector<Line> out;
    std::shared_lock guard(lock_);
    // Line i from the newest (0) is number added_ - i; the ring holds numbers added_ - count_ + 1 on.
    std::uint64_t skip = before == 0 || before > added_ ? 0 : added_ - before + 1;
    for (std::uint64_t i = skip; i < static_cast<std::uint64_t>(count_) && out.size() < limit; i++)
        out.push_back({added_ - i, slots_[static_cast<std::size_t>((newest_ - static_cast<int>(i) + capacity_) % capacity_)]});
    return out;
}

std::uint64_t LOGBUFFER::newest_number() const {
    std::shared_lock guard(lock_);
    return added_;
}

int LOGBUFFER::count() const {
    std::shared_lock guard(lock_);
    return count_;
}

int LOGBUFFER::capacity() const {
    std::shared_lock guard(lock_);
    return capacity_;
}

void logbuffer_add(LOGBUFFER *ring, const char *line) { ring->add(line, std::strlen(line)); }
void logbuffer_resize(LOGBUFFER *ring, int capacity) { ring->resize(capacity); }
void logbuffer_clear(LOGBUFFER *ring) { ring->clear(); }

// ---- putlog ------------------------------------------------------------------------------------

static thread_local unsigned client_id = 0;

void log_clientid_set(unsigned id) { client_id = id; }
unsigned log_clientid() { return client_id; }

static const char *category_prefix(int bits) {
    for (const LogCategory &c : LOG_CATEGORIES)
        if (c.bit == bits)
            return c.prefix;
    return "";
}

// Formats the local time once per second per thread: strftime and localtime_r are the costly part
// of a short line.
static std::size_t time_prefix(char *out, std::size_t size) {
    static thread_local std::time_t cached_second = -1;
    static thread_local char cached[32];
    static thread_local std::size_t cached_len = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        struct tm local{};
        localtime_r(&now, &local);
        cached_len = std::strftime(cached, 25, "%Y %m %d %H:%M:%S", &local);
        cached_second = now;
    }
    std::size_t n = cached_len < size ? cached_len : size - 1;
    std::memcpy(out, cached, n);
    out[n] = '\0';
    return n;
}

static void append(char *line, std::size_t *len, const char *text) {
    std::size_t n = strnlen(text, LOG_LINE_MAX - 1 - *len);
    std::memcpy(line + *len, text, n);
    *len += n;
    line[*len] = '\0';
}

static bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Rewrites the message part of a line, line[start, *len), so that text from outside (URLs, header
// values, server bytes) can never start a line that looks like a log entry of its own. A message
// whose format spans lines keeps its line breaks, each continuation indented by a tab, CR-LF
// becoming LF; every other control byte, and any line break of a single-line message, is written
// as "\xNN". Escapes are never cut: what does not fit is dropped whole.
[[gnu::noinline]] static void escape_message(char *line, std::size_t start, std::size_t *len,
                                             bool multi_line) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    char out[LOG_LINE_MAX];
    std::size_t n = 0;
    std::size_t room = LOG_LINE_MAX - 2 - start; // the newline and the terminator stay free
    for (std::size_t i = start; i < *len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (multi_line && c == '\r' && i + 1 < *len && line[i + 1] == '\n')
            continue;
        if (multi_line && c == '\n') {
            if (n + 2 > room)
                break;
            out[n++] = '\n';
            out[n++] = '\t';
        } else if (is_control(c)) {
            if (n + 4 > room)
                break;
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = HEX[c >> 4];
            out[n++] = HEX[c & 0x0f];
        } else {
            if (n + 1 > room)
                break;
            out[n++] = static_cast<char>(c);
        }
    }
    std::memcpy(line + start, out, n);
    *len = start + n;
    line[*len] = '\0';
}

bool putlog_enabled(int level) {
    return !(level & LOG_DEBUG) || ((loglevel & LOG_DEBUG) && (level & loglevel & ~LOG_DEBUG));
}

void putlog(int level, const char *format, ...) {
    // The gate comes before any formatting, so disabled debug calls cost one test.
    if (!putlog_enabled(level))
        return;

    char line[LOG_LINE_MAX];
    std::size_t len = time_prefix(line, sizeof line);
    len += static_cast<std::size_t>(
        std::snprintf(line + len, sizeof line - len, " [%u] ", client_id));

    int bits = level;
    if (bits & LOG_DEBUG) {
        append(line, &len, "debug: ");
        bits &= ~LOG_DEBUG;
    }
    if (bits & LOG_ERROR) {
        append(line, &len, "error: ");
        bits &= ~LOG_ERROR;
    }
    if (bits & LOG_WARNING && bits != LOG_WARNING) {
        append(line, &len, "warn: ");
        bits &= ~LOG_WARNING;
    }
    append(line, &len, category_prefix(bits));

    // One byte stays free for the newline.
    std::size_t message = len;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line + len, sizeof line - 1 - len, format, args);
    va_end(args);
    if (n > 0)
        len += static_cast<std::size_t>(n) < sizeof line - 1 - len ? static_cast<std::size_t>(n)
                                                                    : sizeof line - 2 - len;
    // Line breaks at the very end are the line's own end, whoever wrote them.
    while (len > message && line[len - 1] == '\n') {
        len--;
        if (len > message && line[len - 1] == '\r')
            len--;
    }
    line[len] = '\0';
    for (std::size_t i = message; i < len; i++) {
        if (is_control(static_cast<unsigned char>(line[i]))) {
            const char *lf = std::strchr(format, '\n');
            escape_message(line, message, &len, lf && lf[1] != '\0');
            break;
        }
    }

    if (!(level & LOG_DEBUG) && log_ring)
        log_ring->add(line, len);

    line[len++] = '\n';

    bool selected = level == 0 || (level & loglevel);
    if (!selected)
        return;
    if (daemonize == 0) {
        ssize_t ignored = write(STDOUT_FILENO, line, len);
        (void)ignored;
    }
    if (logfile[0])
        native_log.append(line, len); // a line that cannot be written is dropped
}

void native_log_rotate() { native_log.rotate(); }
int native_log_fd() { return native_log.fd_nolock(); }
void native_log_close_for_test() { native_log.close_for_test(); }
