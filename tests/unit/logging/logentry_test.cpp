/*
 * Checks LogEntry's two record formats, the access record from Build and the extended record from
 * apache_Build, and the files that Write and apache_Write append to. Covered are default and reset
 * values, code names, escaping of outside text, headers on new files, renaming by size, rotation
 * through logrotate, concurrent writers, and the host feed that create_feedlog builds from an
 * access log. SetUp resets the settings, starts a LogCapture so native log lines can be read back,
 * and points the access, extended and feed paths into a temporary directory. Records are matched
 * with whole-string regular expressions because elapsed times and dates vary.
 */
#include "runtime/log.h"
#include "logging/logentry.h"
#include "runtime/logfile.h"
#include "runtime/logrotate.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A new access log must start with exactly this header, newline included; records follow it
// directly with no blank line.
const std::string ACCESS_HEADER =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
    "method url username peercode/peer mime\n";
// Matched byte for byte against the start of a new extended log, so the header Write produces and
// this string must change together.
const std::string EXTENDED_HEADER =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method proto://url\" status "
    "size "
    "\"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
    "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n";

// The date of an extended record.
const std::string DATE = R"(\[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d\])";

class LogEntryTest : public testing::Test {
protected:
    // settings_reset runs before the capture starts, because the reset empties the native log name
    // that the capture sets.
    void SetUp() override {
        settings_reset();
        capture.emplace();
        // The paths are copied into fixed-size global buffers; the feed file lies beside the
        // access log in the same temporary directory.
        s_strncpy(slogfile, dir.file("access.log").c_str(), sizeof slogfile);
        s_strncpy(elogfile, dir.file("extended.log").c_str(), sizeof elogfile);
        s_strncpy(smfeed, dir.file("access.log.smfeed").c_str(), sizeof smfeed);
    }
    // Closing both access logs makes the next test open its own files by name instead of writing
    // through handles opened here.
    void TearDown() override { access_logs_close_for_test(); }

    // A record as the driver fills it for a proxied request.
    static LogEntry sample() {
        LogEntry entry;
        // Reset stamps start with the current time, so it runs before start is given its fixed
        // value. With 1700000000 seconds and 42999 in the second field, the record shows
        // "1700000000.042": the fraction is cut to three digits, not rounded to .043.
        entry.Reset();
        entry.start = {1700000000, 42999};
        entry.client = "10.1.2.3";
        entry.set_cachecode(cache_code::TCP_MISS);
        entry.set_peercode(peer_code::DIRECT);
        entry.status = 200;
        entry.size = 5000000000ULL; // more than 32 bits
        entry.method = "GET";
        entry.url = "http://www.example.com:80/index.html";
        entry.username = "alice";
        entry.peer = "www.example.com";
        entry.mime = "text/html";
        entry.referer = "http://ref.example/";
        entry.useragent = "Agent/1.0";
        entry.filter_name = "url-filter";
        entry.filtering_reason = "listed";
        entry.profiles = "staff,web";
        entry.interface_ip = "10.0.0.1";
        entry.interface_port = "3128";
        // client_id shows up as "5", both in the extended record's id and in its own quoted
        // column.
        entry.client_id = 5;
        return entry;
    }

    TempDir dir;
    std::optional<LogCapture> capture; // after settings_reset, which forgets the file
};

// regex_match must match the whole text, so every pattern here also covers the record's trailing
// newline.
bool matches(const std::string &text, const std::string &pattern) {
    return std::regex_match(text, std::regex(pattern));
}

} // namespace

