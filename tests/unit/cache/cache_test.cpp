#include "cache/cache.h"
#include "cache/cachesend.h"

#include "config/configfile.h"
#include "http/header.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/global.h"
#include "runtime/settings.h"
#include "session/record.h"
#include "config_builder.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::time_t T0 = 1'800'000'000;
std::atomic<std::time_t> fake_now{T0};
std::time_t fake_clock() { return fake_now.load(); }

const std::vector<std::string> kGlobals = {"enabled",         "serve_uncacheable", "memory_size", "memory_free_extra",
                                           "minsize",         "maxsize",           "prefetch_window", "icpport",
                                           "icptimeout",      "store_policy",      "journal_records",
                                           "clean_interval"};

std::string header_text(std::size_t length, const std::string &lines = "Cache-Control: max-age=3600\r\n") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + lines + "\r\n";
}

class CacheTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        gmtoffset = 0;
        fake_now = T0;
        ASSERT_TRUE(shipped_schema_load());
    }
    void TearDown() override { cache_file_ops = saved_ops; }

    // A cache with one disk store (none when `store` is empty) and a refresh rule that keeps all.
    // `refresh`: the refresh entries (refresh_entry), instead of one that keeps all.
    std::unique_ptr<CacheSection> open_cache(const std::string &store, Fields globals = {},
                                             const std::string &refresh = "") {
        auto cache = std::make_unique<CacheSection>();
        cache->clock = fake_clock;
        EXPECT_EQ(config_load_sections(dir.file("config.xml"), cache_config(store, globals, refresh)), 1);
        return cache;
    }

    // A refresh entry that keeps for a day, with the given URL pattern and minimum freshness.
    static std::string refresh_entry(const std::string &url, const std::string &min_fresh) {
        return config_entry("refresh",
                            {"enabled", "comment", "profiles", "cache", "lastmod_min", "max_age",
                             "default_age", "lastmod_factor", "url", "min_fresh"},
                            {{"enabled", "true"},
                             {"cache", "true"},
                             {"lastmod_min", "0"},
                             {"max_age", "86400"},
                             {"default_age", "86400"},
                             {"lastmod_factor", "10"},
                             {"url", url},
                             {"min_fresh", min_fresh}});
    }

    // The cache section's values: `store` the one disk store's directory (none when empty).
    static std::string cache_config(const std::string &store, const Fields &globals = {},
                                    const std::string &refresh = "") {
        Fields g = {{"enabled", "true"},        {"serve_uncacheable", "false"}, {"memory_size", "64M"},
                    {"memory_free_extra", "8M"}, {"minsize", "0"},                {"maxsize", "0"},
                    {"prefetch_window", "60"},   {"icpport", "0"},                {"icptimeout", "2000"},
                    {"store_policy", "bytes"},   {"journal_records", "0"},        {"clean_interval", "0"}};
        for (const auto &[name, value] : globals)
            g[name] = value;
        std::string entries;
        if (!store.empty())
            entries += config_entry("stores", {"enabled", "comment", "profiles", "directory", "size", "clean_amount", "md5"},
                                    {{"enabled", "true"}, {"directory", store}, {"size", "1G"}, {"clean_amount", "100M"},
                                     {"md5", "true"}});
        entries += refresh.empty() ? refresh_entry("", "0") : refresh;
        return config_element("cache", config_fields(kGlobals, g) + entries);
    }

    // Stores `body` for `url` as a complete object; false when the cache refused it.
    static bool put(CacheSection &cache, const std::string &url, const std::string &body,
                    const std::string &lines = "Cache-Control: max-age=3600\r\n") {
        std::string head = header_text(body.size(), lines);
        CACHEMAP *cm = cache.cache_open(nullptr, url, head.c_str(), CACHE_OPEN_WRITE);
        if (!cm)
            return false;
        for (std::size_t at = 0; at < body.size(); at += 1000)
            if (cache.add(cm, body.data() + at, std::min<std::size_t>(1000, body.size() - at)) != 0)
                return false;
        cache.cache_close(cm, true);
        return true;
    }

    // The stored body of `url`, or "(none)".
    static std::string get(CacheSection &cache, const std::string &url) {
        CACHEMAP *cm = cache.cache_open(nullptr, url, nullptr, 0);
        if (!cm)
            return "(none)";
        std::unique_ptr<Filebuf> fb(cache.read_filebuf(cm));
        cache.cache_close(cm, false);
        return fb ? std::string(fb->data(), fb->len()) : "(unreadable)";
    }

    TempDir dir;
    CacheFileOps saved_ops = cache_file_ops;
};

} // namespace

