// The interface's "/metrics" page: the process-wide counters in the Prometheus text exposition
// format (version 0.0.4), for a scraper rather than a browser. It reads what the statistics groups,
// the performance counters, the thread table and the forward section already keep; it counts
// nothing itself. Labels take values from fixed sets or from the configuration only (never a
// client, host or URL), so the number of series stays bounded.
//
// A scraper is let in by the interface permission of its access rule, or by the bearer token of
// the general section's "metricstoken"; it needs no Referer, login or form token.
#pragma once

#include "runtime/threads.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CONNECTION_T;

// Builds an exposition text: one family (# HELP, # TYPE) followed by its samples.
class MetricsText {
public:
    using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    // Starts a family; `type` is "counter" or "gauge".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, std::uint64_t value);
    void sample(std::string_view name, Labels labels, double value);
    const std::string &text() const { return text_; }

    // Escapes as the format wants: in a label value "\" "\"" and newline; in help text "\" and
    // newline.
    static std::string escape_label(std::string_view value);
    static std::string escape_help(std::string_view help);

private:
    void labels(Labels labels);
    std::string text_;
};

// The figures an administrator checks first, read once where the exposition reads them: the
// dashboard draws them from here so that it and "/metrics" always agree.
struct MetricsFigures {
    std::uint64_t requests_http = 0, requests_ftp = 0, requests_connect = 0;
    std::uint64_t cache_hits = 0, cache_misses = 0; // plain look-ups, revalidations apart
    std::uint64_t bytes_received = 0, bytes_sent = 0;
    thread_repo_t workers{}; // workers.active_connections() is the active connections
    std::uint64_t errors_dns = 0, errors_connect = 0, errors_threading = 0;
    std::vector<std::pair<std::string, std::uint64_t>> blocks; // by filter label, in the group's order
    std::vector<std::pair<std::string, bool>> peers;           // "host:port" of each parent, up or not
};
MetricsFigures metrics_figures();

// The whole exposition of the running process.
std::string metrics_exposition();

// Whether `authorization` (an Authorization header value, null when absent) carries the bearer
// token `token`; never with an empty token. Compares in time independent of the token's content.
bool metrics_token_matches(const char *authorization, std::string_view token);

// Answers "/metrics" completely: the exposition with status 200 to an admitted scraper, else 403
// (logged at the security level with the client's address, never with the token).
void interface_metrics(CONNECTION_T *connection);
