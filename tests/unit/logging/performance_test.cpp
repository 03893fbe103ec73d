/*
 * Tests for the performance log. Each test uses one PerformanceLog whose setters feed counters and
 * whose Build() gives a row of 63 comma-separated values, one per legend title. Write() puts rows
 * in the file named by plogfile, with the legend first, and performance_log_rotate() renames that
 * file. SetUp resets settings and points plogfile at perf.log in a fresh TempDir, and TearDown
 * closes the log. Rows are read by 1-based column number, and LogCapture collects any logged
 * messages.
 */
#include "runtime/log.h"
#include "logging/performance.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Cuts text at each occurrence of separator and keeps empty pieces. The rest after the last
// separator is always pushed, so a text without the separator gives one part, and "a,,b" split on
// "," gives a, an empty string and b.
std::vector<std::string> split(const std::string &text, const std::string &separator) {
    std::vector<std::string> parts;
    std::size_t start = 0, at;
    while ((at = text.find(separator, start)) != std::string::npos) {
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The 63 values of a row as Build() returns it (leading newline, no trailing comma).
std::vector<std::string> fields(const std::string &row) {
    // A row without its leading newline fails the test but is still split, losing its first
    // character.
    EXPECT_EQ(row.substr(0, 1), "\n");
    return split(row.substr(1), ",");
}

// Column numbers as the legend counts them (1-based).
std::uint64_t column(const std::vector<std::string> &row, int number) {
    // at() throws for a column past the end, and stoull throws when the text does not start with a
    // number, so a short or malformed row shows up as an exception.
    return std::stoull(row.at(static_cast<std::size_t>(number - 1)));
}
long long signed_column(const std::vector<std::string> &row, int number) {
    return std::stoll(row.at(static_cast<std::size_t>(number - 1)));
}

class PerformanceLogTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        // Each test writes into its own temporary directory, so files_in() sees only what that
        // test produced.
        s_strncpy(plogfile, dir.file("perf.log").c_str(), sizeof plogfile);
    }
    // Closing between tests makes the next Write() open the file anew, which the elapsed-0 checks
    // on first rows rely on.
    void TearDown() override { performance_log_close_for_test(); }

    TempDir dir;
    LogCapture log;
    PerformanceLog perf;
};

} // namespace

// Turns both separator forms into "|" and splits on it. Then checks the count, the first,
// twenty-sixth and last titles, and the exact text of the last thirteen titles.
TEST_F(PerformanceLogTest, LegendTitlesAndSeparators) {
    const std::string &legend = performance_legend();
    ASSERT_EQ(legend.back(), '\n');
    // Titles 52 to 59 are followed by ", ", every other one but the last by " , ".
    std::vector<std::string> titles =
        split(std::regex_replace(legend.substr(0, legend.size() - 1), std::regex(" , |, "), "|"), "|");
    ASSERT_EQ(titles.size(), 63u);
    EXPECT_EQ(titles[0], "Time Stamp (YYYYMMDDhhmmss)");
    EXPECT_EQ(titles[25], "Korvane Virtual Memory (KBytes)");
    EXPECT_EQ(titles[62], "Total Time Delta");
    // 45 characters cover the first two titles, each followed by " , ": 27 + 3 + 12 + 3.
    EXPECT_EQ(legend.substr(0, 45), "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , ");
    // One literal covers the tail, so any changed title or separator among titles 51 to 63 fails
    // it.
    EXPECT_NE(legend.find(
                  " , New DNS Queries Delta , DNS Query failures Delta, load avg.(1 min), load avg.(5 min), "
                  "load avg.(15 min), Running Processes, Waiting Processes, User Time, System Time, "
                  "Total (user + system) Time , User Time Delta , System Time Delta , Total Time Delta\n"),
              std::string::npos);
}