// Puts the cache in the states the unlink thread makes, at the moment a test chooses.
struct CacheTestAccess {
    static std::string path_of(CacheSection &cache, const std::string &key) {
        return cache.object_path(&cache.stores_.front(), key);
    }
    // As if the unlink thread were deleting `path` right now.
    static void unlink_begins(CacheSection &cache, const std::string &path) {
        cache.mutex_lock();
        cache.unlink_inflight_ = path;
        cache.unlock();
    }
    static void unlink_ends(CacheSection &cache) {
        cache.mutex_lock();
        cache.unlink_inflight_.clear();
        pthread_cond_broadcast(&cache.unlink_done_);
        cache.unlock();
    }
};

TEST_F(CacheTest, DiskObjectsSurviveARestartMemoryOnesDoNot) {
    std::string store = dir.file("store");
    {
        auto cache = open_cache(store);
        std::string big(300000, 'b');
        ASSERT_TRUE(put(*cache, "http://a.test:80/one", "first body"));
        ASSERT_TRUE(put(*cache, "http://a.test:80/big", big));
        EXPECT_EQ(get(*cache, "http://a.test:80/one"), "first body");
        auto totals = cache->store_totals();
        ASSERT_EQ(totals.size(), 1u);
        EXPECT_EQ(totals[0].objects, 2);
    }
    {
        auto memory_only = open_cache("");
        EXPECT_EQ(get(*memory_only, "http://a.test:80/one"), "(none)");
    }
    auto cache = open_cache(store);
    // The journal rewritten at start-up has one complete record per object.
    std::string journal = read_file(store + "/journal");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << journal;
    EXPECT_EQ(get(*cache, "http://a.test:80/one"), "first body");
    EXPECT_EQ(get(*cache, "http://a.test:80/big"), std::string(300000, 'b'));
    auto totals = cache->store_totals();
    EXPECT_EQ(totals[0].objects, 2);
}

TEST_F(CacheTest, TheJournalIsReadDefensively) {
    std::string store = dir.file("store");
    {
        auto cache = open_cache(store);
        ASSERT_TRUE(put(*cache, "http://a.test:80/kept", "kept body"));
        ASSERT_TRUE(put(*cache, "http://a.test:80/nine", "nine fields"));
    }
    // A record without a checksum (nine fields) is taken and checked on its next read; garbage,
    // overlong and cut lines are skipped; an object left "being written" is dropped with its file.
    std::string journal = read_file(store + "/journal");
    std::string nine;
    for (std::size_t at = 0; (at = journal.find("http://a.test:80/nine", at)) != std::string::npos; at++) {
        std::size_t start = journal.rfind('\n', at) + 1, end = journal.find('\n', at);
        nine = journal.substr(start, (end == std::string::npos ? journal.size() : end) - start);
    }
    ASSERT_FALSE(nine.empty());
    nine = nine.substr(0, nine.rfind('\t'));
    journal += "\n" + nine + "\ngarbage\n\t\t\t\t\n1\thttp://a.test:80/x\t12\tbad\t1\n" + std::string(9000, 'x') +
               "\n1\thttp://a.test:80/writing\t100\t1\t1\t0\t0\t0\t0\t0\n";
    write_file(store + "/journal", journal);
    auto cache = open_cache(store);
    EXPECT_EQ(get(*cache, "http://a.test:80/kept"), "kept body");
    EXPECT_EQ(get(*cache, "http://a.test:80/nine"), "nine fields");
    EXPECT_EQ(get(*cache, "http://a.test:80/writing"), "(none)");
    EXPECT_EQ(cache->totals().objects, 2u);
}

TEST_F(CacheTest, AReaderFollowsTheWriterToTheEnd) {
    auto cache = open_cache(dir.file("store"));
    std::string body;
    for (int i = 0; i < 20000; i++)
        body += static_cast<char>('a' + i % 26);
    std::string head = header_text(body.size());
    CACHEMAP *writer = cache->cache_open(nullptr, "http://a.test:80/live", head.c_str(), CACHE_OPEN_WRITE);
    ASSERT_NE(writer, nullptr);
    CACHEMAP *reader = cache->cache_open(nullptr, "http://a.test:80/live", nullptr, 0);
    ASSERT_EQ(reader, writer);
    EXPECT_EQ(cache->cachemap_headers(reader), head);

    SocketPair pair;
    std::string received;
    std::thread client([&] { received = receive_until_closed(pair.peer()); });
    std::thread write([&] {
        for (std::size_t at = 0; at < body.size(); at += 700) {
            cache->add(writer, body.data() + at, std::min<std::size_t>(700, body.size() - at));
            std::this_thread::yield();
        }
        cache->cache_close(writer, true);
    });
    bool complete = false;
    {
        Socket out(pair.take());
        out.Set_timeout(10);
        EXPECT_EQ(cache_send(*cache, reader, &out, &complete), body.size());
    }
    write.join();
    client.join();
    EXPECT_TRUE(complete);
    EXPECT_EQ(received, body);
    cache->cache_close(reader, false);
    EXPECT_EQ(get(*cache, "http://a.test:80/live"), body);
}

