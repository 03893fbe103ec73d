// The seams through which the layers above install their functions: several sections each install
// their own members, and none of them may undo another's.
#include "pipeline/respond.h"
#include "pipeline/urlcommand.h"

#include <gtest/gtest.h>

namespace {

void header_filter(CONNECTION_T *) {}
int location(CONNECTION_T *) { return 0; }
int other_location(CONNECTION_T *) { return 0; }
void variables_page(CONNECTION_T *) {}
void raw_page(CONNECTION_T *, const Filebuf *) {}

} // namespace

TEST(Seams, EachInstallKeepsTheMembersOthersInstalled) {
    // As the header filter's and the redirect rules' constructors do, in either order.
    response_filters_set({.header = header_filter});
    response_filters_set({.location = location});
    EXPECT_EQ(response_filters.header, header_filter);
    EXPECT_EQ(response_filters.location, location);
    EXPECT_EQ(response_filters.mime_check, nullptr) << "nobody installed it";
    // A section constructed again replaces its own member only.
    response_filters_set({.location = other_location});
    EXPECT_EQ(response_filters.header, header_filter);
    EXPECT_EQ(response_filters.location, other_location);

    command_pages_set({.variables = variables_page});
    command_pages_set({.raw = raw_page});
    EXPECT_EQ(command_pages.variables, variables_page);
    EXPECT_EQ(command_pages.raw, raw_page);
    EXPECT_EQ(command_pages.headers, nullptr);
}
