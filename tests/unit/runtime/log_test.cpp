/*
 * Tests the native log. putlog builds a line with a severity and category prefix, escapes control
 * bytes in outside text, caps the line at LOG_LINE_MAX and sends it to the log file, to stdout and
 * to the in-memory ring according to loglevel and daemonize. The file side is checked against the
 * size limit, rotation and gzip compression through the zip queue. The ring, LOGBUFFER, is checked
 * against resizing, clearing, concurrent writers and paging by line number.
 */
#include "runtime/log.h"
#include "runtime/logfile.h"
#include "runtime/logrotate.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

class LogTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        log.emplace();
    }

    std::optional<LogCapture> log; // after settings_reset, which forgets the file
};

} // namespace

// Level 0 is written as "advice", an error or debug bit is named before the category, warning
// shortens to "warn" when a category follows, and a level with two categories gets no category
// word.
TEST_F(LogTest, PrefixesBySeverityAndCategory) {
    // The debug bit is set so that the debug case prints too.
    loglevel = 134217727 | LOG_DEBUG;
    struct Case {
        int level;
        const char *expected;
    } cases[] = {
        {0, " [0] advice: m\n"},
        {LOG_NETWORK, " [0] network: m\n"},
        {LOG_ERROR | LOG_NETWORK, " [0] error: network: m\n"},
        {LOG_DEBUG | LOG_NETWORK, " [0] debug: network: m\n"},
        {LOG_WARNING | LOG_CACHE, " [0] warn: cache: m\n"},
        {LOG_WARNING, " [0] warning: m\n"},
        {LOG_NETWORK | LOG_URLFILTER, " [0] m\n"},
        {LOG_URLBL, " [0] URL blacklist: m\n"},
    };
    for (const Case &c : cases) {
        log->clear();
        putlog(c.level, "m");
        EXPECT_EQ(untimed(log->file_text()), c.expected) << c.level;
    }
}

// With daemonize at 0 lines also reach stdout. loglevel LOG_NETWORK keeps the URL-filter line out
// of stdout and the file, yet the ring still keeps it, and level 0 passes the mask.
TEST_F(LogTest, LevelMaskRoutesToRingFileAndStdout) {
    daemonize = 0;
    loglevel = LOG_NETWORK;
    testing::internal::CaptureStdout();
    putlog(LOG_URLFILTER, "filtered");
    putlog(0, "advice");
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out.find("filtered"), std::string::npos);
    EXPECT_NE(out.find("advice: advice\n"), std::string::npos);
    EXPECT_EQ(log->file_text().find("filtered"), std::string::npos);
    EXPECT_NE(log->file_text().find("advice: advice\n"), std::string::npos);
    std::vector<std::string> lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(untimed(lines[1]), " [0] advice: advice") << "ring lines carry no newline";
    // The ring lists oldest first, so the filtered line, logged first, is lines[0].
    EXPECT_EQ(untimed(lines[0]), " [0] url filter: filtered");
}

TEST_F(LogTest, DebugMessagesNeedTheDebugBitAndACategory) {
    // Under the loglevel left by settings_reset this debug line goes nowhere.
    putlog(LOG_DEBUG | LOG_NETWORK, "hidden");
    EXPECT_EQ(log->file_text(), "");
    EXPECT_TRUE(log->lines().empty());

    loglevel = LOG_DEBUG | LOG_NETWORK;
    // The debug bit alone is not enough: the message's category must also be in loglevel.
    putlog(LOG_DEBUG | LOG_CACHE, "other category");
    putlog(LOG_DEBUG | LOG_NETWORK, "shown");
    EXPECT_EQ(untimed(log->file_text()), " [0] debug: network: shown\n");
    EXPECT_TRUE(log->lines().empty()) << "debug lines never enter the ring";
}

TEST_F(LogTest, LongLinesAreCutAndStillEndWithNewline) {
    std::string big(20000, 'x');
    putlog(0, "%s", big.c_str());
    std::string text = log->file_text();
    // A 20000-byte message is cut so that the whole line, prefix and newline included, is
    // LOG_LINE_MAX - 1 bytes.
    EXPECT_EQ(text.size(), LOG_LINE_MAX - 1);
    EXPECT_EQ(text.back(), '\n');
}

