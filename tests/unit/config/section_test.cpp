/*
 * Tests the configuration section machinery. SCHEMA declares a section "demo" with one global of
 * each special field type, a "rule" template and a "rules" subsection. DemoSection and
 * ThrowingSection bind to it. SectionTest's SetUp resets settings, switches restart tracking off
 * and loads SCHEMA before any section is built, because a section takes its fields and defaults
 * from the schema loaded at construction. Loads go through load(), config_load_sections or
 * config_load, and saves through config_save. The tests check parsed values, error reports, that
 * flawed fields are not applied, that saves rewrite only changed lines, that a save refuses a file
 * changed on disk, and that restart-pending changes are tracked.
 */
#include "config/section.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "config_builder.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <list>
#include <sys/stat.h>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// A schema with one section of every kind of field the loader treats specially.
const char *SCHEMA = R"(<section>
  <demo>
    <comment>Demo</comment>
    <desc>A test section.</desc>
    <select>
      <colours><red/><green><comment>Green</comment></green><blue/></colours>
    </select>
    <global>
      <count n="0"><comment>Count</comment><value>7</value><type>INT</type><desc></desc></count>
      <switch n="1"><comment>Switch</comment><value>TRUE</value><type>BOOL</type><desc></desc></switch>
      <note n="2"><comment>Note</comment><value></value><type>MULTILINE_STRING</type><desc></desc></note>
      <limit n="3"><comment>Limit</comment><value>1M</value><type>FILE_SIZE</type><desc></desc>
        <optional>true</optional></limit>
      <colour n="4"><comment>Colour</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc></desc></colour>
      <palette n="5"><comment>Palette</comment><value>colours</value><type>STRING_SELECT_MANY</type><desc></desc></palette>
      <span n="6"><comment>Span</comment><value>1,10</value><type>INT_RANGE</type><desc></desc></span>
      <names n="7"><comment>Names</comment><value>a,b</value><type>STRING_LIST</type><desc></desc>
        <restart>true</restart></names>
    </global>
    <template>
      <rule>
        <enabled n="0"><comment>On</comment><value>true</value><type>BOOL</type><desc></desc></enabled>
        <host n="1"><comment>Host</comment><value></value><type>STRING</type><desc></desc></host>
      </rule>
    </template>
    <subsection>
      <rules><comment>Rules</comment><template>rule</template><desc>Rules.</desc><restart>true</restart></rules>
    </subsection>
  </demo>
</section>)";

// Binds to the schema's "demo" section. It counts update() calls so a test can tell whether a load
// reached the section.
class DemoSection : public Section {
public:
    DemoSection() : Section("demo", LOCK_RW) {}
    void update() override { updates++; }
    int updates = 0;
};

class SectionTest : public testing::Test {
protected:
    // The schema must be loaded before a test constructs a section. FlawedSchemasStopStartUp
    // relies on this by loading an altered schema and then building the section. Passing false to
    // sections_started_mark leaves restart tracking off until a test turns it on.
    void SetUp() override {
        settings_reset();
        sections_started_mark(false);
        std::string error;
        ASSERT_TRUE(schema_load_text(SCHEMA, &error)) << error;
    }

    // Loads the globals (defaults unless `changes` names them) and `entries` into the section;
    // returns config_load's result. An absent element keeps the field as it is, so every global
    // is written for a load to mean what the test says.
    int load(std::map<std::string, std::string> changes, const std::string &entries = "", int flag = 1) {
        // Defaults that equal the schema's, except that "names" is written empty rather than
        // "a,b". An unchanged load therefore leaves the list without strings.
        std::map<std::string, std::string> values = {
            {"count", "<count>7</count>"},         {"switch", "<switch>true</switch>"},
            {"note", "<note></note>"},             {"limit", "<limit active=\"true\">1M</limit>"},
            {"colour", "<colour>red</colour>"},    {"palette", "<palette></palette>"},
            {"span", "<span>1,10</span>"},         {"names", "<names></names>"},
        };
        // Entries in `changes` replace the default element of the same name; names not listed keep
        // their defaults.
        for (auto &[name, element] : changes)
            values[name] = element;
        std::string globals;
        // Written in schema position order (n = 0..7), matching the globals' indices.
        for (const char *name : {"count", "switch", "note", "limit", "colour", "palette", "span", "names"})
            globals += values[name];
        // The "<other>" sibling lets save tests check that unknown elements are kept and stay
        // before "<demo>".
        return config_load_sections(dir.file("config.xml"),
                                    "<other>kept</other>" + config_element("demo", globals + entries), flag);
    }
    std::string last_log_line() { return untimed(log.newest()); }

