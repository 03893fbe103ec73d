/*
 * Tests the sitemarks filter, which holds per-site category scores and turns score ranges into
 * profile changes. category_index maps a category name to its slot in a 32-entry CategoryScores,
 * and records are a name, a tab and 32 comma-separated scores. SmCache stores records in hashed
 * buckets, keeping the first record of a case-folded name, refusing adds beyond its record limit
 * and counting records not yet dumped. SITEMARKS_Section adds and removes profiles over two
 * passes, dumps the cache into a hints directory and reads hint files back from it.
 */
#include "filters/sitemarks.h"
#include "http/header.h"
#include "pipeline/connection.h"
#include "runtime/mem.h"
#include "runtime/settings.h"
#include "config_builder.h"
#include "filter_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A zeroed score array with the given slot/score pairs set: {{1, 80}, {4, 10}} puts 80 in slot 1
// and 10 in slot 4.
CategoryScores scores_with(std::initializer_list<std::pair<int, int>> slots) {
    CategoryScores s{};
    for (auto [slot, score] : slots)
        s[static_cast<std::size_t>(slot)] = score;
    return s;
}

} // namespace

TEST(Sitemarks, CategoryNamesAndBuckets) {
    EXPECT_EQ(category_index("ads"), 0);
    EXPECT_EQ(category_index("adult"), 1);
    // Names are matched without regard to case, while a near miss such as "adults" and the empty
    // name give -1.
    EXPECT_EQ(category_index("Chat"), 4);
    EXPECT_EQ(category_index("business"), 30);
    EXPECT_EQ(category_index("adults"), -1);
    EXPECT_EQ(category_index(""), -1);
    // 'A' is 65: 8111 + 65 * 20 + 4 + 16 = 9431, bucket 1320.
    EXPECT_EQ(sm_cache_key(8111, "a"), 1320u);
    EXPECT_EQ(sm_cache_key(8111, "A"), 1320u);
    // An empty name falls in bucket 0.
    EXPECT_EQ(sm_cache_key(8111, ""), 0u);
    EXPECT_EQ(sm_cache_key(8111, "Example.COM"), sm_cache_key(8111, "example.com"));
}

TEST(Sitemarks, RecordLines) {
    CategoryScores scores = scores_with({{1, 80}, {4, 10}, {31, -1}});
    std::string text;
    // A record begins with a line feed rather than ending with one; the name keeps its case, and
    // all 32 slots are written, -1 included.
    sitemarks_record_write(text, "Example.com", scores);
    EXPECT_EQ(text, "\nExample.com\t0,80,0,0,10,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,-1");
    std::string name;
    CategoryScores read{};
    // Parsing accepts the line without the leading line feed, and with no line end, a line feed,
    // or CR LF.
    for (const std::string &line : {text.substr(1), text.substr(1) + "\n", text.substr(1) + "\r\n"}) {
        ASSERT_TRUE(sitemarks_record_parse(line, &name, &read)) << line;
        EXPECT_EQ(name, "Example.com");
        EXPECT_EQ(read, scores);
    }
    // Only 31 numbers; the rejected lines show a record needs exactly 32 valid integers after a
    // tab-separated, blank-free name of at most 1024 bytes.
    const std::string numbers = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31";
    for (const std::string &bad : {
             std::string(""),
             "site.test\t" + numbers,                             // 31 numbers
             "site.test\t" + numbers + ",32,33",                  // 33
             "site.test " + numbers + ",32",                      // no tab
             "\t" + numbers + ",32",                              // no name
             "two words\t" + numbers + ",32",                     // a blank in the name
             "site.test\t" + numbers + ",x",                      // not a number
             "site.test\t" + numbers + ",99999999999",            // out of range
             std::string(1025, 'a') + "\t" + numbers + ",32",     // name too long
         })
        EXPECT_FALSE(sitemarks_record_parse(bad, &name, &read)) << bad;
}