TEST_F(LogEntryTest, ConstructionAndResetSetTheDocumentedValues) {
    LogEntry fresh;
    EXPECT_STREQ(fresh.cachecode(), "UNSPECIFIED");
    EXPECT_STREQ(fresh.peercode(), "NONE");
    EXPECT_EQ(fresh.client, "-");
    EXPECT_EQ(fresh.method, "-");
    EXPECT_EQ(fresh.interface_ip, "");
    EXPECT_EQ(fresh.interface_port, "");
    for (const std::string *text :
         {&fresh.url, &fresh.username, &fresh.peer, &fresh.mime, &fresh.referer, &fresh.useragent,
          &fresh.filter_name, &fresh.filtering_reason, &fresh.profiles})
        EXPECT_EQ(*text, "-");
    EXPECT_EQ(fresh.status, 0);
    EXPECT_EQ(fresh.size, 0u);

    // Reset clears what belongs to one request and keeps what a kept-alive connection carries.
    LogEntry entry = sample();
    // start is zeroed first, so the later check that it exceeds 1700000000 proves that Reset set
    // the time itself.
    entry.start = {};
    entry.Reset();
    EXPECT_EQ(entry.cachecode_value(), 0);
    EXPECT_EQ(entry.peercode_value(), 0);
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.size, 0u);
    // The method too: a refused request line must not show the previous request's method.
    for (const std::string *text : {&entry.method, &entry.url, &entry.peer, &entry.mime, &entry.filter_name,
                                    &entry.filtering_reason, &entry.profiles})
        EXPECT_EQ(*text, "-");
    EXPECT_GT(entry.start.tv_sec, 1700000000) << "start is now";
    EXPECT_EQ(entry.client, "10.1.2.3");
    EXPECT_EQ(entry.username, "alice");
    EXPECT_EQ(entry.referer, "http://ref.example/");
    EXPECT_EQ(entry.useragent, "Agent/1.0");
    EXPECT_EQ(entry.interface_ip, "10.0.0.1");
    EXPECT_EQ(entry.interface_port, "3128");
    EXPECT_EQ(entry.client_id, 5u);
}

TEST_F(LogEntryTest, CodeNamesWithUnknownCodesAsUnspecifiedAndNone) {
    const char *cache_names[] = {"UNSPECIFIED",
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
                                 "TCP_CONNECTION_FAILED"};
    const char *peer_names[] = {"NONE",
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
                                "CLOEST_DIRECT"};
    LogEntry entry;
    // Codes 0 to 16 map in order to the 17 cache names and codes 0 to 19 to the 20 peer names; any
    // code outside those ranges, negative or too large, falls back to the name of code 0.
    for (int code = 0; code < 17; code++) {
        entry.set_cachecode(code);
        EXPECT_STREQ(entry.cachecode(), cache_names[code]) << code;
    }
    for (int code = 0; code < 20; code++) {
        entry.set_peercode(code);
        EXPECT_STREQ(entry.peercode(), peer_names[code]) << code;
    }
    for (int code : {-1, 17, 1000}) {
        entry.set_cachecode(code);
        EXPECT_STREQ(entry.cachecode(), "UNSPECIFIED") << code;
    }
    for (int code : {-1, 20, 1000}) {
        entry.set_peercode(code);
        EXPECT_STREQ(entry.peercode(), "NONE") << code;
    }
    // Pins two enumerators to their positions so the name tables above stay aligned with the
    // enums.
    EXPECT_EQ(cache_code::TCP_DENIED, 9);
    EXPECT_EQ(peer_code::CLOSEST_DIRECT, 19);
}

TEST_F(LogEntryTest, AccessRecordFormat) {
    LogEntry entry = sample();
    // Build also stamps end; the elapsed column is matched only as digits because it depends on
    // when Build runs.
    std::string record = entry.Build();
    EXPECT_TRUE(matches(
        record, R"(1700000000\.042 \d+ 10\.1\.2\.3 TCP_MISS/200 5000000000 GET )"
                R"(http://www\.example\.com:80/index\.html alice DIRECT/www\.example\.com text/html\n)"))
        << record;
    EXPECT_GE(entry.end.tv_sec, entry.start.tv_sec) << "Build sets end";

    // A reset entry's start is the current time, so only the shape of the time is checked. Unset
    // text fields print "-", and the codes print UNSPECIFIED and NONE.
    LogEntry unknown;
    unknown.Reset();
    EXPECT_TRUE(matches(unknown.Build(), R"(\d+\.\d{3} \d+ - UNSPECIFIED/0 0 - - - NONE/- -\n)"))
        << "a record that nobody filled in";
    // An empty field still takes its column: the record keeps its ten fields.
    for (std::string LogEntry::*member : {&LogEntry::client, &LogEntry::method, &LogEntry::url,
                                          &LogEntry::username, &LogEntry::peer, &LogEntry::mime}) {
        LogEntry entry = sample();
        entry.*member = "";
        std::string record = entry.Build();
        EXPECT_EQ(std::count(record.begin(), record.end(), ' '), 9) << record;
    }
}