    TempDir dir;
    LogCapture log{100};
};

} // namespace

// Globals are indexed by their schema position, so [3] is "limit" and [6] is "span".
TEST_F(SectionTest, SchemaGivesFieldsAndDefaults) {
    DemoSection demo;
    ASSERT_EQ(demo.globals.size(), 8u);
    EXPECT_EQ(demo.globals[0].value, 7);
    EXPECT_EQ(demo.globals[1].value, 1);
    // The default "1M" parses to 1048576 bytes, that is 1 × 2^20.
    EXPECT_EQ(demo.globals[3].uvalue, 1048576u);
    EXPECT_TRUE(demo.globals[3].optional);
    EXPECT_EQ(demo.globals[4].nature(), "a string among these values : red,green,blue");
    EXPECT_EQ(demo.globals[4].options[1].label, "Green");
    EXPECT_EQ(demo.globals[6].min, 1);
    EXPECT_EQ(demo.globals[6].max, 10);
    EXPECT_EQ(demo.globals[6].nature(), "a couple of integers between 1 and 10 inclusive");
    EXPECT_EQ(demo.globals[7].text, "a,b");
    EXPECT_TRUE(demo.globals[7].strings.empty()) << "a list's default is shown, not applied";
    ASSERT_EQ(demo.subsections.size(), 1u);
    EXPECT_EQ(demo.subsections[0].templ.size(), 2u);
    // Constructing a section registers it under its name.
    EXPECT_EQ(Section::map().at("demo"), &demo);
}

// Each case makes one edit to SCHEMA. schema_load_text still accepts the text; the flaw is caught
// only when the section is built, which exits with code 1. EXPECT_EXIT runs that in a child
// process.
TEST_F(SectionTest, FlawedSchemasStopStartUp) {
    struct Case {
        const char *what;
        std::string from, to;
    } cases[] = {
        {"positions 0, 2", "<switch n=\"1\">", "<switch n=\"2\">"},
        {"no desc", "<value>7</value><type>INT</type><desc></desc>", "<value>7</value><type>INT</type>"},
        {"unknown type", "<type>MULTILINE_STRING</type>", "<type>TEXT</type>"},
        {"bad default", "<value>1M</value>", "<value>1Q</value>"},
    };
    for (const Case &c : cases) {
        std::string schema = SCHEMA;
        // Replaces the first occurrence of `from`. Only "count" has the
        // "<value>7</value><type>INT</type><desc></desc>" text.
        schema.replace(schema.find(c.from), c.from.size(), c.to);
        std::string error;
        ASSERT_TRUE(schema_load_text(schema, &error));
        EXPECT_EXIT({ DemoSection demo; }, testing::ExitedWithCode(1), "") << c.what;
    }
}