TEST_F(CacheTest, AnInvalidatedObjectGoesWithItsLastReader) {
    auto cache = open_cache(dir.file("store"));
    ASSERT_TRUE(put(*cache, "http://a.test:80/doc", "document"));
    CACHEMAP *reader = cache->cache_open(nullptr, "http://a.test:80/doc", nullptr, 0);
    ASSERT_NE(reader, nullptr);
    cache->invalidate_key("http://a.test:80/doc");
    EXPECT_EQ(cache->cache_open(nullptr, "http://a.test:80/doc", nullptr, 0), nullptr);
    EXPECT_EQ(cache->totals().objects, 1u);
    // The reader still sends what it holds.
    {
        SocketPair pair;
        bool complete = false;
        {
            Socket out(pair.take());
            EXPECT_EQ(cache_send(*cache, reader, &out, &complete), 8u);
        }
        EXPECT_TRUE(complete);
        EXPECT_EQ(pair.receive_until_closed(), "document");
        EXPECT_EQ(cache->hit_view(reader).body, 8u);
    }
    std::unique_ptr<Filebuf> fb(cache->read_filebuf(reader));
    EXPECT_EQ(fb, nullptr); // an invalid object is no longer read whole
    cache->cache_close(reader, false);
    EXPECT_EQ(cache->totals().objects, 0u);
    EXPECT_EQ(cache->store_totals()[0].objects, 0);
    EXPECT_EQ(cache->store_totals()[0].used, 0u);
    // A new copy can be stored again.
    ASSERT_TRUE(put(*cache, "http://a.test:80/doc", "again"));
    EXPECT_EQ(get(*cache, "http://a.test:80/doc"), "again");
}

TEST_F(CacheTest, SizeLimits) {
    auto cache = open_cache("", {{"maxsize", "10K"}, {"minsize", "100"}});
    // Announced larger than the limit: not even opened.
    std::string announced = header_text(20000);
    EXPECT_EQ(cache->cache_open(nullptr, "http://a.test:80/big", announced.c_str(), CACHE_OPEN_WRITE), nullptr);
    // A body of exactly the limit does not fit with its header: refused before any byte is copied.
    announced = header_text(10240);
    EXPECT_EQ(cache->cache_open(nullptr, "http://a.test:80/edge", announced.c_str(), CACHE_OPEN_WRITE), nullptr);
    // Growing past it without an announced length: dropped on the way.
    std::string unsized = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n";
    CACHEMAP *cm = cache->cache_open(nullptr, "http://a.test:80/grows", unsized.c_str(), CACHE_OPEN_WRITE);
    ASSERT_NE(cm, nullptr);
    std::string chunk(4000, 'g');
    EXPECT_EQ(cache->add(cm, chunk.data(), chunk.size()), 0);
    EXPECT_EQ(cache->add(cm, chunk.data(), chunk.size()), 0);
    EXPECT_EQ(cache->add(cm, chunk.data(), chunk.size()), -1);
    EXPECT_EQ(cache->totals().objects, 0u);
    EXPECT_EQ(cache->totals().mapped_bytes, 0u);
    // Smaller than the least size (with its header): marked invalid when finished.
    EXPECT_TRUE(put(*cache, "http://a.test:80/tiny", "x", ""));
    EXPECT_EQ(get(*cache, "http://a.test:80/tiny"), "(none)");
}

TEST_F(CacheTest, AFullDeviceDropsTheObjectAndMarksTheStoreFull) {
    auto cache = open_cache(dir.file("store"));
    cache_file_ops.fallocate = [](int, off_t, off_t) {
        errno = ENOSPC;
        return -1;
    };
    LogCapture log;
    EXPECT_FALSE(put(*cache, "http://a.test:80/nospace", std::string(5000, 'n')));
    EXPECT_TRUE(cache->store_totals()[0].full);
    EXPECT_EQ(cache->totals().objects, 0u);
    EXPECT_EQ(cache->store_totals()[0].objects, 0);
    EXPECT_NE(log.file_text().find("No space left on device"), std::string::npos);
}