TEST_F(LogEntryTest, ExtendedRecordFormatAndRecordId) {
    LogEntry entry = sample();
    std::string record = entry.apache_Build();
    EXPECT_TRUE(matches(record, R"("1700000000\.042-5-10\.0\.0\.1-3128" \d+ 10\.1\.2\.3 "alice" "5" )" +
                                    DATE +
                                    R"( "GET http://www\.example\.com:80/index\.html" 200 5000000000 )"
                                    R"("http://ref\.example/" "Agent/1\.0" text/html "url-filter listed" )"
                                    R"("staff,web" "10\.0\.0\.1:3128"\n)"))
        << record;
}

// A field from outside must not end the record, start a new one, or close a quoted field.
TEST_F(LogEntryTest, HostileFieldsAreEscaped) {
    struct Case {
        std::string LogEntry::*member;
        const char *value;
        const char *escaped;
    } cases[] = {
        {&LogEntry::url, "http://a/\n1700000000.000 0 1.2.3.4 TCP_HIT/200", "http://a/\\x0A1700000000.000"},
        {&LogEntry::useragent, "Evil\" \"x", "Evil\\x22 \\x22x"},
        {&LogEntry::referer, "back\\slash\r", "back\\x5Cslash\\x0D"},
        {&LogEntry::username, "bob\tx\x7f", "bob\\x09x\\x7F"},
        // A name from an authentication service: a blank would make it two columns.
        {&LogEntry::username, "bob 200 x@10.1.2.3", "bob\\x20200\\x20x@10.1.2.3"},
        {&LogEntry::mime, "text/html ", "text/html\\x20"},
        {&LogEntry::method, "GET\x01", "GET\\x01"},
        {&LogEntry::mime, "text/html\n", "text/html\\x0A"},
        {&LogEntry::client, "1.2.3.4\"\n", "1.2.3.4\\x22\\x0A"}, // from X-Forwarded-For
        {&LogEntry::filtering_reason, "type \"x\"", "type \\x22x\\x22"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        LogEntry entry = sample();
        entry.*c.member = c.value;
        // The access record has no user agent, referer or filtering reason column, so those three
        // cases check only the extended record.
        bool in_access = c.member != &LogEntry::useragent && c.member != &LogEntry::referer &&
                         c.member != &LogEntry::filtering_reason;
        // Whatever a field held, each record must hold exactly one newline, at its end, and no
        // carriage return.
        for (const std::string &record : {entry.Build(), entry.apache_Build()}) {
            EXPECT_EQ(record.find('\n'), record.size() - 1) << "one line: " << record;
            EXPECT_EQ(std::count(record.begin(), record.end(), '\r'), 0) << record;
        }
        if (in_access) {
            std::string access = entry.Build();
            EXPECT_NE(access.find(c.escaped), std::string::npos) << access;
            // Still nine blanks, because a blank inside a field is written as \x20 and so stays
            // inside one column.
            EXPECT_EQ(std::count(access.begin(), access.end(), ' '), 9) << "ten columns: " << access;
        }
        std::string extended = entry.apache_Build();
        EXPECT_NE(extended.find(c.escaped), std::string::npos) << extended;
        // Quotes in the extended record are only the format's own: 18 of them.
        EXPECT_EQ(std::count(extended.begin(), extended.end(), '"'), 18) << extended;
    }
    LogEntry plain = sample();
    // The user agent has only a quoted column, and its blanks pass unchanged there, as do bytes
    // above 0x7F.
    plain.useragent = "Mozilla/5.0 (X11; Linux) \xc3\xa9"; // UTF-8 and blanks pass unchanged
    EXPECT_NE(plain.apache_Build().find("\"Mozilla/5.0 (X11; Linux) \xc3\xa9\""), std::string::npos);
}

TEST_F(LogEntryTest, NewFilesStartWithTheirHeaderAndEveryRecordEndsItsLine) {
    LogEntry entry = sample();
    // The first write of each kind creates its file and puts the header in front of it; the second
    // write only appends.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(entry.Write(), LogFile::Result::written);
        EXPECT_EQ(entry.apache_Write(), LogFile::Result::written);
    }
    std::string record =
        R"(1700000000\.042 \d+ 10\.1\.2\.3 TCP_MISS/200 5000000000 GET \S+ alice \S+ text/html\n)";
    std::string access = read_file(dir.file("access.log"));
    ASSERT_TRUE(access.starts_with(ACCESS_HEADER)) << access;
    EXPECT_TRUE(matches(access.substr(ACCESS_HEADER.size()), record + record)) << access;

    std::string extended = read_file(dir.file("extended.log"));
    ASSERT_TRUE(extended.starts_with(EXTENDED_HEADER)) << extended;
    std::string ext_record = R"("1700000000\.042-5-10\.0\.0\.1-3128" [^\n]*"10\.0\.0\.1:3128"\n)";
    EXPECT_TRUE(matches(extended.substr(EXTENDED_HEADER.size()), ext_record + ext_record)) << extended;

    // An existing file continues without a second header.
    access_logs_close_for_test();
    entry.Write();
    access = read_file(dir.file("access.log"));
    EXPECT_EQ(access.find("#start"), access.rfind("#start"));
    EXPECT_TRUE(matches(access.substr(ACCESS_HEADER.size()), record + record + record));

    // A file whose last line is unterminated (written by an older version, or cut by a crash)
    // gets its line ended before the next record, which would otherwise join it.
    access_logs_close_for_test();
    std::string old_format =
        ACCESS_HEADER + "\n1600000000.000 1 10.9.9.9 TCP_HIT/200 1 GET http://old/ - NONE/- -";
    // The file ends without a newline, so Write must add one before its record: the result is
    // old_format, one newline, then exactly one record.
    write_file(dir.file("access.log"), old_format);
    entry.Write();
    access = read_file(dir.file("access.log"));
    ASSERT_TRUE(access.starts_with(old_format + "\n")) << access;
    EXPECT_TRUE(matches(access.substr(old_format.size() + 1), record)) << access;
}