TEST_F(SectionTest, LoadSetsValuesAndRunsUpdate) {
    DemoSection demo;
    ASSERT_EQ(load({{"count", "<count>42</count>"},
                    {"switch", "<switch>false</switch>"},
                    {"note", "<note>  two\n  lines  </note>"},
                    {"limit", "<limit active=\"false\">2M</limit>"},
                    {"colour", "<colour>green</colour>"},
                    {"palette", "<palette>red,blue</palette>"},
                    {"span", "<span>9,2</span>"},
                    {"names", "<names>x,,y</names>"}},
                   "<rules><enabled>true</enabled><host>a.example</host></rules>"
                   "<rules><enabled>false</enabled><host>b.example</host></rules>"),
              1);
    EXPECT_EQ(demo.updates, 1);
    EXPECT_EQ(demo.globals[0].value, 42);
    EXPECT_EQ(demo.globals[1].value, 0);
    EXPECT_EQ(demo.globals[2].text, "  two\n  lines  ");
    EXPECT_FALSE(demo.globals[3].active);
    EXPECT_EQ(demo.globals[3].text, "2M");
    EXPECT_EQ(demo.globals[3].uvalue, 1048576u) << "a switched-off field keeps its parsed value";
    // "green" is option 1 of red, green, blue.
    EXPECT_EQ(demo.globals[4].value, 1);
    // "red,blue" sets bits 0 and 2, which gives 0b101.
    EXPECT_EQ(demo.globals[5].value, 0b101);
    EXPECT_EQ(demo.globals[6].value, 9) << "a reversed range within bounds is accepted";
    EXPECT_EQ(demo.globals[6].value2, 2);
    // "x,,y" yields 3 strings, so the empty middle item is kept.
    EXPECT_EQ(demo.globals[7].strings.size(), 3u);
    ASSERT_EQ(demo.subsections[0].items.size(), 2u);
    // Entries keep file order, so back() is the second "rules" element.
    EXPECT_EQ(demo.subsections[0].items.back().fields[1].text, "b.example");
}

TEST_F(SectionTest, FlawedValuesAreReportedAndNeverApplied) {
    DemoSection demo;
    // The baseline load sets count to 5.
    ASSERT_EQ(load({{"count", "<count>5</count>"}}), 1);
    struct Case {
        std::map<std::string, std::string> changes;
        std::string entries;
        std::string message;
    } cases[] = {
        {{{"switch", "<switch>True</switch>"}}, "", "element : switch must be true or false, but it is given value True"},
        {{{"span", "<span>11,2</span>"}},
         "",
         "span must be a couple of integers between 1 and 10 inclusive, but it is given value 11,2"},
        {{{"span", "<span></span>"}}, "", "span must be a couple of integers between 1 and 10 inclusive, but it is given value "},
        {{{"count", "<count>x</count>"}}, "", "count must be an integer, but it is given value x"},
        {{{"count", "<count>99999999999</count>"}}, "", "count must be an integer, but it is given value 99999999999"},
        {{}, "<rules><enabled>yes</enabled></rules>", "element rules: enabled must be true or false"},
    };
    for (const Case &c : cases) {
        // A load with any flaw returns 0. Its newest log line names the section and the element,
        // followed by the field's message.
        EXPECT_EQ(load(c.changes, c.entries), 0) << c.message;
        EXPECT_NE(last_log_line().find("error: advice: flawed XML file, section demo, element "), std::string::npos)
            << last_log_line();
        EXPECT_NE(last_log_line().find(c.message), std::string::npos) << last_log_line();
    }
    // Both fields are flawed. Each keeps what it held before: count holds 7, which the earlier
    // case loads wrote as the default even though they reported a flaw, and switch holds 1.
    EXPECT_EQ(load({{"count", "<count>x</count>"}, {"switch", "<switch>False</switch>"}}), 0);
    EXPECT_EQ(demo.globals[0].value, 7) << "the flawed INT kept its value";
    EXPECT_EQ(demo.globals[1].value, 1) << "the flawed BOOL kept its value";
}