TEST(Sitemarks, CacheKeepsTheFirstRecordOfANameWithinItsLimit) {
    // The second argument caps the cache at 4 records, as the refused fifth add below shows.
    SmCache cache(3, 4);
    EXPECT_TRUE(cache.add("a.test", scores_with({{1, 1}})));
    // "A.TEST" folds to the same name as "a.test" and is stored as a second record behind the
    // first.
    EXPECT_TRUE(cache.add("A.TEST", scores_with({{1, 2}})));
    EXPECT_TRUE(cache.add("b.test", scores_with({{2, 3}})));
    CategoryScores s{};
    ASSERT_TRUE(cache.find("a.Test", &s));
    EXPECT_EQ(s[1], 1) << "the first record of a name is found";
    EXPECT_FALSE(cache.find("c.test", &s));
    // After the purge "A.TEST"'s record is the first of the name; 3 added minus 1 purged leaves 2.
    EXPECT_TRUE(cache.purge("a.test"));
    ASSERT_TRUE(cache.find("a.test", &s));
    EXPECT_EQ(s[1], 2) << "a purge removes the first record only";
    EXPECT_EQ(cache.records(), 2u);

    EXPECT_TRUE(cache.add("c.test", {}));
    EXPECT_TRUE(cache.add("d.test", {}));
    EXPECT_FALSE(cache.add("e.test", {})) << "beyond the limit nothing is kept";
    EXPECT_FALSE(cache.find("e.test", &s));

    // The dump takes away what it saved; what is added meanwhile stays new.
    std::string text;
    // Serializing buckets 0 to 3 writes all 4 records. New records count the 5 successful adds,
    // since a purge does not lower the count; dumped(3) leaves 2, and dumped(10) stops at 0
    // instead of going below.
    EXPECT_EQ(cache.serialize(0, 3, text), 4u);
    EXPECT_EQ(cache.new_records(), 5u);
    cache.dumped(3);
    EXPECT_EQ(cache.new_records(), 2u);
    cache.dumped(10);
    EXPECT_EQ(cache.new_records(), 0u);
}

// Lookups copy their scores under the lock while other threads add, purge and dump.
TEST(SitemarksCache, ConcurrentReadersWritersAndDumps) {
    // Two writers each add 500 records over 50 names and purge on every third step, so names keep
    // both appearing and vanishing.
    SmCache cache(7, 100000);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; w++)
        threads.emplace_back([&cache, w] {
            for (int i = 0; i < 500; i++) {
                std::string name = "s" + std::to_string(i % 50) + ".test";
                cache.add(name, scores_with({{w, i}}));
                if (i % 3 == 0)
                    cache.purge(name);
            }
        });
    // The reader asks for upper-case names, so the case-folded lookup runs beside the writers.
    threads.emplace_back([&cache, &stop] {
        CategoryScores s{};
        while (!stop.load())
            for (int i = 0; i < 50; i++)
                cache.find("S" + std::to_string(i) + ".TEST", &s);
    });
    threads.emplace_back([&cache, &stop] {
        while (!stop.load()) {
            std::string text;
            // The count is read before the dump, so records added while serializing stay counted
            // as new.
            std::size_t pending = cache.new_records();
            cache.serialize(0, cache.size(), text);
            cache.dumped(pending);
        }
    });
    // Writers are joined first, then the reader and dumper are stopped; once everything is quiet,
    // a full dump must write exactly records() records.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    std::string text;
    EXPECT_EQ(cache.serialize(0, cache.size(), text), cache.records());
}

class SitemarksSectionTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<SITEMARKS_Section>();
    }
    // An empty hints_directory leaves the section without dump or hint files; a zone element is
    // written empty.
    void configure(const std::string &entries, const std::string &directory = "") {
        std::string globals = config_element("enabled", "true") + config_element("hints_directory", directory) +
                              config_element("zone", "");
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_element("Sitemarks", globals + entries)), 1);
    }
    static std::string rule(const Fields &given) {
        // Rules log by default, unlike the other fields, which take filter_entry's defaults.
        return filter_entry("sitemark",
                            {"enabled", "comment", "log", "ldapprofiles", "profiles", "categories", "score",
                             "addprofiles", "removeprofiles"},
                            given, {{"log", "true"}});
    }
    // The profiles after pass 0 and then pass 1 over a request with these scores and profiles.
    std::string passes(const CategoryScores &scores, const char *profiles = "") {
        FilterConnection request("site.test", "/", profiles);
        CONNECTION_T &c = request.c;
        c.categories = scores;
        section->check_profiles(&c, 0);
        std::string after = profiles_text(c);
        section->check_profiles(&c, 1);
        after += " | " + profiles_text(c);
        return after;
    }
    static std::string profiles_text(const CONNECTION_T &c) {
        std::string out;
        for (const std::string &p : c.profiles)
            out += (out.empty() ? "" : ",") + p;
        return out;
    }

    TempDir dir;
    std::unique_ptr<SITEMARKS_Section> section;
};