TEST_F(LogEntryTest, MissingFileNameWritesNothingAndUnopenableFileLogsAnError) {
    // An empty access log name gives no_file, and nothing is written.
    slogfile[0] = '\0';
    LogEntry entry = sample();
    EXPECT_EQ(entry.Write(), LogFile::Result::no_file);

    // A path in a missing directory gives open_failed for both logs, and the native log names the
    // failing call and errno 2 (ENOENT).
    s_strncpy(slogfile, dir.file("missing/access.log").c_str(), sizeof slogfile);
    s_strncpy(elogfile, dir.file("missing/extended.log").c_str(), sizeof elogfile);
    EXPECT_EQ(entry.Write(), LogFile::Result::open_failed);
    EXPECT_EQ(entry.apache_Write(), LogFile::Result::open_failed);
    std::string native = capture->file_text();
    EXPECT_NE(native.find("[system: open64:2:"), std::string::npos) << native;
    EXPECT_NE(native.find("in Write, unable to open logfile " + dir.file("missing/access.log")),
              std::string::npos);
    EXPECT_NE(native.find("[system: s_open64:2:"), std::string::npos) << native;
    EXPECT_NE(native.find("in apache_Write, unable to open file " + dir.file("missing/extended.log")),
              std::string::npos);

    // Once the directory exists, the next Write opens the file: a failed open does not stop later
    // attempts.
    std::filesystem::create_directory(dir.file("missing"));
    EXPECT_EQ(entry.Write(), LogFile::Result::written) << "the next record tries again";
}