TEST_F(CacheTest, ChecksumsCatchAChangedFile) {
    std::string store = dir.file("store");
    {
        auto cache = open_cache(store);
        ASSERT_TRUE(put(*cache, "http://a.test:80/sum", "the original"));
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(store))
        if (entry.is_regular_file() && entry.path().filename().string().size() == 32) {
            std::string data = read_file(entry.path().string());
            data.replace(data.size() - 8, 8, "CHANGED!");
            write_file(entry.path().string(), data);
        }
    auto cache = open_cache(store);
    LogCapture log;
    EXPECT_EQ(get(*cache, "http://a.test:80/sum"), "(none)");
    EXPECT_NE(log.file_text().find("md5_check: mismatch"), std::string::npos) << log.file_text();
}

TEST_F(CacheTest, CleaningFreesTheLeastRecentlyUsedFirst) {
    // Memory objects only: 100 KiB of memory, ten objects of 20 KiB stored 40 seconds apart (a
    // cleaning is due 30 seconds after the last).
    auto cache = open_cache("", {{"memory_size", "100K"}, {"memory_free_extra", "20K"}});
    std::string body(20000, 'm');
    for (int i = 0; i < 10; i++) {
        fake_now = T0 + 40 * i;
        ASSERT_TRUE(put(*cache, "http://a.test:80/" + std::to_string(i), body));
    }
    // An opening that finds memory over its size cleans down to the size less the extra; the
    // object it opens may then take it over the size again, by itself at most.
    CacheSection::Totals t = cache->totals();
    EXPECT_LE(t.mapped_bytes, 100u * 1024 + 20100);
    EXPECT_EQ(get(*cache, "http://a.test:80/0"), "(none)");
    EXPECT_EQ(get(*cache, "http://a.test:80/9"), body);

    // A buffer of one response goes with the first cleaning a minute after it was stored.
    std::string head = header_text(5);
    CACHEMAP *discard = cache->cache_open(nullptr, "http://a.test:80/buffer", head.c_str(),
                                          CACHE_OPEN_WRITE | CACHE_DISCARD | CACHE_FORCE);
    ASSERT_NE(discard, nullptr);
    cache->add(discard, "12345", 5);
    cache->cache_close(discard, true);
    std::size_t before = cache->totals().objects;
    fake_now = T0 + 40 * 9 + 200;
    cache->mutex_lock();
    cache->clean();
    cache->unlock();
    EXPECT_EQ(cache->totals().objects, before - 1);
}

TEST_F(CacheTest, CleaningUnmapsDiskObjectsAndKeepsTheirFiles) {
    std::string store = dir.file("store");
    auto cache = open_cache(store, {{"memory_size", "100K"}, {"memory_free_extra", "20K"}});
    std::string body(30000, 'd');
    for (int i = 0; i < 6; i++) {
        fake_now = T0 + 40 * i;
        ASSERT_TRUE(put(*cache, "http://a.test:80/" + std::to_string(i), body));
    }
    CacheSection::Totals t = cache->totals();
    EXPECT_LT(t.mapped_objects, 6);
    EXPECT_EQ(t.objects, 6u);
    EXPECT_EQ(cache->store_totals()[0].objects, 6);
    // An unmapped object is mapped again from its file.
    EXPECT_EQ(get(*cache, "http://a.test:80/0"), body);
}

TEST_F(CacheTest, AnInterruptedJournalRewriteLosesNothing) {
    std::string store = dir.file("store");
    {
        auto cache = open_cache(store);
        ASSERT_TRUE(put(*cache, "http://a.test:80/one", "one"));
        ASSERT_TRUE(put(*cache, "http://a.test:80/two", "two"));
    }
    std::string journal = read_file(store + "/journal");
    // Killed while writing the new journal: the old one is still in place and is what counts.
    write_file(store + "/journal.new", journal.substr(0, journal.size() / 2));
    {
        auto cache = open_cache(store);
        EXPECT_EQ(get(*cache, "http://a.test:80/one"), "one");
        EXPECT_EQ(get(*cache, "http://a.test:80/two"), "two");
    }
    // Only "journal.new" left (the journal lost by hand): the store is restored from it.
    std::string complete = read_file(store + "/journal");
    std::filesystem::remove(store + "/journal");
    write_file(store + "/journal.new", complete);
    auto cache = open_cache(store);
    EXPECT_EQ(get(*cache, "http://a.test:80/one"), "one");
    EXPECT_EQ(cache->store_totals()[0].objects, 2);
}

