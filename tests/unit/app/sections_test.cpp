#include "app/sections.h"

#include "auth/access.h"
#include "filters/clamav.h"
#include "filters/dnsbl.h"
#include "filters/keyword.h"
#include "filters/rewrite.h"
#include "filters/urlblacklist.h"
#include "filters/urlfilter.h"
#include "pipeline/connection.h"
#include "pipeline/ftpsettings.h"
#include "pipeline/general.h"
#include "pipeline/registry.h"
#include "runtime/settings.h"
#include "config_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The shipped files must agree with the code and give a sane proxy out of the box.
TEST(SectionsTest, ShippedSchemaMatchesEveryClassAndLoads) {
    settings_reset();
    ASSERT_TRUE(shipped_schema_load());
    sections_create();
    for (int i = 0; i < SECTION_FACTORY_COUNT; i++) {
        const SectionFactory &f = SECTION_FACTORIES[i];
        Section *section = Section::map().at(f.name);
        EXPECT_EQ(section->layout_mismatches(f.globals_layout(), f.entry_layout()), std::vector<std::string>())
            << f.name;
    }
    ASSERT_EQ(config_load(1, source_file("etc/config.xml").c_str()), 1);

    // The filters registered their processors while they were constructed, in construction order,
    // which is the order they run in within a kind: the rewrite rules ask for a body before the
    // keyword filter does.
    std::vector<ProcessorFn> order;
    for (const Processor &p : processors.entries())
        order.push_back(p.fn);
    EXPECT_EQ(order, (std::vector<ProcessorFn>{access_auth, filter_reqcheck, dnsbl_reqcheck, rewrite_reqmod, rewrite_respmod,
                                               rewrite_buffcheck, rewrite_reqheader, rewrite_respheader,
                                               keyword_respcheck, keyword_buffcheck, clamav_respcheck,
                                               clamav_buffcheck, urlbl_reqcheck}));

    CONNECTION_T connection;
    EXPECT_EQ(general_section->ctimeout_get(&connection), 60);
    EXPECT_EQ(general_section->timeout_get(&connection), 60);
    EXPECT_EQ(general_section->keeptimeout_get(&connection), 60);
    EXPECT_GE(general_section->maxdbuffer_get(&connection), 1048576u);
    EXPECT_TRUE(general_section->cportrange_check(&connection, 443));
    EXPECT_FALSE(general_section->cportrange_check(&connection, 25));
    EXPECT_EQ(ftp_section->sortorder_get(), FtpSection::SORT_ASCENDING);
    EXPECT_EQ(ftp_section->sortfield_get(), FtpSection::SORT_NAME);
    EXPECT_EQ(ftp_section->passive_get(), 1);
}