// After a flawed load, a field's text still holds its last good value ("5", "true", "1M"). A save
// therefore writes text that loads again with result 1.
TEST_F(SectionTest, AFlawedLoadKeepsTheTextThatASaveCanReload) {
    DemoSection demo;
    ASSERT_EQ(load({{"count", "<count>5</count>"}}), 1);
    struct Case {
        std::map<std::string, std::string> changes;
        std::string entries;
        const Field *field; // the flawed field; null: the loaded entry's "enabled"
        const char *text;
    } cases[] = {
        {{{"count", "<count>x</count>"}}, "", &demo.globals[0], "5"},
        {{{"switch", "<switch>True</switch>"}}, "", &demo.globals[1], "true"},
        {{{"limit", "<limit active=\"true\">lots</limit>"}}, "", &demo.globals[3], "1M"},
        {{}, "<rules><enabled>yes</enabled><host>h</host></rules>", nullptr, "true"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(load(c.changes, c.entries), 0) << c.text;
        const Field &field = c.field ? *c.field : demo.subsections[0].items.back().fields[0];
        EXPECT_EQ(field.text, c.text) << field.name;
        std::string saved = dir.file("saved.xml");
        ASSERT_TRUE(config_save(saved.c_str()));
        EXPECT_EQ(config_load(1, saved.c_str()), 1) << field.name << ": " << read_file(saved);
    }
}

// update() failing half-way: the write lock must not outlive the load.
class ThrowingSection : public Section {
public:
    // Throws from update() while `fail` is set, so a test can make a load fail after the section
    // has been entered.
    ThrowingSection() : Section("demo", LOCK_RW) {}
    void update() override {
        if (fail)
            throw std::runtime_error("update failed");
    }
    bool fail = false;
};

TEST_F(SectionTest, ALoadThatThrowsReleasesTheSectionLock) {
    ThrowingSection demo;
    demo.fail = true;
    EXPECT_THROW(load({}), std::runtime_error);
    // The promise sits in a shared_ptr, so it outlives this test if the wait times out while the
    // detached thread is still blocked.
    auto reader = std::make_shared<std::promise<void>>();
    std::future<void> read = reader->get_future();
    std::thread([&demo, reader] {
        // Returns only if the failed load gave back the section's write lock.
        demo.is_enabled();
        reader->set_value();
    }).detach();
    // Waits at most 10 seconds, so a lock left held fails the test instead of hanging it.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the write lock is still held";
    demo.fail = false;
    // Once update() stops throwing, a normal load succeeds again.
    EXPECT_EQ(load({}), 1);
}

TEST_F(SectionTest, SelectFieldsFollowTheLastLoad) {
    DemoSection demo;
    load({{"colour", "<colour>green</colour>"}, {"palette", "<palette>red,green</palette>"}});
    // "purple" is no option, so colour keeps index 1 from the first load while no option is marked
    // selected. The palette is replaced, not merged: only blue's bit 2 remains.
    load({{"colour", "<colour>purple</colour>"}, {"palette", "<palette>blue</palette>"}});
    EXPECT_EQ(demo.globals[4].value, 1) << "an unknown option keeps the previous index";
    for (const StringSelect &o : demo.globals[4].options)
        EXPECT_FALSE(o.selected) << o.value;
    EXPECT_EQ(demo.globals[5].value, 0b100);
}

TEST_F(SectionTest, OverwriteReplacesEntriesMergeAppends) {
    DemoSection demo;
    load({}, "<rules><enabled>true</enabled><host>one</host></rules>");
    int first_id = demo.subsections[0].items.front().id_get();
    // Flag 0 appends the file's entries to the existing ones and keeps their ids; flag 1 replaces
    // them.
    load({}, "<rules><enabled>true</enabled><host>two</host></rules>", 0);
    ASSERT_EQ(demo.subsections[0].items.size(), 2u);
    EXPECT_EQ(demo.subsections[0].items.front().id_get(), first_id);
    load({}, "<rules><enabled>true</enabled><host>three</host></rules>", 1);
    ASSERT_EQ(demo.subsections[0].items.size(), 1u);
    EXPECT_EQ(demo.subsections[0].items.front().fields[1].text, "three");

    // A copied Item gets an id of its own.
    Item copy = demo.subsections[0].items.front();
    EXPECT_NE(copy.id_get(), demo.subsections[0].items.front().id_get());
    // item_get returns the list element with that id. An unknown id such as -5 throws ConfigError.
    EXPECT_EQ(&demo.item_get(demo.subsections[0].items.front().id_get()), &demo.subsections[0].items.front());
    EXPECT_THROW(demo.item_get(-5), ConfigError);
}

TEST_F(SectionTest, MissingSectionElementChangesNothing) {
    DemoSection demo;
    // A file without "<demo>" still loads with result 1 but never calls update().
    EXPECT_EQ(config_load_sections(dir.file("config.xml"), "<other/>"), 1);
    EXPECT_EQ(demo.updates, 0);
    // A missing file and malformed XML both make config_load return 0.
    EXPECT_EQ(config_load(1, dir.file("absent.xml").c_str()), 0);
    write_file(dir.file("broken.xml"), "<korvane><demo>");
    EXPECT_EQ(config_load(1, dir.file("broken.xml").c_str()), 0);
}

TEST_F(SectionTest, SaveThenLoadGivesTheSameValues) {
    DemoSection demo;
    ASSERT_EQ(load({{"count", "<count>3</count>"},
                    {"note", "<note>  keep\n\n  this  </note>"},
                    {"limit", "<limit active=\"false\">5M</limit>"},
                    {"names", "<names> spaced , list </names>"}},
                   "<rules><enabled>true</enabled><host>   </host></rules>"),
              1);
    std::string saved = dir.file("saved.xml");
    ASSERT_TRUE(config_save(saved.c_str()));
    std::string text = read_file(saved);
    EXPECT_NE(text.find("<other>kept</other>"), std::string::npos) << "unknown elements stay";
    EXPECT_NE(text.find("<limit active=\"false\">5M</limit>"), std::string::npos) << text;
    // The save keeps the file's element order, with "<other>" ahead of "<demo>".
    EXPECT_LT(text.find("<other>"), text.find("<demo>"));

    DemoSection reloaded; // replaces demo in the registry
    ASSERT_EQ(config_load(1, saved.c_str()), 1);
    // Both the text and the on/off state of every global must round-trip, including the
    // switched-off limit and the blank-edged note and list.
    for (std::size_t i = 0; i < demo.globals.size(); i++) {
        EXPECT_EQ(reloaded.globals[i].text, demo.globals[i].text) << demo.globals[i].name;
        EXPECT_EQ(reloaded.globals[i].active, demo.globals[i].active) << demo.globals[i].name;
    }
    ASSERT_EQ(reloaded.subsections[0].items.size(), 1u);
    EXPECT_EQ(reloaded.subsections[0].items.front().fields[1].text, "   ") << "a blank-only value survives";
}

TEST_F(SectionTest, SaveAppendsAMissingSectionAndNeverTruncates) {
    DemoSection demo;
    ASSERT_EQ(config_load_sections(dir.file("config.xml"), "<other/>"), 1);
    std::string target = dir.file("out.xml");
    ASSERT_TRUE(config_save(target.c_str()));
    std::string text = read_file(target);
    // A section the file lacks is appended after the file's existing elements.
    EXPECT_LT(text.find("<other"), text.find("<demo>"));

    write_file(target, "previous contents");
    // A save to a path in a nonexistent directory returns false, and the file already at `target`
    // is left as it was.
    EXPECT_FALSE(config_save(dir.file("no/such/dir.xml").c_str()));
    EXPECT_EQ(read_file(target), "previous contents");
}

namespace {

// A file as an administrator keeps it: comments, blank lines, a remark after a value.
const char *HAND_WRITTEN = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- top comment -->
<korvane>
  <other>kept</other>
  <demo>
    <!-- about count -->
    <count>7</count>
    <switch>true</switch>
    <note></note>
    <limit active="true">1M</limit>
    <colour>red</colour>
    <palette></palette>
    <span>1,10</span>
    <names></names>

    <!-- first rule -->
    <rules>
      <enabled>true</enabled>
      <host>one</host>
    </rules>
    <rules>
      <enabled>true</enabled>
      <host>two</host> <!-- trailing -->
    </rules>
  </demo>
</korvane>
)";

// Replaces the first occurrence only. A missing `from` fails the test and returns `text`
// unchanged.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

} // namespace

