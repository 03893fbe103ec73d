/*
 * Tests three registries: Processors, Hooks and Protocols. In each, a function is registered only
 * once whatever kind or name it is given, Remove lets it be added again at the end, and Execute
 * runs the entries of the requested kind in the order they were added. The traced functions push
 * their Id template argument onto the shared trace, record the arguments they were given, and
 * return their Result template argument. Some processor kinds stop at the first result of 1 while
 * others run every entry; hooks stop at the first 1 for every kind; protocols run only the first
 * entry whose name matches exactly.
 */
#include "net/filebuf.h"
#include "pipeline/connection.h"
#include "pipeline/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The trace processor: records which processors ran, in order, and what they were given.
std::vector<int> trace;
// The last arguments a traced function received; SetUp clears them before each test.
CONNECTION_T *seen_connection = nullptr;
Filebuf *seen_buffer = nullptr;

// Each Id and Result pair is a distinct function and so a distinct pointer; passing the same pair
// twice gives the same pointer, which is how the tests register a duplicate.
template <int Id, int Result> int traced(CONNECTION_T *connection, Filebuf *buffer) {
    trace.push_back(Id);
    seen_connection = connection;
    seen_buffer = buffer;
    return Result;
}

// Hook form with untyped arguments, cast back so the test can compare them with what it passed.
template <int Id, int Result> int traced_hook(void *a, void *b) {
    trace.push_back(Id);
    seen_connection = static_cast<CONNECTION_T *>(a);
    seen_buffer = static_cast<Filebuf *>(b);
    return Result;
}

// Returns Result; the name test gives -1 to one handler to show a handler declining.
template <int Id, int Result = 0> int protocol(CONNECTION_T *) {
    trace.push_back(Id);
    return Result;
}

class RegistryTest : public testing::Test {
protected:
    void SetUp() override {
        trace.clear();
        seen_connection = nullptr;
        seen_buffer = nullptr;
    }
    CONNECTION_T connection;
    Filebuf body;
};

} // namespace

TEST_F(RegistryTest, AFunctionIsRegisteredOnceWhateverTheKind) {
    Processors registry;
    // Add returns 1 for a new function and 0 for one already present; the first kind is kept, so
    // the later respmod registration changes nothing.
    EXPECT_EQ(registry.Add(traced<1, 0>, processor_kind::reqcheck), 1);
    EXPECT_EQ(registry.Add(traced<1, 0>, processor_kind::reqcheck), 0);
    EXPECT_EQ(registry.Add(traced<1, 0>, processor_kind::respmod), 0);
    ASSERT_EQ(registry.entries().size(), 1u);
    EXPECT_EQ(registry.entries()[0].kind, processor_kind::reqcheck);

    Hooks hook_registry;
    EXPECT_EQ(hook_registry.Add(traced_hook<1, 0>, hook_kind::startup), 1);
    EXPECT_EQ(hook_registry.Add(traced_hook<1, 0>, hook_kind::prerespmod), 0);
    EXPECT_EQ(hook_registry.entries().size(), 1u);

    Protocols protocol_registry;
    EXPECT_EQ(protocol_registry.Add(protocol<7>, "gopher"), 1);
    EXPECT_EQ(protocol_registry.Add(protocol<7>, "wais"), 0);
    EXPECT_EQ(protocol_registry.entries().size(), 1u);
}

TEST_F(RegistryTest, RemoveTakesTheEntryAwayAndAllowsAddingAgain) {
    Processors registry;
    registry.Add(traced<1, 0>, processor_kind::reqheader);
    registry.Add(traced<2, 0>, processor_kind::reqheader);
    EXPECT_EQ(registry.Remove(traced<1, 0>), 1);
    EXPECT_EQ(registry.Remove(traced<1, 0>), 0);
    EXPECT_EQ(registry.Add(traced<1, 0>, processor_kind::reqheader), 1);
    // After the remove and re-add, Execute runs 2 before 1.
    registry.Execute(processor_kind::reqheader, &connection, &body);
    EXPECT_EQ(trace, (std::vector<int>{2, 1})) << "a re-added processor goes to the end";

    Hooks hook_registry;
    hook_registry.Add(traced_hook<1, 0>, hook_kind::startup);
    EXPECT_EQ(hook_registry.Remove(traced_hook<1, 0>), 1);
    EXPECT_EQ(hook_registry.Remove(traced_hook<1, 0>), 0);

    Protocols protocol_registry;
    protocol_registry.Add(protocol<7>, "gopher");
    EXPECT_EQ(protocol_registry.Remove(protocol<7>), 1);
    EXPECT_EQ(protocol_registry.Remove(protocol<7>), 0);
    // Once the only gopher handler is removed, Execute finds none and returns nullopt.
    EXPECT_EQ(protocol_registry.Execute("gopher", &connection), std::nullopt);
}