TEST_F(SitemarksSectionTest, RulesApplyByScoreRangeAndPass) {
    configure(rule({{"categories", "adult"}, {"score", "50-100"}, {"addprofiles", "adult"}}) +
              rule({{"categories", "adult"}, {"score", "90"}, {"addprofiles", "ninety"}}) +
              rule({{"categories", "nonsense,,chat"}, {"score", "5-10"}, {"addprofiles", "chat"},
                    {"removeprofiles", "kids"}}) +
              rule({{"categories", "news"}, {"score", "0"}, {"addprofiles", "notnews"}, {"profiles", "kids"}}) +
              rule({{"categories", "adult"}, {"score", ""}, {"addprofiles", "never"}}) +
              rule({{"categories", ""}, {"score", "0-100"}, {"addprofiles", "never"}}) +
              rule({{"categories", "adult"}, {"score", "-1"}, {"addprofiles", "unknown"}}) +
              rule({{"categories", "adult"}, {"score", "0-100"}, {"addprofiles", "off"}, {"enabled", "false"}}));
    // Slot 1 at 80 lies in 50-100 and adds "adult"; slot 4 at 10 lies in 5-10 and adds "chat". The
    // unknown name and the empty one in "nonsense,,chat" don't stop the chat rule, while a rule
    // with an empty score, empty categories or enabled "false" never acts.
    CategoryScores adult_chat = scores_with({{1, 80}, {4, 10}});
    EXPECT_EQ(passes(adult_chat), "adult,chat | adult,chat");
    // Since "kids" is gone after pass 0, the news rule, which needs that profile, does not add
    // "notnews" in pass 1.
    EXPECT_EQ(passes(adult_chat, "kids"), "adult,chat | adult,chat") << "the chat rule removes kids";
    // With adult at 90, the single-value score "90" matches too; news stays at 0, so "notnews"
    // arrives in pass 1 only.
    EXPECT_EQ(passes(scores_with({{1, 90}}), "kids"), "kids,adult,ninety | kids,adult,ninety,notnews")
        << "a rule with a profile condition applies in the second pass only";
    // "-1" reads as the range 0 to 1 (split at the last "-"), so a site known outside the category
    // and an unknown one (-1 everywhere) differ.
    EXPECT_EQ(passes(scores_with({})), "unknown | unknown");
    // Every slot of CATEGORIES_UNKNOWN lies outside 0-1, so no rule acts in either pass.
    EXPECT_EQ(passes(CATEGORIES_UNKNOWN), " | ");
}

TEST_F(SitemarksSectionTest, DumpAndHintFilesRoundTrip) {
    // A nested directory that doesn't exist yet; the dump is written inside it.
    std::string hints = dir.file("hints/deeper");
    configure("", hints);
    section->update_sm_cache("one.test", scores_with({{1, 80}}));
    section->update_sm_cache("two.test", scores_with({{4, 10}}));
    // The dump is written into sitemarks.cache, begins with a line feed and has none at its end,
    // leaves no .new file behind, and resets the count of new records.
    section->sitemark_dnstofile_insert();
    std::string dump = read_file(hints + "/sitemarks.cache");
    EXPECT_EQ(dump.front(), '\n');
    EXPECT_NE(dump.back(), '\n');
    EXPECT_NE(dump.find("\none.test\t0,80,"), std::string::npos);
    EXPECT_EQ(section->cache().new_records(), 0u);
    EXPECT_FALSE(std::filesystem::exists(hints + "/sitemarks.cache.new"));

    // Nothing new: the file is not written again.
    write_file(hints + "/sitemarks.cache",
               dump + "\nthree.test\t0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7");
    // With no new records the dump does not rewrite the file, so the line appended by hand
    // survives.
    section->sitemark_dnstofile_insert();
    EXPECT_NE(read_file(hints + "/sitemarks.cache").find("three.test"), std::string::npos);

    // Hint files are read before the dump and win; lines that are no record are skipped.
    section->sm_cache_purge("one.test");
    section->sm_cache_purge("two.test");
    write_file(hints + "/a.sitemarks",
               "One.Test\t9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9\r\n"
               "garbage line\r\n" + std::string(5000, 'x') + "\r\n");
    write_file(hints + "/b.sitemarks.txt", "four.test\t1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n");
    // The 5000-byte line and "garbage line" are not records and are skipped; b.sitemarks.txt is
    // not read because its name does not end in .sitemarks.
    section->sitemark_filetocache_insert();
    CategoryScores s{};
    ASSERT_TRUE(section->sm_cache_search("one.test", &s));
    EXPECT_EQ(s[1], 9);
    ASSERT_TRUE(section->sm_cache_search("two.test", &s));
    EXPECT_EQ(s[4], 10);
    ASSERT_TRUE(section->sm_cache_search("three.test", &s));
    EXPECT_EQ(s[31], 7);
    EXPECT_FALSE(section->sm_cache_search("four.test", &s)) << "only names ending in .sitemarks are hint files";
}