TEST_F(SectionTest, SaveChangesOnlyTheLinesOfChangedValues) {
    DemoSection demo;
    std::string path = dir.file("config.xml");
    write_file(path, HAND_WRITTEN);
    ASSERT_EQ(config_load(1, path.c_str()), 1);
    ASSERT_TRUE(config_save(path.c_str()));
    // Saving an unchanged load reproduces the file byte for byte, comments and blank lines
    // included.
    EXPECT_EQ(read_file(path), HAND_WRITTEN) << "nothing changed, nothing moved";

    std::list<Item> &rules = demo.subsections[0].items;
    demo.globals[0].assign("8");
    rules.back().fields[1].assign("2");
    Item added = rules.front();
    added.fields[1].assign("three");
    rules.push_back(added);
    ASSERT_TRUE(config_save(path.c_str()));
    // Only changed lines are rewritten. The count line changes, the last rule keeps its trailing
    // comment with host "2", and the added rule goes after it, indented like its neighbours.
    std::string expected = replaced(HAND_WRITTEN, "<count>7</count>", "<count>8</count>");
    expected = replaced(expected, "<host>two</host> <!-- trailing -->\n    </rules>\n",
                        "<host>2</host> <!-- trailing -->\n    </rules>\n"
                        "    <rules>\n      <enabled>true</enabled>\n      <host>three</host>\n    </rules>\n");
    EXPECT_EQ(read_file(path), expected);

    // Removes the second rule, whose host is "2".
    rules.erase(std::next(rules.begin()));
    ASSERT_TRUE(config_save(path.c_str()));
    expected = replaced(expected, "    <rules>\n      <enabled>true</enabled>\n      <host>2</host> <!-- trailing -->\n"
                                  "    </rules>\n", "");
    EXPECT_EQ(read_file(path), expected) << "only the removed entry's lines go";

    DemoSection reloaded;
    // Reloading the result checks that the edited file is still valid and holds the saved values.
    ASSERT_EQ(config_load(1, path.c_str()), 1);
    EXPECT_EQ(reloaded.globals[0].value, 8);
    ASSERT_EQ(reloaded.subsections[0].items.size(), 2u);
    EXPECT_EQ(reloaded.subsections[0].items.back().fields[1].text, "three");
}