TEST_F(PerformanceLogTest, RowFormatByColumn) {
    std::string row = perf.Build();
    EXPECT_NE(row.back(), ',');
    EXPECT_NE(row.back(), '\n');
    std::vector<std::string> values = fields(row);
    ASSERT_EQ(values.size(), 63u);

    const std::regex stamp("\\d{14}"), unsigned_number("\\d+"), signed_number("-?\\d+"),
        two_decimals("-?\\d+\\.\\d{2}"), six_decimals("-?\\d+\\.\\d{6}");
    struct Range {
        int first, last;
        const std::regex &format;
    } ranges[] = {
        {1, 1, stamp},          {2, 31, unsigned_number},  {32, 52, signed_number},
        {53, 55, two_decimals}, {56, 57, unsigned_number}, {58, 63, six_decimals},
    };
    for (const Range &r : ranges)
        for (int c = r.first; c <= r.last; c++)
            EXPECT_TRUE(std::regex_match(values[static_cast<std::size_t>(c - 1)], r.format))
                << "column " << c << ": " << values[static_cast<std::size_t>(c - 1)];

    EXPECT_EQ(column(values, 2), 0u) << "no file open yet: elapsed 0";
    EXPECT_EQ(column(values, 24), val_total_system_memory);
    EXPECT_GT(column(values, 27), 0u) << "resident memory";
    EXPECT_GT(column(values, 7), 0u) << "spare thread slots come from the thread table";
}

TEST_F(PerformanceLogTest, CounterRulesKiBShiftAndDeltas) {
    // Sums add, gauges replace, connections_handled keeps the maximum.
    perf.set_connections_handled(5);
    perf.set_connections_handled(3);
    perf.set_clients_in_pool(5);
    perf.set_clients_in_pool(3);
    perf.set_new_connection(5);
    perf.set_new_connection(3);
    // 1023 bytes is one short of a KiB, so column 17 shows 0, while 2048 bytes out shows 2.
    perf.set_bytes_in(1023);
    perf.set_bytes_out(2048);
    perf.set_dns_fail(7);
    EXPECT_EQ(perf.get_connections_handled(), 5u);
    EXPECT_EQ(perf.get_clients_in_pool(), 3u);
    EXPECT_EQ(perf.get_new_connection(), 8u);

    std::vector<std::string> first = fields(perf.Build());
    // Every delta column sits 29 columns after its value column, so 3 pairs with 32 and 23 with
    // 52.
    struct Case {
        int value_column, delta_column;
        std::uint64_t value;
    } cases[] = {
        {3, 32, 5}, {6, 35, 3}, {13, 42, 8}, {17, 46, 0}, {18, 47, 2}, {23, 52, 7},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(column(first, c.value_column), c.value) << "column " << c.value_column;
        EXPECT_EQ(signed_column(first, c.delta_column), static_cast<long long>(c.value))
            << "first row: delta " << c.delta_column << " equals the value";
    }

    // 9 beats the earlier maximum of 5, so its delta is 9 - 5 = 4.
    perf.set_connections_handled(9);
    perf.set_clients_in_pool(1); // a gauge going down gives a negative delta
    perf.set_bytes_in(1);        // 1024 bytes: the KiB column moves by one
    // 2048 + 1023 = 3071 bytes is still 2 KiB after the shift, so its delta is 0.
    perf.set_bytes_out(1023);
    std::vector<std::string> second = fields(perf.Build());
    struct Delta {
        int value_column, delta_column;
        std::uint64_t value;
        long long delta;
    } deltas[] = {
        {3, 32, 9, 4}, {6, 35, 1, -2}, {13, 42, 8, 0}, {17, 46, 1, 1}, {18, 47, 2, 0}, {23, 52, 7, 0},
    };
    for (const Delta &d : deltas) {
        EXPECT_EQ(column(second, d.value_column), d.value) << "column " << d.value_column;
        EXPECT_EQ(signed_column(second, d.delta_column), d.delta) << "column " << d.delta_column;
    }
    // Columns 7 to 11 are thread figures; each delta 29 columns on must equal the change between
    // the two rows.
    for (int c = 36; c <= 40; c++)
        EXPECT_EQ(signed_column(second, c), signed_column(second, c - 29) - signed_column(first, c - 29))
            << "thread delta " << c;
}