TEST_F(CacheTest, ReadersAfterARestartShareOneMappingOfTheFile) {
    std::string store = dir.file("store");
    std::string body(50000, 'r');
    {
        auto cache = open_cache(store);
        for (int i = 0; i < 4; i++)
            ASSERT_TRUE(put(*cache, "http://a.test:80/" + std::to_string(i), body));
    }
    auto cache = open_cache(store);
    std::vector<std::thread> readers;
    std::atomic<int> whole{0};
    for (int t = 0; t < 8; t++)
        readers.emplace_back([&, t] {
            if (get(*cache, "http://a.test:80/" + std::to_string(t % 4)) == body)
                whole++;
        });
    for (std::thread &r : readers)
        r.join();
    EXPECT_EQ(whole.load(), 8);
    EXPECT_EQ(cache->totals().mapped_objects, 4);
}

TEST_F(CacheTest, EachSetOfVaryValuesHasItsOwnCopy) {
    auto cache = open_cache(dir.file("store"));
    auto request = [](const char *language) {
        auto c = std::make_unique<CONNECTION_T>();
        std::string text = std::string("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nAccept-Language: ") + language +
                           "\r\n\r\n";
        c->request = http_header_parse_request(text.c_str());
        return c;
    };
    auto body_for = [&](CONNECTION_T *c) -> std::string {
        CACHEMAP *cm = cache->cache_open(c, "http://a.test:80/", nullptr, 0);
        if (!cm)
            return "(none)";
        std::unique_ptr<Filebuf> fb(cache->read_filebuf(cm));
        cache->cache_close(cm, false);
        return std::string(fb->data(), fb->len());
    };
    auto en = request("en"), fr = request("fr"), de = request("de");
    for (auto [c, body] : {std::pair{en.get(), std::string("english")}, std::pair{fr.get(), std::string("french")}}) {
        std::string head = header_text(body.size(), "Cache-Control: max-age=60\r\nVary: Accept-Language\r\n");
        CACHEMAP *cm = cache->cache_open(c, "http://a.test:80/", head.c_str(), CACHE_OPEN_WRITE);
        ASSERT_NE(cm, nullptr);
        cache->add(cm, body.data(), body.size());
        cache->cache_close(cm, true);
    }
    EXPECT_EQ(body_for(en.get()), "english");
    EXPECT_EQ(body_for(fr.get()), "french");
    EXPECT_EQ(body_for(de.get()), "(none)");
    EXPECT_EQ(cache->totals().objects, 2u);
    // After a restart the keys still say what the URL varies on.
    cache.reset();
    cache = open_cache(dir.file("store"));
    EXPECT_EQ(body_for(fr.get()), "french");
    EXPECT_EQ(body_for(en.get()), "english");
    cache->invalidate_key("http://a.test:80/");
    EXPECT_EQ(cache->totals().objects, 0u);
    for (auto *c : {en.get(), fr.get(), de.get()})
        http_header_free(c->request), c->request = nullptr;
}

