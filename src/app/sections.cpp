/*
 * Holds one row per configuration section: its name, a function that constructs the section object
 * into its process-wide pointer, and two functions returning the field layouts of its globals and
 * of its entries. sections_create runs the constructors in row order, so the table's order is the
 * construction order. Only the ftp row passes an argument, protocol_ftp, to its constructor. The
 * layout functions are static members, callable before any object exists.
 */
#include "app/sections.h"

#include "auth/access.h"
#include "auth/ldap.h"
#include "cache/cache.h"
#include "filters/clamav.h"
#include "filters/cookies.h"
#include "filters/dnsbl.h"
#include "filters/headerfilter.h"
#include "filters/keyword.h"
#include "filters/mimefilter.h"
#include "filters/redirect.h"
#include "filters/rewrite.h"
#include "filters/sitemarks.h"
#include "filters/urlblacklist.h"
#include "filters/urlfilter.h"
#include "net/networksection.h"
#include "pipeline/forward.h"
#include "pipeline/ftpgateway.h"
#include "pipeline/ftpsettings.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "pipeline/templates.h"

// The construction order is fixed: access, url-filtering, cache, general, dnsbl, network,
// header-filtering, templates, cookies-filtering, ldap, rewrite, Sitemarks, ftp, profiles,
// mime-filtering, redirect, keywords-filtering, forward, clamav, urlblacklist. Each subsystem adds
// its row at its place as it arrives.
const SectionFactory SECTION_FACTORIES[] = {
    {"access", [] { access_section = new AccessSection; }, AccessSection::globals_layout,
     AccessSection::entry_layout},
    {"url-filtering", [] { filter_section = new FilterSection; }, FilterSection::globals_layout,
     FilterSection::entry_layout},
    {"cache", [] { cache_section = new CacheSection; }, CacheSection::globals_layout, CacheSection::entry_layout},
    {"general", [] { general_section = new GeneralSection; }, GeneralSection::globals_layout,
     GeneralSection::entry_layout},
    {"dnsbl", [] { dnsbl_section = new DnsblSection; }, DnsblSection::globals_layout, DnsblSection::entry_layout},
    {"network", [] { network_section = new NetworkSection; }, NetworkSection::globals_layout,
     NetworkSection::entry_layout},
    {"header-filtering", [] { header_section = new HeaderSection; }, HeaderSection::globals_layout,
     HeaderSection::entry_layout},
    {"templates", [] { template_section = new TemplateSection; }, TemplateSection::globals_layout,
     TemplateSection::entry_layout},
    {"cookies-filtering", [] { cookie_section = new CookieSection; }, CookieSection::globals_layout,
     CookieSection::entry_layout},
    {"ldap", [] { ldap_section = new LdapSection; }, LdapSection::globals_layout, LdapSection::entry_layout},
    {"rewrite", [] { rewrite_section = new RewriteSection; }, RewriteSection::globals_layout,
     RewriteSection::entry_layout},
    {"Sitemarks", [] { sitemarks_section = new SITEMARKS_Section; }, SITEMARKS_Section::globals_layout,
     SITEMARKS_Section::entry_layout},
    {"ftp", [] { ftp_section = new FtpSection(protocol_ftp); }, FtpSection::globals_layout,
     FtpSection::entry_layout},
    {"profiles", [] { profile_section = new ProfileSection; }, ProfileSection::globals_layout,
     ProfileSection::entry_layout},
    {"mime-filtering", [] { mime_section = new MimeSection; }, MimeSection::globals_layout,
     MimeSection::entry_layout},
    {"redirect", [] { redirect_section = new RedirectSection; }, RedirectSection::globals_layout,
     RedirectSection::entry_layout},
    {"keywords-filtering", [] { keyword_section = new KeywordSection; }, KeywordSection::globals_layout,
     KeywordSection::entry_layout},
    {"forward", [] { forward_section = new ForwardSection; }, ForwardSection::globals_layout,
     ForwardSection::entry_layout},
    {"clamav", [] { clamav_section = new ClamAVSection; }, ClamAVSection::globals_layout,
     ClamAVSection::entry_layout},
    {"urlblacklist", [] { urlbl_section = new URLBLSection; }, URLBLSection::globals_layout,
     URLBLSection::entry_layout},
};
// Derived from the array's size, so it follows rows as they are added or removed. With the twenty
// rows above, the total size divided by one row's size gives 20. It is exported so that other code
// can walk the names and layouts without constructing anything.
const int SECTION_FACTORY_COUNT = sizeof SECTION_FACTORIES / sizeof SECTION_FACTORIES[0];

// Each call constructs every section anew into its pointer, which is why it runs once.
void sections_create() {
    // Walks the rows in index order. A constructor that reads another section's pointer finds it
    // set only when that section's row comes earlier in the table, because later rows are still
    // unassigned by this loop. Moving a row can therefore change what a constructor finds.
    for (const SectionFactory &factory : SECTION_FACTORIES)
        factory.create();
}