// Control bytes become uppercase \xHH escapes and a CR before LF is dropped. A newline at the end
// of the format is not doubled, and trailing blank lines are not written.
TEST_F(LogTest, OutsideTextNeverStartsALineOfItsOwn) {
    struct Case {
        void (*log)(const char *text);
        const char *text;
        const char *expected;
    } cases[] = {
        {[](const char *t) { putlog(LOG_REQUEST, "url %s", t); },
         "http://x/\r\n2026 01 01 00:00:00 [0] security: forged",
         " [0] request: url http://x/\\x0D\\x0A2026 01 01 00:00:00 [0] security: forged\n"},
        {[](const char *t) { putlog(LOG_REQUEST, "value %s", t); },
         "a\tb\x01"
         "c\x7f\x1b[2J",
         " [0] request: value a\\x09b\\x01c\\x7F\\x1B[2J\n"},
        {[](const char *t) { putlog(LOG_REQUEST, "%s\n", t); }, "ends with its own newline",
         " [0] request: ends with its own newline\n"},
        // A message that spans lines keeps them, each continuation indented, with no CR.
        {[](const char *t) { putlog(LOG_REQUEST, "headers:\n%s", t); }, "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         " [0] request: headers:\n\tGET / HTTP/1.1\n\tHost: x\n"},
        {[](const char *t) { putlog(LOG_REQUEST, "response:\n%s", t); },
         "a\rb\n2026 01 01 00:00:00 [0] forged\x07",
         " [0] request: response:\n\ta\\x0Db\n\t2026 01 01 00:00:00 [0] forged\\x07\n"},
    };
    for (const Case &c : cases) {
        log->clear();
        c.log(c.text);
        EXPECT_EQ(untimed(log->file_text()), c.expected) << c.text;
        ASSERT_EQ(log->lines().size(), 1u);
        std::string expected_ring = c.expected;
        // The ring line is the file line without its final newline.
        expected_ring.pop_back();
        EXPECT_EQ(untimed(log->newest()), expected_ring) << "the ring holds the same line";
    }

    // Escapes make a line longer, never longer than a line may be.
    log->clear();
    // Each CR becomes the four characters "\x0D", so this line grows fourfold and must be cut.
    std::string controls(LOG_LINE_MAX, '\r');
    putlog(LOG_REQUEST, "%s", controls.c_str());
    std::string text = log->file_text();
    EXPECT_LE(text.size(), LOG_LINE_MAX - 1);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    // The cut falls before an escape rather than inside it, so the last escape kept is whole.
    EXPECT_EQ(text.substr(text.size() - 5), "\\x0D\n") << "an escape is never cut in half";
}

// With LOG_SIZE_LIMIT 1000 and PROCESS_OLD_LOGS 0, the third 400-byte line, plus prefixes, brings
// the file to the limit. It is still written, then the file is deleted, and the next line starts a
// new file.
TEST_F(LogTest, SizeLimitDeletesOldLog) {
    LOG_SIZE_LIMIT = 1000;
    PROCESS_OLD_LOGS = 0;
    std::string chunk(400, 'a');
    putlog(0, "%s", chunk.c_str());
    putlog(0, "%s", chunk.c_str());
    EXPECT_TRUE(std::filesystem::exists(log->path()));
    putlog(0, "%s", chunk.c_str()); // reaches the limit: written, then the file goes
    EXPECT_FALSE(std::filesystem::exists(log->path()));
    putlog(0, "fresh");
    EXPECT_NE(log->file_text().find("fresh"), std::string::npos);
    EXPECT_EQ(log->file_text().find(chunk), std::string::npos);
}

// Three rotations in the same second must give three distinct names, each starting with a digit
// and holding "-native.log", so none overwrites another.
TEST_F(LogTest, RotationsWithinOneSecondKeepEveryFile) {
    PROCESS_OLD_LOGS = 2;
    for (int i = 0; i < 3; i++) {
        putlog(0, "generation %d", i);
        native_log_rotate();
    }
    // Nothing is logged after the last rotation, so no current native.log is listed.
    std::vector<std::string> names = files_in(log->dir());
    ASSERT_EQ(names.size(), 3u);
    std::string all;
    for (const std::string &name : names) {
        EXPECT_NE(name.find("-native.log"), std::string::npos) << name;
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[0]))) << name;
        all += read_file(log->dir() + "/" + name);
    }
    for (int i = 0; i < 3; i++)
        EXPECT_NE(all.find("generation " + std::to_string(i)), std::string::npos);
}

TEST_F(LogTest, RotationCompressesAndRemovesTheOriginal) {
    PROCESS_OLD_LOGS = 1;
    putlog(0, "to be compressed");
    logrotate();
    // The compression's own log line starts a new native.log beside the compressed copy.
    std::vector<std::string> names = files_in(log->dir());
    // The fresh native.log is dropped from the listing so only the rotated file is counted.
    std::erase(names, "native.log");
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(names[0].ends_with("-native.log.gz")) << names[0];
    // The queue is empty once the file is compressed and its original removed.
    EXPECT_EQ(ziplist_length(), 0);
    EXPECT_NE(gunzip(log->dir() + "/" + names[0]).find("to be compressed"), std::string::npos);
}