TEST_F(PerformanceLogTest, ByteCountsAreSixtyFourBit) {
    // Twice 5 GiB is 10 GiB, beyond 2^32, so the sum and its KiB value match only when kept in 64
    // bits.
    const std::uint64_t five_gib = 5ull << 30;
    perf.set_bytes_in(five_gib);
    perf.set_bytes_in(five_gib);
    perf.set_bytes_out(five_gib);
    EXPECT_EQ(perf.get_bytes_in(), 2 * five_gib);
    std::vector<std::string> row = fields(perf.Build());
    EXPECT_EQ(column(row, 17), (2 * five_gib) >> 10);
    EXPECT_EQ(column(row, 18), five_gib >> 10);
    // First row, so the delta equals the value: 10 GiB >> 10 = 10485760 KiB.
    EXPECT_EQ(signed_column(row, 46), static_cast<long long>((2 * five_gib) >> 10));
}

TEST_F(PerformanceLogTest, FileHoldsLegendEmptyLineThenRows) {
    perf.set_requests_completed(4);
    // Both writes go to one file: only the first opens it and puts the legend in front.
    perf.Write();
    perf.Write();
    std::string text = read_file(plogfile);
    ASSERT_EQ(text.substr(0, performance_legend().size()), performance_legend());
    // Each row begins with a newline, so after the legend's own newline the first piece is empty
    // and the file ends with the last row.
    std::vector<std::string> lines = split(text.substr(performance_legend().size()), "\n");
    ASSERT_EQ(lines.size(), 3u) << "an empty line, then two rows, and no newline at the end";
    EXPECT_EQ(lines[0], "");
    for (int i = 1; i <= 2; i++) {
        std::vector<std::string> row = split(lines[static_cast<std::size_t>(i)], ",");
        ASSERT_EQ(row.size(), 63u) << "the row is complete";
        EXPECT_EQ(column(row, 5), 4u);
    }
    EXPECT_EQ(column(split(lines[1], ","), 2), 0u) << "first row of a file: elapsed 0";
    // Column 34 is the delta of column 5: 4 on the first row, then 0 since nothing was added
    // between the writes.
    EXPECT_EQ(column(split(lines[2], ","), 34), 0u) << "transactions delta spans one interval";
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PerformanceLogTest, RotationRenamesAndTheNextRowStartsANewFile) {
    perf.Write();
    // Rotating renames the open file to a 14-digit stamp in front of the base name, leaving no
    // file at plogfile until the next write.
    performance_log_rotate();
    std::vector<std::string> names = files_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("\\d{14}-perf\\.log"))) << names[0];
    std::string rotated = read_file(dir.file(names[0]));
    EXPECT_EQ(rotated.substr(0, performance_legend().size()), performance_legend());

    perf.Write();
    std::string fresh = read_file(plogfile);
    ASSERT_EQ(fresh.substr(0, performance_legend().size()), performance_legend());
    std::vector<std::string> lines = split(fresh.substr(performance_legend().size()), "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(column(split(lines[1], ","), 2), 0u) << "first row after a rotation: elapsed 0";

    // Rotating with no file open still tries the rename, and never fails.
    performance_log_rotate();
    // No write happened since the last rotation, and rotating again with no file at the path must
    // still return normally.
    EXPECT_FALSE(std::filesystem::exists(plogfile));
    performance_log_rotate();
}