// The first rule whose profiles and URL pattern fit decides, by the object's URL (a variant's too),
// and the object keeps the rule's minimum freshness across a restart.
TEST_F(CacheTest, RefreshRulesChosenByUrlPattern) {
    // The second rule's pattern does not compile: it must take no URL, not every one.
    std::string rules =
        refresh_entry("\\.u?deb$|/by-hash/", "3600") + refresh_entry("([", "3600") + refresh_entry("", "0");
    std::string store = dir.file("store");
    auto cache = open_cache(store, {}, rules);
    auto conn = std::make_unique<CONNECTION_T>();
    conn->request = http_header_parse_request(
        "GET http://a.test/pool/v.deb HTTP/1.1\r\nHost: a.test\r\nAccept-Language: en\r\n\r\n");
    ASSERT_NE(conn->request, nullptr);
    // As a mirror sends them: no validators, no expiry.
    const std::string bare = "Content-Type: application/octet-stream\r\n";
    const std::string deb = "http://a.test:80/pool/main/h/hello/hello_2.10_amd64.deb";
    const std::string by_hash = "http://a.test:80/dists/stable/main/binary-amd64/by-hash/SHA256/0123abcd";
    const std::string release = "http://a.test:80/dists/stable/Release";
    const std::string variant = "http://a.test:80/pool/v.deb";
    for (const std::string &url : {deb, by_hash, release})
        ASSERT_TRUE(put(*cache, url, "body", bare)) << url;
    std::string head = header_text(4, bare + "Vary: Accept-Language\r\n");
    CACHEMAP *w = cache->cache_open(conn.get(), variant, head.c_str(), CACHE_OPEN_WRITE);
    ASSERT_NE(w, nullptr);
    cache->add(w, "body", 4);
    cache->cache_close(w, true);

    // Whether the copy of `url` is stale now; "(none)" when there is none.
    auto state = [&](const std::string &url, CONNECTION_T *c = nullptr) -> std::string {
        CACHEMAP *cm = cache->cache_open(c, url, nullptr, 0);
        if (!cm)
            return "(none)";
        int flags = cache->flag_get(cm);
        cache->cache_close(cm, false);
        return flags & CACHE_EXPIRED ? "stale" : "fresh";
    };
    auto all = [&] {
        return state(deb) + " " + state(by_hash) + " " + state(release) + " " + state(variant, conn.get());
    };
    fake_now = T0 + 60;
    EXPECT_EQ(all(), "fresh fresh stale fresh");
    cache.reset();
    cache = open_cache(store, {}, rules);
    EXPECT_EQ(all(), "fresh fresh stale fresh");
    fake_now = T0 + 3601;
    EXPECT_EQ(all(), "stale stale stale stale");
    http_header_free(conn->request);
    conn->request = nullptr;
}

// A new object waits for the old file of its key to be unlinked, with the mutex released: readers
// arriving then find an object with neither memory nor file, and a reconfiguration may take its
// store away.
TEST_F(CacheTest, AWriterWaitingForTheOldFileIsAMissAndSurvivesItsStoreGoing) {
    const std::string key = "http://a.test:80/popular";
    for (bool store_goes : {false, true}) {
        SCOPED_TRACE(store_goes ? "store reconfigured away meanwhile" : "readers meanwhile");
        auto cache = open_cache(dir.file(store_goes ? "store2" : "store1"));
        CacheTestAccess::unlink_begins(*cache, CacheTestAccess::path_of(*cache, key));
        std::string head = header_text(8);
        std::atomic<CACHEMAP *> writer{nullptr};
        std::thread write([&] { writer = cache->cache_open(nullptr, key, head.c_str(), CACHE_OPEN_WRITE); });
        // The object is in the table only while its writer waits: the mutex is held until then.
        while (!cache->exists(key))
            std::this_thread::yield();
        HEADER *request = http_header_parse_request("GET http://a.test/popular HTTP/1.1\r\nHost: a.test\r\n\r\n");
        CacheSection::HitView view;
        EXPECT_EQ(cache->cache_open(nullptr, key, nullptr, 0), nullptr);
        EXPECT_EQ(cache->lookup(nullptr, key, false, request, &view), nullptr);
        http_header_free(request);
        if (store_goes) { // the same cache without its store
            EXPECT_EQ(config_load_sections(dir.file("config.xml"), cache_config("")), 1);
        }
        CacheTestAccess::unlink_ends(*cache);
        write.join();
        ASSERT_NE(writer.load(), nullptr);
        EXPECT_EQ(cache->add(writer, "new body", 8), 0);
        cache->cache_close(writer, true);
        EXPECT_EQ(get(*cache, key), "new body");
    }
}