TEST_F(LogEntryTest, SizeLimitRenamesTheAccessLogAndStartsANewOne) {
    // Each record carries a 300-byte path, so with the header the first three records pass 1000
    // bytes. The fourth write then finds the file over the limit, renames it to a 14-digit
    // time-stamped name, and starts a new file holding the header and that one record. Policy 2
    // keeps the renamed copy as plain text.
    LOG_SIZE_LIMIT = 1000;
    PROCESS_OLD_LOGS = 2;
    LogEntry entry = sample();
    entry.url = "http://www.example.com/" + std::string(300, 'p');
    for (int i = 0; i < 4; i++) // the header and three records pass 1000 bytes
        entry.Write();
    std::vector<std::string> names = files_in(dir.path());
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_TRUE(matches(names[0], R"(\d{14}-access\.log)")) << names[0];
    EXPECT_EQ(names[1], "access.log");
    EXPECT_TRUE(read_file(dir.file(names[0])).starts_with(ACCESS_HEADER));
    std::string fresh = read_file(dir.file("access.log"));
    EXPECT_TRUE(fresh.starts_with(ACCESS_HEADER + "1700000000.042 "));
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 2) << "header and one record";
}

// SIGUSR1 rotates the native, access and extended logs, each by the old-log policy.
TEST_F(LogEntryTest, LogrotateDisposesOfAllThreeLogs) {
    // The rotation step is registered once, outside the loop, and serves all three passes.
    ASSERT_TRUE(logrotate_step_add(access_logs_rotate)); // as start-up does
    // Going by the checks below: policy 0 leaves no rotated copies, 1 leaves gzip copies, and 2
    // leaves plain ones.
    for (int policy : {0, 1, 2}) {
        SCOPED_TRACE(policy);
        TempDir here;
        // The reset empties the native log name, so logfile is set again right after it, pointing
        // into this pass's own directory.
        settings_reset();
        PROCESS_OLD_LOGS = policy;
        s_strncpy(logfile, here.file("native.log").c_str(), sizeof logfile);
        s_strncpy(slogfile, here.file("access.log").c_str(), sizeof slogfile);
        s_strncpy(elogfile, here.file("extended.log").c_str(), sizeof elogfile);
        // One line in each of the three logs, so each has a file for logrotate to rotate.
        putlog(0, "native line");
        LogEntry entry = sample();
        entry.Write();
        entry.apache_Write();

        logrotate();
        std::vector<std::string> names = files_in(here.path());
        // Compression reports itself in the native log, which therefore starts again.
        std::erase(names, "native.log");

        if (policy == 0) {
            EXPECT_TRUE(names.empty()) << testing::PrintToString(names);
        } else {
            std::string suffix = policy == 1 ? ".gz" : "";
            ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
            // The text of the one rotated copy of base, "<YYYYmmddHHMMSS>-<base><suffix>".
            auto rotated = [&](const std::string &base) -> std::string {
                for (const std::string &name : names)
                    if (matches(name, R"(\d{14}-)" + base + suffix))
                        return policy == 1 ? gunzip(here.file(name)) : read_file(here.file(name));
                return "(missing " + base + ")";
            };
            EXPECT_TRUE(rotated("access.log").starts_with(ACCESS_HEADER + "1700000000.042 "));
            EXPECT_TRUE(rotated("extended.log").starts_with(EXTENDED_HEADER + "\"1700000000.042-5-"));
            EXPECT_NE(rotated("native.log").find("native line"), std::string::npos);
        }
        EXPECT_EQ(ziplist_length(), 0);

        entry.Write(); // the next record starts a new file with its header
        EXPECT_TRUE(read_file(here.file("access.log")).starts_with(ACCESS_HEADER + "1700000000.042 "));
        // Both logs are closed so the next pass, with another directory, opens its own files.
        access_logs_close_for_test();
        native_log_close_for_test();
    }
}