TEST_F(SectionTest, SaveIntoAnEmptySectionOrANewFileIsIndented) {
    DemoSection demo;
    std::string path = dir.file("config.xml");
    write_file(path, "<korvane>\n  <!-- kept -->\n</korvane>\n");
    ASSERT_EQ(config_load(1, path.c_str()), 1);
    ASSERT_TRUE(config_save(path.c_str()));
    std::string text = read_file(path);
    // With no "<demo>" in the file, the save adds the XML declaration and places the section after
    // the existing comment. Each level is indented by two spaces.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<korvane>\n  <!-- kept -->\n  <demo>\n"
                         "    <count>7</count>\n", 0), 0u) << text;
    // The list default "a,b" is shown in the field's text and so is written.
    EXPECT_NE(text.find("    <names>a,b</names>\n  </demo>\n</korvane>\n"), std::string::npos) << text;

    // Saved under a new name, the values keep the comments of the file they were read from.
    std::string copy = dir.file("copy.xml");
    ASSERT_TRUE(config_save(copy.c_str()));
    // Saving under another name gives the same text, built on the file the values were loaded
    // from.
    EXPECT_EQ(read_file(copy), text);
}

TEST_F(SectionTest, SaveRefusesAFileChangedOnDiskAndKeepsItsMode) {
    DemoSection demo;
    std::string path = dir.file("config.xml");
    write_file(path, HAND_WRITTEN);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(config_load(1, path.c_str()), 1);
    demo.globals[0].assign("9");
    ASSERT_TRUE(config_save(path.c_str()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The save keeps the file's 0600 permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Someone edits the file by hand: the next save must not undo that edit.
    std::string theirs = replaced(read_file(path), "<host>one</host>", "<host>theirs</host>");
    write_file(path, theirs);
    demo.globals[0].assign("10");
    std::string error;
    // The file no longer matches what was loaded, so the save fails with a message and leaves the
    // other person's edit in place.
    EXPECT_FALSE(config_save(path.c_str(), &error));
    EXPECT_NE(error.find("changed on disk since it was loaded"), std::string::npos) << error;
    EXPECT_EQ(read_file(path), theirs);

    // Once read again, it is the file's own content that a save builds on.
    ASSERT_EQ(config_load(1, path.c_str()), 1);
    demo.globals[0].assign("11");
    ASSERT_TRUE(config_save(path.c_str(), &error)) << error;
    // After the reload, the save keeps their host edit and changes only count, from 9 to 11.
    EXPECT_EQ(read_file(path), replaced(theirs, "<count>9</count>", "<count>11</count>"));
}

TEST_F(SectionTest, SettingsReadAtStartUpReportChangesUntilTheyAreUndone) {
    DemoSection demo;
    ASSERT_EQ(load({{"names", "<names>x</names>"}}, "<rules><enabled>true</enabled><host>h</host></rules>"), 1);
    // Values loaded before this mark count as in force; later differences are reported by
    // restart_pending.
    sections_started_mark();
    EXPECT_TRUE(demo.restart_pending().empty()) << "what start-up loaded is in force";

    ASSERT_EQ(load({{"names", "<names>y</names>"}, {"count", "<count>1</count>"}},
                   "<rules><enabled>true</enabled><host>h</host></rules>"),
              1);
    // restart_pending lists the labels of restart-flagged fields and subsections whose values
    // differ from those in force. "count" has no restart flag, so its change is not listed.
    EXPECT_EQ(demo.restart_pending(), std::vector<std::string>{"Names"}) << "count is read live";
    demo.subsections[0].items.front().fields[1].assign("other");
    // Changing any field of an entry marks the whole "rules" subsection, which has the restart
    // flag.
    EXPECT_EQ(demo.restart_pending(), (std::vector<std::string>{"Names", "Rules"}));
    demo.globals[7].assign("x");
    demo.subsections[0].items.front().fields[1].assign("h");
    EXPECT_TRUE(demo.restart_pending().empty()) << "changed back: nothing waits for a restart";
    // Switches restart tracking off again, as SetUp does.
    sections_started_mark(false);
}

TEST_F(SectionTest, AFieldTheFileDoesNotNameKeepsItsDefault) {
    DemoSection demo;
    // A file from before "count" and "names" existed, and an entry without its "host".
    ASSERT_EQ(config_load_sections(dir.file("config.xml"),
                                   "<demo><switch>false</switch><rules><enabled>false</enabled></rules></demo>"),
              1);
    // "count" and "names" are absent from the file, so they keep the schema defaults 7 and "a,b".
    EXPECT_EQ(demo.globals[0].value, 7);
    EXPECT_EQ(demo.globals[7].text, "a,b");
    EXPECT_EQ(demo.globals[1].value, 0) << "a field it names is read";
    ASSERT_EQ(demo.subsections[0].items.size(), 1u);
    EXPECT_EQ(demo.subsections[0].items.front().fields[0].value, 0);
    // The entry has no "host" element, so it takes the template default, the empty string.
    EXPECT_EQ(demo.subsections[0].items.front().fields[1].text, "");
}