// Three processors of one kind, the middle one answering: the deciding kinds stop there, the
// modifying kinds run all three. Processors of other kinds never run.
TEST_F(RegistryTest, ExecuteStopsAtOneOnlyForTheDecidingKinds) {
    struct Case {
        int kind;
        bool stops;
    } cases[] = {
        {processor_kind::reqcheck, true},    {processor_kind::reqmod, true},
        {processor_kind::respcheck, true},   {processor_kind::respmod, false},
        {processor_kind::buffcheck, true},   {processor_kind::reqheader, false},
        {processor_kind::respheader, false}, {processor_kind::auth, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // The next kind index modulo the count is never c.kind, so the entries 9 and 8 must never
        // show up in the trace even though they return 1.
        int other = (c.kind + 1) % processor_kind::count;
        Processors registry;
        registry.Add(traced<9, 1>, other);
        registry.Add(traced<1, 0>, c.kind);
        registry.Add(traced<2, 1>, c.kind);
        registry.Add(traced<8, 1>, other);
        registry.Add(traced<3, 0>, c.kind);
        trace.clear();
        // A deciding kind stops at processor 2's 1 and reports answered; a modifying kind runs 3
        // too and reports the last call's 0 as next.
        Stage result = registry.Execute(c.kind, &connection, &body);
        if (c.stops) {
            EXPECT_EQ(trace, (std::vector<int>{1, 2}));
            EXPECT_EQ(result, Stage::answered);
        } else {
            EXPECT_EQ(trace, (std::vector<int>{1, 2, 3}));
            EXPECT_EQ(result, Stage::next) << "the result of the last call made";
        }
    }
}

TEST_F(RegistryTest, ExecutePassesItsArgumentsAndReturnsTheLastResult) {
    Processors registry;
    // An empty registry, or no entry of the requested kind, gives next.
    EXPECT_EQ(registry.Execute(processor_kind::respmod, &connection, &body), Stage::next)
        << "no entry of the kind";
    registry.Add(traced<1, 1>, processor_kind::respmod);
    registry.Add(traced<2, 1>, processor_kind::respmod);
    EXPECT_EQ(registry.Execute(processor_kind::respmod, &connection, &body), Stage::answered);
    EXPECT_EQ(trace, (std::vector<int>{1, 2})) << "every respmod runs even after a 1";
    EXPECT_EQ(seen_connection, &connection);
    EXPECT_EQ(seen_buffer, &body);

    trace.clear();
    registry.Add(traced<3, 0>, processor_kind::reqcheck);
    registry.Add(traced<4, 0>, processor_kind::reqcheck);
    // A null buffer is passed to the processors as given.
    EXPECT_EQ(registry.Execute(processor_kind::reqcheck, &connection, nullptr), Stage::next);
    EXPECT_EQ(trace, (std::vector<int>{3, 4})) << "nobody blocked: all ran";
    EXPECT_EQ(seen_buffer, nullptr);
}

TEST_F(RegistryTest, HooksStopAtTheFirstOneOfAnyKind) {
    for (int kind = 0; kind < hook_kind::count; kind++) {
        SCOPED_TRACE(kind);
        Hooks registry;
        // An empty registry gives next even with null arguments.
        EXPECT_EQ(registry.Execute(kind, nullptr, nullptr), Stage::next);
        registry.Add(traced_hook<1, 0>, kind);
        // A hook of another kind returning 1, placed between the others, must not run or stop the
        // walk.
        registry.Add(traced_hook<7, 1>, (kind + 1) % hook_kind::count);
        registry.Add(traced_hook<2, 1>, kind);
        registry.Add(traced_hook<3, 0>, kind);
        trace.clear();
        EXPECT_EQ(registry.Execute(kind, &connection, &body), Stage::answered);
        EXPECT_EQ(trace, (std::vector<int>{1, 2}));
        EXPECT_EQ(seen_connection, &connection);
        EXPECT_EQ(seen_buffer, &body);
    }
}

TEST_F(RegistryTest, ProtocolNamesMatchExactly) {
    Protocols registry;
    char name[16] = "gopher";
    // gopher is registered three times below it, and only this first registration may run.
    registry.Add(protocol<5>, name);
    name[0] = 'x'; // the registry keeps its own copy
    registry.Add(protocol<6>, "gopher");
    registry.Add(protocol<7>, "gopher+");
    registry.Add(protocol<8, -1>, "wais");
    registry.Add(protocol<9>, "wais");

    // Which handler ran (0: none) and whether the request counts as handled.
    struct Case {
        const char *name;
        int ran;
        bool handled;
    } cases[] = {
        {"gopher", 5, true},                      // the first entry of that name
        {"gopher+", 7, true}, {"wais", 8, false}, // its handler declined, and no later one of the name is
                                                  // tried
        {"GOPHER", 0, false}, {"gophe", 0, false}, {"", 0, false}, {nullptr, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        trace.clear();
        // Execute returns answered when the first handler with exactly that name returns 0, and
        // nullopt when no name matches or that handler declines. Later handlers of the same name,
        // such as 6 and 9, are never tried. Case, prefixes, "" and null all find nothing.
        std::optional<Stage> result = registry.Execute(c.name, &connection);
        EXPECT_EQ(trace, c.ran ? std::vector<int>{c.ran} : std::vector<int>{});
        EXPECT_EQ(result, c.handled ? std::optional<Stage>(Stage::answered) : std::nullopt);
    }
}