// Many clients of a few popular objects with a short lifetime, an origin that answers each
// revalidation with a new version (or now and then a 304, or a reset half-way), and the real
// unlink thread deleting the old files: no reader may reach a broken object or get one version's
// header with another's body.
TEST_F(CacheTest, RevalidationStormAgainstTheUnlinkThread) {
    auto cache = open_cache(dir.file("store"));
    std::thread unlinker([&] { cache->unlink_thread(); });
    HEADER *request = http_header_parse_request("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    auto body_of = [](int version, std::size_t n) {
        std::string unit = "v" + std::to_string(version) + ";", body;
        while (body.size() < n)
            body += unit;
        body.resize(n);
        return body;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> versions{0}, served{0}, wrong{0};
    auto client = [&](unsigned seed) {
        std::minstd_rand rng(seed);
        while (!stop) {
            std::string key = "http://a.test:80/" + std::to_string(rng() % 3);
            CacheSection::HitView view;
            CACHEMAP *cm = cache->lookup(nullptr, key, false, request, &view);
            if (cm && (!(view.flags & CACHE_VALIDATE) || rng() % 4 == 0)) {
                if (view.flags & CACHE_VALIDATE)
                    cache->validated(cm, nullptr); // a 304
                std::string etag = header_values(view.header.get(), "ETag");
                std::unique_ptr<Filebuf> fb(cache->read_filebuf(cm));
                if (fb && !etag.empty()) {
                    served++;
                    if (std::string(fb->data(), fb->len()) != body_of(std::stoi(etag), fb->len()))
                        wrong++;
                }
                cache->cache_close(cm, false);
                continue;
            }
            if (cm)
                cache->invalidate(cm); // a new 200 replaces the copy
            if (rng() % 40 == 0)
                cache->invalidate_key(key);
            int version = ++versions;
            std::string body = body_of(version, 1 + rng() % 50000);
            std::string head = header_text(body.size(), "Cache-Control: max-age=1\r\nETag: " + std::to_string(version) +
                                                            "\r\n");
            CACHEMAP *w = cache->cache_open(nullptr, key, head.c_str(), CACHE_OPEN_WRITE);
            if (!w)
                continue;
            bool reset = rng() % 6 == 0;
            std::size_t at = 0;
            bool kept = true;
            for (; at < body.size() && kept; at += 7000) {
                if (reset && at > body.size() / 2)
                    break;
                kept = cache->add(w, body.data() + at, std::min<std::size_t>(7000, body.size() - at)) == 0;
                std::this_thread::yield();
            }
            if (kept && reset)
                cache->invalidate(w);
            else if (kept)
                cache->cache_close(w, true);
        }
    };
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < 8; i++)
        clients.emplace_back(client, i + 1);
    // The clock runs fast, so that copies go stale every few milliseconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        fake_now += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    stop = true;
    for (std::thread &t : clients)
        t.join();
    cache->unlink_thread_stop();
    unlinker.join();
    http_header_free(request);
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    auto store = cache->store_totals()[0];
    EXPECT_EQ(static_cast<std::size_t>(store.objects), cache->totals().objects);
}

// A follower sent chunks gets the last one only when the writer finished the body.
TEST_F(CacheTest, AChunkedFollowerGetsTheLastChunkOnlyForAWholeBody) {
    for (bool writer_fails : {false, true}) {
        SCOPED_TRACE(writer_fails ? "writer fails" : "writer finishes");
        auto cache = open_cache("");
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: max-age=60\r\n\r\n";
        const std::string key = writer_fails ? "http://a.test:80/cut" : "http://a.test:80/whole";
        CACHEMAP *writer = cache->cache_open(nullptr, key, head.c_str(), CACHE_OPEN_WRITE);
        ASSERT_NE(writer, nullptr);
        CACHEMAP *reader = cache->cache_open(nullptr, key, nullptr, 0);
        ASSERT_EQ(reader, writer);
        ASSERT_EQ(cache->add(writer, "first", 5), 0);
        SocketPair pair;
        std::string received;
        std::thread client([&] { received = receive_until_closed(pair.peer()); });
        std::thread write([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (writer_fails) {
                cache->invalidate(writer);
                return;
            }
            cache->add(writer, "second", 6);
            cache->cache_close(writer, true);
        });
        bool complete = false;
        {
            Socket out(pair.take());
            out.Set_timeout(10);
            cache_send(*cache, reader, &out, &complete, CacheFraming::chunked);
        }
        write.join();
        client.join();
        cache->cache_close(reader, false);
        EXPECT_EQ(complete, !writer_fails);
        EXPECT_EQ(received, writer_fails ? "5\r\nfirst\r\n" : "5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n");
    }
}

// ---- the cache page's paging ---------------------------------------------------------------------