// Records written by many threads at once each arrive whole, one per line.
TEST_F(LogEntryTest, ConcurrentWritersNeverInterleave) {
    // 4 threads × 200 records = 800 lines. Each thread writes its own host digit and a 500-byte
    // run of its own letter, so a line spliced from two records pairs a digit and a letter that
    // disagree.
    constexpr int THREADS = 4;
    constexpr int RECORDS = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++)
        writers.emplace_back([t] {
            LogEntry entry = sample();
            entry.url = "http://host" + std::to_string(t) + ".example/" + std::string(500, 'a' + t);
            for (int i = 0; i < RECORDS; i++)
                entry.Write();
        });
    for (std::thread &w : writers)
        w.join();
    std::string access = read_file(dir.file("access.log"));
    ASSERT_TRUE(access.starts_with(ACCESS_HEADER));
    ASSERT_TRUE(access.ends_with('\n'));
    std::string body = access.substr(ACCESS_HEADER.size());
    std::regex record(R"(1700000000\.042 \d+ 10\.1\.2\.3 TCP_MISS/200 5000000000 GET )"
                      R"(http://host(\d)\.example/([a-d])\2{499} alice DIRECT/www\.example\.com text/html)");
    int lines = 0;
    std::size_t pos = 0;
    // The text is split on newlines, and each line must be one whole record from start to end.
    while (pos < body.size()) {
        std::size_t end = body.find('\n', pos);
        std::string line = body.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line.substr(0, 120);
        // Thread t writes host digit t and letter 'a' + t: host2 must go with 'c', for example.
        EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a') << "a line made of two records";
        lines++;
        pos = end + 1;
    }
    EXPECT_EQ(lines, THREADS * RECORDS);
}

TEST_F(LogEntryTest, FeedTakesTheHostOfEachLoggedUrl) {
    std::string log = ACCESS_HEADER;
    // Each record starts with a newline, so the header and every line before the last end where
    // the next line begins.
    auto record = [](const std::string &method, const std::string &url) {
        return "\n1700000000.042 12 10.1.2.3 TCP_MISS/200 100 " + method + " " + url +
               " - DIRECT/x text/html";
    };
    log += record("GET", "http://www.example.com:80/index.html");
    log += record("GET", "https://secure.example.org:443/a:b");
    log += record("GET", "ftp://files.example.net/pub/");         // no port
    log += record("CONNECT", "tunnel.example.com:443");           // no scheme: skipped
    log += record("GET", "averyveryverylongscheme://x.example/"); // scheme over 15: skipped
    log += record("GET", "http://:80/");                          // no host: skipped
    log += "\n1700000000.042 12 10.1.2.3";                        // too few fields
    log += "\n" + std::string(5000, 'x') +
           " 2 3 4 5 6 http://hidden.example:80/ - DIRECT/x -"; // cut line's tail
    log += record("GET", std::string("http://nul\0byte.example:80/", 27));
    log += record("GET", "http://" + std::string(2000, 'h') + ":80/"); // longer than any host name
    log += record("GET", "http://last.example:8080/");
    write_file(dir.file("access.log"), log);

    // 4 of the 11 lines give a host; port and path are dropped alike, whether the port is 80, 443,
    // 8080 or absent. Each host in the feed is preceded by a newline.
    EXPECT_EQ(create_feedlog(), 4);
    EXPECT_EQ(read_file(dir.file("access.log.smfeed")),
              "\nwww.example.com\nsecure.example.org\nfiles.example.net"
              "\nlast.example");
}

TEST_F(LogEntryTest, FeedIsBoundedAndNeedsBothFiles) {
    // Without an access log, no feed file is created and the result is -1.
    EXPECT_EQ(create_feedlog(), -1) << "no access log";
    EXPECT_FALSE(std::filesystem::exists(dir.file("access.log.smfeed")));

    std::string log = ACCESS_HEADER;
    // 10005 records, yet only 10001 hosts are kept, h0 through h10000: the feed stops there.
    for (int i = 0; i < 10005; i++)
        log += "\n1 0 c TCP_MISS/200 0 GET http://h" + std::to_string(i) + ":80/ - DIRECT/x -";
    write_file(dir.file("access.log"), log);
    EXPECT_EQ(create_feedlog(), 10001);
    std::string feed = read_file(dir.file("access.log.smfeed"));
    EXPECT_TRUE(feed.ends_with("\nh10000"));

    // The access log is present, but the feed path lies in a missing directory, so the result is
    // -1 again: both files are needed.
    s_strncpy(smfeed, dir.file("no/such/feed").c_str(), sizeof smfeed);
    EXPECT_EQ(create_feedlog(), -1);
}
