/*
 * Builds the proxy's metrics in the Prometheus text exposition format and serves them to clients
 * that have the interface permission or the configured bearer token. metrics_figures gathers
 * counts from the global stat groups, the performance log, the thread table and the forwarding
 * rules. metrics_exposition passes them to the append_ helpers, which write each family through
 * MetricsText; MetricsText buffers the text and escapes label values and help strings.
 * interface_metrics checks access, sends the text with a known length and fills in the log record.
 * A missing stats object or performance log reads as zero.
 */
#include "admin/metrics.h"

#include "http/header.h"
#include "logging/logentry.h"
#include "logging/performance.h"
#include "logging/stats.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "pipeline/forward.h"
#include "pipeline/general.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/threads.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <sys/resource.h>

// ---- exposition text -----------------------------------------------------------------------------

std::string MetricsText::escape_label(std::string_view value) {
    // Label values escape backslash, double quote and newline, so a value a"b is written as a\"b
    // inside the quotes.
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Help text escapes only backslash and newline; a double quote stays as it is, since help is not
// quoted.
std::string MetricsText::escape_help(std::string_view help) {
    std::string out;
    out.reserve(help.size());
    for (char c : help) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// HELP and TYPE are written once per family, before its samples, which must use the same name.
void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(escape_help(help)).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::labels(Labels labels) {
    // An empty label set writes no braces, only the name and the value.
    if (labels.size() == 0)
        return;
    text_ += '{';
    // Commas go between pairs, never after the last: {kind="lookup",result="hit"}.
    bool first = true;
    for (const auto &[name, value] : labels) {
        if (!first)
            text_ += ',';
        first = false;
        text_.append(name).append("=\"").append(escape_label(value)).append("\"");
    }
    text_ += '}';
}

void MetricsText::sample(std::string_view name, Labels labels, std::uint64_t value) {
    text_.append(name);
    this->labels(labels);
    // 24 bytes hold the 20 digits of the largest 64-bit value; to_chars writes no terminator, so
    // append takes the range up to end.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(" ").append(digits, end).append("\n");
}

void MetricsText::sample(std::string_view name, Labels labels, double value) {
    text_.append(name);
    this->labels(labels);
    char digits[32];
    // Without a format argument, to_chars gives the shortest form that reads back as the same
    // double, such as 2.5.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(" ").append(digits, end).append("\n");
}

// ---- the figures ---------------------------------------------------------------------------------

namespace {

// Zero when there is no global stats object or no group of that name.
std::uint64_t stat_value(std::string_view group, std::string_view name) {
    if (!global || !global->globalstats)
        return 0;
    StatGroup *g = global->globalstats->Find(group);
    return g ? g->Value(name) : 0;
}

using Getter = unsigned long long (PerformanceLog::*)() const;
// Calls a PerformanceLog getter through a member pointer and gives 0 while there is no performance
// log.
std::uint64_t perf(Getter getter) {
    return performance_log ? (performance_log->*getter)() : 0;
}

void append_traffic(MetricsText &m, const MetricsFigures &f) {
    m.family("korvane_requests_total", "counter", "Requests served, by protocol.");
    m.sample("korvane_requests_total", {{"protocol", "http"}}, f.requests_http);
    m.sample("korvane_requests_total", {{"protocol", "ftp"}}, f.requests_ftp);
    m.sample("korvane_requests_total", {{"protocol", "connect"}}, f.requests_connect);

    m.family("korvane_transactions_total", "counter",
             "Client requests handled, whatever their outcome (refused and proxy pages included).");
    m.sample("korvane_transactions_total", {}, perf(&PerformanceLog::get_requests_completed));

    m.family("korvane_network_received_bytes_total", "counter", "Bytes read from clients and servers.");
    m.sample("korvane_network_received_bytes_total", {}, f.bytes_received);
    m.family("korvane_network_sent_bytes_total", "counter", "Bytes written to clients and servers.");
    m.sample("korvane_network_sent_bytes_total", {}, f.bytes_sent);
}

void append_cache(MetricsText &m, const MetricsFigures &f) {
    m.family("korvane_cache_requests_total", "counter",
             "Cache look-ups by kind (a plain look-up, or the revalidation of a stored copy) and result.");
    m.sample("korvane_cache_requests_total", {{"kind", "lookup"}, {"result", "hit"}}, f.cache_hits);
    m.sample("korvane_cache_requests_total", {{"kind", "lookup"}, {"result", "miss"}}, f.cache_misses);
    // Refresh rows come from the "cache refresh" group, which is read here when the text is
    // written and not gathered into the figures.
    m.sample("korvane_cache_requests_total", {{"kind", "refresh"}, {"result", "hit"}},
             stat_value("cache refresh", "hit"));
    m.sample("korvane_cache_requests_total", {{"kind", "refresh"}, {"result", "miss"}},
             stat_value("cache refresh", "miss"));
    m.family("korvane_cache_memory_mappings_created_total", "counter", "Cached objects mapped into memory.");
    m.sample("korvane_cache_memory_mappings_created_total", {},
             perf(&PerformanceLog::get_cache_mmaps_created));
    m.family("korvane_cache_memory_mappings_removed_total", "counter",
             "Cached objects unmapped from memory.");
    m.sample("korvane_cache_memory_mappings_removed_total", {},
             perf(&PerformanceLog::get_cache_mmaps_deleted));
}

void append_connections(MetricsText &m, const MetricsFigures &f) {
    m.family("korvane_client_connections_total", "counter", "Client connections accepted.");
    m.sample("korvane_client_connections_total", {}, perf(&PerformanceLog::get_connections_handled));
    m.family("korvane_connections_closed_total", "counter", "Connections closed, client and upstream.");
    m.sample("korvane_connections_closed_total", {}, perf(&PerformanceLog::get_connections_closed));
    m.family("korvane_connections_active", "gauge",
             "Client connections a worker is serving now (a request in progress, or a prefetch).");
    // Clamped at 0 before the cast, because a negative int cast to uint64_t would become a value
    // near 2^64.
    m.sample("korvane_connections_active", {},
             static_cast<std::uint64_t>(std::max(0, f.workers.active_connections())));
    m.family("korvane_client_connections_idle", "gauge",
             "Idle kept-alive client connections in the client pool.");
    m.sample("korvane_client_connections_idle", {}, perf(&PerformanceLog::get_clients_in_pool));

    m.family("korvane_upstream_connections_total", "counter",
             "Connections opened to origins and parents, by result.");
    m.sample("korvane_upstream_connections_total", {{"result", "success"}},
             perf(&PerformanceLog::get_new_connection));
    // Reuses errors_connect, so this row always equals korvane_errors_total{kind="connect"}.
    m.sample("korvane_upstream_connections_total", {{"result", "failure"}}, f.errors_connect);
    m.family("korvane_upstream_pool_requests_total", "counter",
             "Look-ups of an idle upstream connection in the server pool, by result.");
    m.sample("korvane_upstream_pool_requests_total", {{"result", "hit"}},
             stat_value("connection pool", "hit"));
    m.sample("korvane_upstream_pool_requests_total", {{"result", "miss"}},
             stat_value("connection pool", "miss"));
    m.family("korvane_upstream_pool_connections", "gauge", "Idle upstream connections in the server pool.");
    m.sample("korvane_upstream_pool_connections", {}, perf(&PerformanceLog::get_connection_pool_size));

    m.family("korvane_dns_requests_total", "counter",
             "Name resolutions, by result: from the DNS cache or resolved.");
    m.sample("korvane_dns_requests_total", {{"result", "hit"}}, perf(&PerformanceLog::get_dns_hit));
    m.sample("korvane_dns_requests_total", {{"result", "miss"}}, perf(&PerformanceLog::get_dns_miss));

    m.family("korvane_errors_total", "counter",
             "Failures by kind: name resolution, upstream connect, clients no worker could take.");
    m.sample("korvane_errors_total", {{"kind", "dns"}}, f.errors_dns);
    m.sample("korvane_errors_total", {{"kind", "connect"}}, f.errors_connect);
    m.sample("korvane_errors_total", {{"kind", "threading"}}, f.errors_threading);
}

// One series per filter label that has refused a request: labels written by the filters' code,
// and at most STAT_LIMIT of them (the group evicts).
void append_blocks(MetricsText &m, const MetricsFigures &f) {
    m.family("korvane_filter_blocks_total", "counter", "Requests refused, by the filter that refused them.");
    // One sample per name in the blocks group. With no blocks, the family has its HELP and TYPE
    // lines and no samples.
    for (const auto &[filter, count] : f.blocks)
        m.sample("korvane_filter_blocks_total", {{"filter", filter}}, count);
}

void append_workers(MetricsText &m, const MetricsFigures &f) {
    m.family("korvane_workers", "gauge", "Thread-table slots by state.");
    // Thread-table counts are shown under state labels: unused as idle, client as busy, special as
    // starting.
    const std::pair<const char *, int> states[] = {{"idle", f.workers.unused},
                                                   {"busy", f.workers.client},
                                                   {"waiting", f.workers.waiting},
                                                   {"starting", f.workers.special},
                                                   {"prefetch", f.workers.prefetch}};
    for (const auto &[state, count] : states)
        m.sample("korvane_workers", {{"state", state}}, static_cast<std::uint64_t>(count < 0 ? 0 : count));
}

void append_peers(MetricsText &m, const MetricsFigures &f) {
    m.family("korvane_upstream_peer_up", "gauge",
             "1 when the parent proxy is selectable, 0 while it is skipped after an unanswered ICP query.");
    // Up is written as 1 and down as 0, in the order peers_read listed the parents.
    for (const auto &[peer, up] : f.peers)
        m.sample("korvane_upstream_peer_up", {{"peer", peer}}, static_cast<std::uint64_t>(up ? 1 : 0));
}

void append_process(MetricsText &m) {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Joins seconds and microseconds: 2 s and 500000 µs give 2.5.
    auto seconds = [](const struct timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    m.family("korvane_process_cpu_seconds_total", "counter", "CPU time of the process, by mode.");
    m.sample("korvane_process_cpu_seconds_total", {{"mode", "user"}}, seconds(usage.ru_utime));
    m.sample("korvane_process_cpu_seconds_total", {{"mode", "system"}}, seconds(usage.ru_stime));
    m.family("korvane_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    m.sample("korvane_process_resident_memory_bytes", {}, stat_resident());
    m.family("korvane_process_virtual_memory_bytes", "gauge", "Virtual memory of the process.");
    m.sample("korvane_process_virtual_memory_bytes", {}, stat_size());
}

} // namespace

// Parents as configured: the label set changes only when the administrator edits the section.
// A parent is down for the 30 seconds after it left an ICP query unanswered; the state of a
// parent queried without ICP is not known, and it is shown up.
static void peers_read(std::vector<std::pair<std::string, bool>> &peers) {
    // Without a forward section, no peer samples are added.
    if (!forward_section)
        return;
    // Holding the shared_ptr keeps this rules snapshot alive while its entries and failed_at are
    // read.
    std::shared_ptr<const ForwardRules> rules = forward_section->rules_get();
    std::time_t now = std::time(nullptr);
    for (const Forward &e : rules->entries) {
        if (!e.enabled || e.host.empty())
            continue;
        // failed_at is indexed by the entry's index; when there is no array, a parent counts as
        // never failed.
        std::time_t failed = rules->failed_at ? rules->failed_at[e.index].load(std::memory_order_relaxed) : 0;
        // Failed at 1000: at now 1029 the parent is down, at 1030 it is up. A failure time later
        // than now gives a negative difference, which also counts as down.
        bool up = !(failed && now - failed < 30);
        // The label is host:port, and a negative port is shown as 3128.
        peers.emplace_back(e.host + ":" + std::to_string(e.port < 0 ? 3128 : e.port), up);
    }
}

MetricsFigures metrics_figures() {
    MetricsFigures f;
    f.requests_http = stat_value("requests", "HTTP requests");
    f.requests_ftp = stat_value("requests", "FTP requests");
    f.requests_connect = stat_value("requests", "CONNECT requests");
    f.cache_hits = stat_value("cache", "hit");
    f.cache_misses = stat_value("cache", "miss");
    f.bytes_received = perf(&PerformanceLog::get_bytes_in);
    f.bytes_sent = perf(&PerformanceLog::get_bytes_out);
    // Fills the thread-table counts and the active-connection count read by append_workers and
    // append_connections.
    thread_report(&f.workers);
    f.errors_dns = perf(&PerformanceLog::get_dns_fail);
    f.errors_connect = perf(&PerformanceLog::get_connection_fail);
    f.errors_threading = perf(&PerformanceLog::get_threading_error);
    // Without a blocks group, f.blocks stays empty.
    if (StatGroup *blocks = global && global->globalstats ? global->globalstats->Find("blocks") : nullptr)
        for (const std::string &filter : blocks->Names())
            f.blocks.emplace_back(filter, blocks->Value(filter));
    peers_read(f.peers);
    return f;
}

std::string metrics_exposition() {
    // The figures in f are gathered before any text is written, but several families still read
    // their counters while they are written, so the samples are not all from one instant.
    const MetricsFigures f = metrics_figures();
    MetricsText m;
    append_traffic(m, f);
    append_cache(m, f);
    append_connections(m, f);
    append_blocks(m, f);
    append_workers(m, f);
    append_peers(m, f);
    append_process(m);
    return m.text();
}

// ---- access ----------------------------------------------------------------------------------------

bool metrics_token_matches(const char *authorization, std::string_view token) {
    // An absent header or an empty configured token never matches, so an unset token admits no
    // one.
    if (!authorization || token.empty())
        return false;
    std::string_view value(authorization);
    // The scheme is matched ignoring case. After its 7 characters, leading spaces and trailing
    // spaces or tabs are dropped, so "bearer  abc\t" yields abc.
    if (!starts_with_nocase(value, "Bearer "))
        return false;
    value.remove_prefix(7);
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    // Digests of equal length: the comparison tells nothing of where, or whether in length, they differ.
    unsigned char given[EVP_MAX_MD_SIZE], wanted[EVP_MAX_MD_SIZE];
    unsigned given_len = 0, wanted_len = 0;
    // If either digest fails, the token is refused.
    if (!EVP_Digest(value.data(), value.size(), given, &given_len, EVP_sha256(), nullptr) ||
        !EVP_Digest(token.data(), token.size(), wanted, &wanted_len, EVP_sha256(), nullptr))
        return false;
    return given_len == wanted_len && CRYPTO_memcmp(given, wanted, given_len) == 0;
}

namespace {

const char *authorization_of(const CONNECTION_T *c) {
    // Uses the first header named Authorization, ignoring case; a connection with no parsed
    // request has none.
    if (!c->request)
        return nullptr;
    for (const HTTP_HEADER &line : c->request->headers)
        if (equals_nocase(line.name, "Authorization"))
            return line.value.c_str();
    return nullptr;
}

} // namespace

void interface_metrics(CONNECTION_T *c) {
    // The interface permission is enough on its own; the token is read and compared only when that
    // permission is missing.
    bool admitted = c->access_flags & ACCESS_INTERFACE;
    if (!admitted) {
        std::string token = general_section ? general_section->metricstoken_get() : std::string();
        admitted = metrics_token_matches(authorization_of(c), token);
    }
    if (!admitted) {
        putlog(LOG_WARNING | LOG_SECURITY,
               "[IP:%s] metrics request refused: no interface permission or token", c->client_ip.c_str());
        answer_mark(c, 403, "interface", "metrics");
        // The size answer_send returns becomes the logged size of the refusal.
        c->log.size = answer_send(c, 403, "Metrics need the interface permission or the bearer token.");
        return;
    }
    std::string body = metrics_exposition();
    HEADER *h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    h->version = HEADER_HTTP11;
    h->status = 200;
    h->headers.push_back({true, "Content-Type", "text/plain; version=0.0.4; charset=utf-8"});
    h->headers.push_back({true, "Cache-Control", "no-cache"});
    // Content-Length is the full body size, and it is sent even for HEAD, whose body is not
    // written.
    h->flags |= HEADER_LENGTH_KNOWN;
    h->content_length = body.size();
    bool head = c->flags & CONN_HEAD;
    // The body is written only when header_send returned 0, the request is not HEAD, and a client
    // socket is still attached.
    if (header_send(h, c, nullptr, 0, HEADER_TO_CLIENT, &HEADER_SEND_OWN) == 0 && !head && c->client_socket &&
        !(c->flags & CONN_DETACHED)) {
        c->client_socket->Write(body.data(), static_cast<long>(body.size()));
        c->client_socket->Flush();
    }
    // The header is freed whether or not it was sent.
    http_header_free(h);
    c->log.set_cachecode(cache_code::TCP_MISS);
    c->log.set_peercode(peer_code::DIRECT);
    c->log.peer = "korvane";
    c->log.status = 200;
    // Logs 0 bytes for HEAD and the body size otherwise, whether or not the write went through.
    c->log.size = head ? 0 : body.size();
    c->log.mime.assign("text/plain");
}