namespace {

// Every page of the listing from the newest on, `limit` rows a page, following the cursors as the
// cache page does; `between` runs after each page (the table changing under a reader).
std::vector<std::vector<std::string>> pages_of(CacheSection &cache, std::size_t limit,
                                               const std::function<void(int)> &between = nullptr) {
    std::vector<std::vector<std::string>> pages;
    CacheSection::AgePosition at, resume;
    bool at_end = false;
    while (!at_end && pages.size() < 100000) {
        std::vector<CacheSection::ObjectRow> rows = cache.object_page(at, limit, &resume, &at_end);
        EXPECT_LE(rows.size(), limit);
        std::vector<std::string> keys;
        for (const CacheSection::ObjectRow &r : rows)
            keys.push_back(r.key);
        at = rows.size() == limit ? rows.back().position : resume;
        if (!keys.empty())
            pages.push_back(keys);
        if (between)
            between(static_cast<int>(pages.size()));
    }
    return pages;
}

std::vector<std::string> flat(const std::vector<std::vector<std::string>> &pages) {
    std::vector<std::string> all;
    for (const auto &p : pages)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

TEST_F(CacheTest, TheListingPagesNewestFirstByACursorThatObjectsComingAndGoingDoNotShift) {
    auto cache = open_cache("");
    // Six objects over four seconds (two pairs stored in the same second keep their order).
    const char *names[] = {"a", "b", "c", "d", "e", "f"};
    const int at[] = {0, 1, 1, 2, 3, 3};
    for (int i = 0; i < 6; i++) {
        fake_now = T0 + at[i];
        ASSERT_TRUE(put(*cache, std::string("http://p.test:80/") + names[i], "body"));
    }
    auto key = [](const char *n) { return std::string("http://p.test:80/") + n; };
    EXPECT_EQ(pages_of(*cache, 2), (std::vector<std::vector<std::string>>{
                                       {key("f"), key("e")}, {key("d"), key("c")}, {key("b"), key("a")}}));

    // While a reader is on the second page: a newer object arrives (it belongs before the cursor,
    // so it shifts nothing) and an object of the next page goes. Nothing is shown twice, and
    // nothing that stayed is skipped.
    fake_now = T0 + 10;
    auto pages = pages_of(*cache, 2, [&](int shown) {
        if (shown == 1) {
            ASSERT_TRUE(put(*cache, key("new"), "body"));
            EXPECT_TRUE(cache->remove_unused(key("c")));
        }
    });
    EXPECT_EQ(flat(pages), (std::vector<std::string>{key("f"), key("e"), key("d"), key("b"), key("a")}));

    // A revalidated object is stored anew: it moves to the front.
    CACHEMAP *cm = cache->cache_open(nullptr, key("a"), nullptr, 0);
    ASSERT_NE(cm, nullptr);
    fake_now = T0 + 20;
    cache->validated(cm, nullptr);
    cache->cache_close(cm, false);
    EXPECT_EQ(flat(pages_of(*cache, 4)),
              (std::vector<std::string>{key("a"), key("new"), key("f"), key("e"), key("d"), key("b")}));
}

TEST_F(CacheTest, TheListingSkipsTheHolesOfObjectsGoneAndStaysBoundedPerSlice) {
    auto cache = open_cache("");
    cache->fill_for_test(6000, T0 - 100000, 10);
    // Remove most objects, all but every tenth: the index's holes are closed on the way (more than
    // half of it), and a slice over a run of holes still returns (bounded), resuming after them.
    for (int i = 0; i < 6000; i++) {
        if (i % 10 != 0) {
            ASSERT_TRUE(cache->remove_unused("http://synthetic.test:80/" + std::to_string(i)));
        }
    }
    std::vector<std::string> expect;
    for (int i = 5990; i >= 0; i -= 10)
        expect.push_back("http://synthetic.test:80/" + std::to_string(i));
    EXPECT_EQ(flat(pages_of(*cache, 7)), expect);

    // A slice visits at most 4 x limit places: a page of 1 over a run of removed objects returns
    // nothing and moves on.
    auto fresh = open_cache("");
    fresh->fill_for_test(100, T0, 1);
    for (int i = 50; i < 99; i++)
        ASSERT_TRUE(fresh->remove_unused("http://synthetic.test:80/" + std::to_string(i)));
    CacheSection::AgePosition resume;
    bool at_end = true;
    auto rows = fresh->object_page({}, 1, &resume, &at_end);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, "http://synthetic.test:80/99");
    rows = fresh->object_page(rows[0].position, 1, &resume, &at_end);
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(at_end);
    EXPECT_EQ(flat(pages_of(*fresh, 1)).size(), 51u);
}

TEST_F(CacheTest, TheListingOrderSurvivesARestartFromTheJournal) {
    std::string store = dir.file("store");
    std::vector<std::string> newest_first;
    {
        auto cache = open_cache(store);
        // Stored in an order that is neither the buckets' nor the keys'.
        for (int i = 0; i < 40; i++) {
            fake_now = T0 + i;
            std::string key = "http://r.test:80/" + std::to_string((i * 17) % 40);
            ASSERT_TRUE(put(*cache, key, "body"));
            newest_first.insert(newest_first.begin(), key);
        }
    }
    auto cache = open_cache(store);
    EXPECT_EQ(flat(pages_of(*cache, 6)), newest_first);
}