TEST_F(PerformanceLogTest, RotationWhileWritingKeepsEveryRowWhole) {
    std::atomic<bool> stop{false};
    // The writer appends rows without pause while the main thread rotates twenty times, so renames
    // land between and during writes.
    std::thread writer([&] {
        while (!stop.load())
            perf.Write();
    });
    for (int i = 0; i < 20; i++) {
        perf.set_new_connection(1);
        performance_log_rotate();
    }
    stop = true;
    writer.join();
    performance_log_close_for_test();

    // Renames within one second get a counter, so no generation is lost.
    for (const std::string &name : files_in(dir.path())) {
        std::string text = read_file(dir.file(name));
        ASSERT_EQ(text.substr(0, performance_legend().size()), performance_legend()) << name;
        std::vector<std::string> lines = split(text.substr(performance_legend().size()), "\n");
        // Index 0 is the empty line after the legend; every later line must have all 63 fields, so
        // no row was split across two files.
        for (std::size_t i = 1; i < lines.size(); i++)
            EXPECT_EQ(split(lines[i], ",").size(), 63u) << name << " line " << i;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PerformanceLogTest, EmptyPathBuildsAndDropsRows) {
    // An empty path leaves no file to write: rows are still built, then dropped.
    plogfile[0] = '\0';
    perf.set_dns_hit(2);
    perf.Write();
    perf.set_dns_hit(3);
    perf.Write();
    EXPECT_TRUE(files_in(dir.path()).empty());
    EXPECT_TRUE(log.lines().empty()) << "no message either";
    perf.set_dns_hit(1);
    std::vector<std::string> row = fields(perf.Build());
    // 2 + 3 + 1 = 6 hits in column 21, yet the delta in column 50 is 1, because each dropped
    // Write() still stored its row as the previous one.
    EXPECT_EQ(column(row, 21), 6u);
    EXPECT_EQ(signed_column(row, 50), 1) << "dropped rows still advance the previous values";
}

TEST_F(PerformanceLogTest, UnwritablePathIsLoggedAtEveryRow) {
    std::string missing = dir.file("missing/perf.log");
    s_strncpy(plogfile, missing.c_str(), sizeof plogfile);
    perf.Write();
    perf.Write();
    std::vector<std::string> lines = log.lines();
    // Each failed Write() tries to open the file again and logs again.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines)
        EXPECT_NE(line.find("error: advice: failed to open " + missing), std::string::npos) << line;

    std::filesystem::create_directory(dir.file("missing"));
    perf.Write();
    EXPECT_EQ(read_file(missing).substr(0, 11), "Time Stamp ") << "the next row opens the file";
}

TEST_F(PerformanceLogTest, ConcurrentFeedingLosesNothing) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> feeders;
    for (int t = 0; t < kThreads; t++) {
        // Four feeders run 20000 rounds each while a reader builds fifty rows, racing the setters
        // against Build().
        feeders.emplace_back([this, t] {
            for (int i = 1; i <= kRounds; i++) {
                perf.set_new_connection(1);
                perf.set_bytes_in(1024);
                // i * kThreads + t gives each thread its own values; the largest is 20000 * 4 + 3
                // = 80003, the expected maximum.
                perf.set_connections_handled(static_cast<unsigned long long>(i * kThreads + t));
                // Each thread keeps setting the gauge to its own index, so the final value is
                // whichever came last, below 4.
                perf.set_clients_in_pool(static_cast<unsigned long long>(t));
            }
        });
    }
    std::thread reader([this] {
        for (int i = 0; i < 50; i++)
            perf.Build();
    });
    for (std::thread &f : feeders)
        f.join();
    reader.join();
    EXPECT_EQ(perf.get_new_connection(), std::uint64_t{kThreads * kRounds});
    EXPECT_EQ(perf.get_bytes_in(), std::uint64_t{kThreads * kRounds} * 1024);
    EXPECT_EQ(perf.get_connections_handled(), std::uint64_t{kRounds * kThreads + kThreads - 1});
    EXPECT_LT(perf.get_clients_in_pool(), std::uint64_t{kThreads});
}