TEST_F(LogTest, FailedCompressionKeepsTheFileQueuedOnce) {
    std::string old = log->dir() + "/old.log";
    // A directory at the ".gz" path makes the compressed file impossible to create.
    std::filesystem::create_directory(old + ".gz"); // the target cannot be created
    write_file(old, "keep me");
    // The file is queued by path for compression.
    add_to_ziplist(old.c_str());
    testing::internal::CaptureStdout();
    // Stdout is captured and thrown away to keep the failure's messages out of the test output.
    logrotate(); // must return: the failure is tried once
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(old), "keep me");
    // The failed file stays queued exactly once, not added again.
    EXPECT_EQ(ziplist_length(), 1);

    std::filesystem::remove(old);
    testing::internal::CaptureStdout();
    // zip_files drops a queued path whose file no longer exists.
    zip_files();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ziplist_length(), 0) << "a vanished file leaves the queue";
}

TEST(LogRingTest, AddResizeClear) {
    LOGBUFFER ring(1000);
    for (int i = 0; i < 30; i++)
        logbuffer_add(&ring, std::to_string(i).c_str());
    EXPECT_EQ(ring.count(), 30);
    // Shrinking keeps the newest 10 lines, 20 to 29.
    logbuffer_resize(&ring, 10);
    EXPECT_EQ(ring.capacity(), 10);
    std::vector<std::string> lines;
    ring.for_each_newest_first([&](const std::string &l) { lines.push_back(l); });
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "29");
    EXPECT_EQ(lines.back(), "20");

    logbuffer_add(&ring, "30"); // full: the oldest goes
    lines.clear();
    ring.for_each_newest_first([&](const std::string &l) { lines.push_back(l); });
    EXPECT_EQ(lines.front(), "30");
    EXPECT_EQ(lines.back(), "21");
    EXPECT_EQ(ring.count(), 10);

    logbuffer_resize(&ring, 50); // growing keeps everything
    EXPECT_EQ(ring.count(), 10);
    // A negative size leaves the capacity as it was.
    logbuffer_resize(&ring, -1);
    EXPECT_EQ(ring.capacity(), 50);

    logbuffer_clear(&ring);
    EXPECT_EQ(ring.count(), 0);
    // Clearing empties the ring but keeps its capacity.
    EXPECT_EQ(ring.capacity(), 50);

    // With capacity 0 every add is dropped.
    logbuffer_resize(&ring, 0);
    logbuffer_add(&ring, "ignored");
    EXPECT_EQ(ring.count(), 0);
}

// Four threads write 500 lines each. The file must hold all 2000 lines, and the ring of the
// capture made with 100 must hold only the newest 100.
TEST(LogConcurrencyTest, ManyThreadsShareTheRingAndTheFile) {
    settings_reset();
    LogCapture log(100);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; i++)
                putlog(LOG_NETWORK, "thread %d line %d", t, i);
        });
    for (std::thread &t : threads)
        t.join();
    std::string text = log.file_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
    EXPECT_EQ(log.lines().size(), 100u);
}

// Each line gets a number that keeps rising. lines_before(n, k) lists up to k held lines numbered
// below n, newest first, and a cursor of 0 starts from the newest.
TEST(LogRingTest, PagesByLineNumberWhileTheRingTurns) {
    LOGBUFFER ring(10);
    for (int i = 1; i <= 25; i++) // line i is number i; the ring keeps 16 to 25
        logbuffer_add(&ring, ("line " + std::to_string(i)).c_str());
    auto texts = [](const std::vector<LOGBUFFER::Line> &lines) {
        std::vector<std::string> out;
        for (const LOGBUFFER::Line &l : lines)
            out.push_back(std::to_string(l.number) + ":" + l.text);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ring.newest_number(), 25u);
    auto first = ring.lines_before(0, 3);
    EXPECT_EQ(texts(first), (V{"25:line 25", "24:line 24", "23:line 23"}));
    // New lines come while the first page is read: the next page still starts below line 23.
    logbuffer_add(&ring, "line 26");
    logbuffer_add(&ring, "line 27");
    EXPECT_EQ(texts(ring.lines_before(first.back().number, 3)), (V{"22:line 22", "21:line 21", "20:line 20"}));
    // Lines the ring no longer holds end the listing; a cursor beyond the newest starts at it.
    EXPECT_EQ(texts(ring.lines_before(19, 10)), (V{"18:line 18"}));
    EXPECT_TRUE(ring.lines_before(18, 10).empty());
    EXPECT_EQ(ring.lines_before(1000, 1).front().number, 27u);
    // A resize keeps the numbers of the lines it keeps, and a clear does not start them again.
    logbuffer_resize(&ring, 4);
    // Shrinking to 4 keeps 24 to 27, so below 26 only 25 and 24 remain.
    EXPECT_EQ(texts(ring.lines_before(26, 10)), (V{"25:line 25", "24:line 24"}));
    logbuffer_clear(&ring);
    EXPECT_TRUE(ring.lines_before(0, 10).empty());
    logbuffer_add(&ring, "line 28");
    // Numbering goes on from 27 after the clear, so the new line is 28.
    EXPECT_EQ(texts(ring.lines_before(0, 10)), (V{"28:line 28"}));
}
