// FTP listings of many entries: parsing, sorting by each field and the page, for growing sizes, so
// that the growth of each step shows (n log n for the sorts).
//
// Usage: build/release/dirlist_bench [ENTRIES...]   (default 10000 100000)
#include "pipeline/dirlist.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a synthetic Unix-style long listing: a "total" line, then one CRLF-ended line per entry.
// The generator is seeded with 1, so each size gives the same text on every run and timings stay
// comparable between runs.
std::string listing(std::size_t entries) {
    static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::mt19937 rng(1);
    std::string text = "total " + std::to_string(entries) + "\r\n";
    char line[256];
    for (std::size_t i = 0; i < entries; i++) {
        // About one entry in ten is a directory: its mode starts with "d" and its name ends in
        // ".d"; the others end in ".bin".
        bool dir = rng() % 10 == 0;
        // Days run 1 to 28 and years 2000 to 2024; the index in each name keeps names distinct
        // even when the random hex part repeats.
        std::snprintf(line, sizeof line, "%s    1 ftp      ftp      %10u %s %2u %4u file-%08x-%zu.%s\r\n",
                      dir ? "drwxr-xr-x" : "-rw-r--r--", static_cast<unsigned>(rng() % 100000000),
                      MONTHS[rng() % 12], static_cast<unsigned>(rng() % 28 + 1),
                      static_cast<unsigned>(2000 + rng() % 25), static_cast<unsigned>(rng()), i,
                      dir ? "d" : "bin");
        text += line;
    }
    return text;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::size_t> sizes;
    // Each argument is one listing size; a non-numeric argument reads as 0 and is run as an empty
    // listing.
    for (int i = 1; i < argc; i++)
        sizes.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
    if (sizes.empty())
        sizes = {10000, 100000};
    std::printf("%10s %10s %10s %10s %10s %10s\n", "entries", "parse ms", "name ms", "size ms", "date ms", "page ms");
    for (std::size_t n : sizes) {
        std::string text = listing(n);
        auto start = std::chrono::steady_clock::now();
        std::vector<DirEntry> entries = dir_list_parse(text, 1765000000);
        double parse = ms_since(start);
        double sorted[3];
        // Assumes the sort constants from NAME to DATE are three consecutive values, which index
        // the three slots of sorted.
        for (int field = DIRLIST_SORT_NAME; field <= DIRLIST_SORT_DATE; field++) {
            // Each sort starts from its own copy of the parsed order, so no sort gets a list an
            // earlier sort already ordered; the copy is made before the clock starts.
            std::vector<DirEntry> copy = entries;
            start = std::chrono::steady_clock::now();
            dir_list_sort(copy, false, field);
            sorted[field - DIRLIST_SORT_NAME] = ms_since(start);
        }
        DirPage page;
        page.host = "ftp.example";
        page.path = "/pub/";
        start = std::chrono::steady_clock::now();
        // The page is built from the parsed, unsorted entries; its size is printed in KiB, rounded
        // down by the integer division.
        std::string html = dir_list_page(page, entries);
        double shown = ms_since(start);
        std::printf("%10zu %10.1f %10.1f %10.1f %10.1f %10.1f   (%zu parsed, page %zu KiB)\n", n, parse, sorted[0],
                    sorted[1], sorted[2], shown, entries.size(), html.size() / 1024);
    }
    return 0;
}
