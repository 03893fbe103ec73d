// The cache page over a large table: what drawing it costs the requests that look objects up at
// the same time. A table of synthetic objects (no data, no files) is filled; one thread looks
// random keys up (the mutex taken and released, as every request's lookup does) and records each
// lookup's latency, first alone, then while another thread draws cache pages one after another
// (following the "Next page" cursor), then while it copies the whole table in slices as every view
// did before the listing was paged (and as deletion of matches still walks it).
//
// Usage: build/release/cachepage_bench [OBJECTS [SECONDS]]   (default 1000000 objects, 5 s a phase)
#include "admin/cgi.h"
#include "admin/interface.h"
#include "cache/cache.h"
#include "config/xml.h"
#include "session/record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Phase {
    std::vector<double> lookups_us;
    long views = 0;
    double view_ms_max = 0, view_ms_total = 0;
};

double percentile(std::vector<double> &v, double p) {
    if (v.empty())
        return 0;
    std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// `viewer` runs in a loop beside the lookups for `seconds` (none: lookups alone).
Phase run(std::size_t objects, int seconds, const std::function<void()> &viewer) {
    Phase phase;
    std::atomic<bool> stop{false};
    std::thread view_thread;
    if (viewer)
        view_thread = std::thread([&] {
            while (!stop.load()) {
                auto t0 = Clock::now();
                viewer();
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                phase.views++;
                phase.view_ms_total += ms;
                phase.view_ms_max = std::max(phase.view_ms_max, ms);
            }
        });
    std::mt19937 rng(7);
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::string key = "http://synthetic.test:80/" + std::to_string(rng() % objects);
        auto t0 = Clock::now();
        bool found = cache_section->exists(key);
        phase.lookups_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!found)
            std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(50)); // requests, not a spin on the mutex
    }
    stop = true;
    if (view_thread.joinable())
        view_thread.join();
    return phase;
}

void report(const char *name, Phase &p) {
    std::printf("%-34s lookups %7zu  p50 %8.1f us  p99 %8.1f us  p99.9 %8.1f us  max %9.1f us", name,
                p.lookups_us.size(), percentile(p.lookups_us, 0.5), percentile(p.lookups_us, 0.99),
                percentile(p.lookups_us, 0.999), percentile(p.lookups_us, 1.0));
    if (p.views)
        std::printf("  | views %5ld  mean %8.2f ms  max %8.2f ms", p.views, p.view_ms_total / static_cast<double>(p.views),
                    p.view_ms_max);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    std::size_t objects = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string error;
    if (!schema_load_file(KORVANE_SOURCE_DIR "/etc/section.xml", &error)) {
        std::fprintf(stderr, "section.xml: %s\n", error.c_str());
        return 1;
    }
    cache_section = new CacheSection;
    auto t0 = Clock::now();
    cache_section->fill_for_test(objects, std::time(nullptr) - static_cast<std::time_t>(objects / 100), 100);
    std::printf("filled %zu objects in %.1f s\n", objects,
                std::chrono::duration<double>(Clock::now() - t0).count());

    // How long one slice holds the mutex: object_page's whole call, from the newest to the oldest.
    {
        std::vector<double> slice_us;
        CacheSection::AgePosition at, resume;
        bool at_end = false;
        for (int i = 0; i < 2000 && !at_end; i++) {
            auto s0 = Clock::now();
            auto rows = cache_section->object_page(at, 256, &resume, &at_end);
            slice_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
            at = rows.empty() ? resume : rows.back().position;
        }
        std::printf("slice of 256 objects (mutex held)  calls %5zu  p50 %8.1f us  p99 %8.1f us  max %9.1f us\n",
                    slice_us.size(), percentile(slice_us, 0.5), percentile(slice_us, 0.99), percentile(slice_us, 1.0));
    }

    Phase alone = run(objects, seconds, nullptr);
    report("lookups alone", alone);

    // The default page, then its next pages by the cursor, back to the first at the end.
    CONNECTION_T c;
    std::string next;
    long pages_rows = 0;
    Phase paged = run(objects, seconds, [&] {
        std::string page;
        CGIMap args(next);
        interface_page_cache(page, args, &c);
        std::size_t at = page.find("href=\"cache?");
        next.clear();
        if (at != std::string::npos) {
            std::size_t from = at + 12, to = page.find('"', from);
            for (std::size_t i = from; i < to; i++) // undo the attribute's escaping of "&"
                if (page.compare(i, 5, "&amp;") == 0) {
                    next += '&';
                    i += 4;
                } else {
                    next += page[i];
                }
        }
        pages_rows++;
    });
    report("paged views (100 rows, cursor)", paged);

    // Every view before the listing was paged (and deletion of matches still): every object's row
    // copied, a slice at a time.
    Phase walked = run(objects, seconds, [&] {
        CacheSection::AgePosition at, resume;
        bool at_end = false;
        std::size_t rows = 0;
        while (!at_end) {
            auto slice = cache_section->object_page(at, 256, &resume, &at_end);
            rows += slice.size();
            at = resume;
        }
        if (rows != objects)
            std::abort();
    });
    report("whole-table walk (old view)", walked);
    return 0;
}
