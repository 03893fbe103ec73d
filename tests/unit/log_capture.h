// What putlog writes, captured for the tests that check it.
#pragma once

#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// A log line without its 19-character time stamp.
inline std::string untimed(const std::string &line) {
    return line.size() > 19 ? line.substr(19) : line;
}

// While it lives, putlog's lines go to a ring of its own (every line but debug lines, each without
// its newline) and to a native log file in a directory of its own (the lines the level mask
// selects). The previous ring and file name come back on destruction. settings_reset() empties the
// file name: a test that resets the settings does so before it starts the capture.
class LogCapture {
public:
    explicit LogCapture(int ring_capacity = 1000) : ring_(ring_capacity), previous_ring_(log_ring) {
        std::memcpy(previous_file_, logfile, sizeof logfile);
        native_log_close_for_test(); // the next line opens our file
        s_strncpy(logfile, path().c_str(), sizeof logfile);
        log_ring = &ring_;
    }
    ~LogCapture() {
        log_ring = previous_ring_;
        native_log_close_for_test();
        std::memcpy(logfile, previous_file_, sizeof logfile);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The ring's lines, oldest first.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        ring_.for_each_newest_first([&](const std::string &line) { out.insert(out.begin(), line); });
        return out;
    }
    // The newest line of the ring, "" when there is none.
    std::string newest() const {
        std::vector<std::string> all = lines();
        return all.empty() ? "" : all.back();
    }
    // The ring's lines, oldest first, each ending with a newline.
    std::string text() const {
        std::string out;
        for (const std::string &line : lines())
            out += line + "\n";
        return out;
    }
    // The native log file as written so far ("" before its first line).
    std::string file_text() const {
        EXPECT_STREQ(logfile, path().c_str())
            << "the native log went elsewhere (settings_reset after the capture?)";
        return read_file(path());
    }
    // Forgets everything captured so far: the file is closed and removed, the ring emptied.
    void clear() {
        native_log_close_for_test();
        std::filesystem::remove(path());
        ring_.clear();
    }
    // The native log file and its directory (where rotated copies go too).
    std::string path() const { return dir_.file("native.log"); }
    const std::string &dir() const { return dir_.path(); }

private:
    TempDir dir_;
    LOGBUFFER ring_;
    LOGBUFFER *previous_ring_;
    char previous_file_[sizeof logfile];
};
