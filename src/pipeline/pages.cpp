// The built-in pages: block and error pages, the proxy auto-configuration script, and the images,
// style sheet and script the proxy's own pages use.
//
// Every HTML page is assembled as "htmlheader", then "interface.css", then its own body, and the
// variable pass runs over the whole of it: no byte of a page may hold a lone "@" unless it starts a
// variable (the style sheet, the logo and the scripts hold none; the credentials script writes its
// at sign as "@@").
#include "pipeline/templates.h"

#include "runtime/settings.h"

#include <string_view>

// The header text is assembled at compile time; the checks below keep it in step with the
// version the rest of the program reports.
#define KORVANE_EDITION "Tessel Edition"
// The edition and version are macros rather than the kv:: values because HEADER_TABLE splices them
// into string literals by adjacent-literal concatenation, which only works on literals. A release
// therefore has to change both this pair and the kv:: constants.
#define KORVANE_VERSION "NTLM.RC4.3.8.0"
// std::string_view compares characters, not addresses, so the build stops here whenever the two
// texts differ. kv::EDITION has to be usable in a constant expression for this to compile at all.
static_assert(std::string_view(kv::EDITION) == KORVANE_EDITION, "the page header names another edition");
// This is the same guard for the version. The header table therefore cannot name a version other
// than the one the rest of the program reports.
static_assert(std::string_view(kv::VERSION) == KORVANE_VERSION, "the page header names another version");

namespace {

// ---- images -------------------------------------------------------------------------------------

// 1x1 transparent GIF, sent in place of blocked images.
const char TINYGIF[] =
    "\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00"
    "\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";
// 8x8 GIF in two greys, the background of transparent images in the interface.
const char CHECKEREDGIF[] =
    "\x47\x49\x46\x38\x39\x61\x08\x00\x08\x00\x80\x00\x00\xdd\xdd\xdd\xff\xff\xff\x2c\x00\x00\x00\x00"
    "\x08\x00\x08\x00\x00\x02\x0d\x84\x11\x19\x87\xca\xba\x0e\x84\xcf\x49\x6b\xe8\x29\x00\x21\xfe\x0e"
    "\x63\x68\x65\x63\x6b\x65\x72\x65\x64\x20\x63\x68\x65\x63\x00\x3b";
// 9x5 GIF arrows for sortable columns.
const char UPARROW[] =
    "\x47\x49\x46\x38\x39\x61\x09\x00\x05\x00\x80\x00\x00\xff\xff\xff\x33\x41\x55\x21\xf9\x04\x01\x00"
    "\x00\x00\x00\x2c\x00\x00\x00\x00\x09\x00\x05\x00\x00\x02\x0b\x84\x11\xa7\xc1\x8a\xdc\x0c\x9c\x6f"
    "\xc2\x02\x00\x21\xfe\x28\x75\x70\x20\x61\x72\x72\x6f\x77\x20\x75\x70\x20\x61\x72\x72\x6f\x77\x20"
    "\x75\x70\x20\x61\x72\x72\x6f\x77\x20\x75\x70\x20\x61\x72\x72\x6f\x77\x20\x75\x70\x20\x61\x00\x3b";
// This is the counterpart of UPARROW for the other sort direction. Like each GIF here, it holds
// zero bytes, so PAGES gives its length as sizeof DOWNARROW - 1, dropping only the terminator the
// literal adds, instead of letting the length be counted.
const char DOWNARROW[] =
    "\x47\x49\x46\x38\x39\x61\x09\x00\x05\x00\x80\x00\x00\xff\xff\xff\x33\x41\x55\x21\xf9\x04\x01\x00"
    "\x00\x00\x00\x2c\x00\x00\x00\x00\x09\x00\x05\x00\x00\x02\x0a\x8c\x7f\x80\x09\x8a\x0d\x19\x6c\x61"
    "\x16\x00\x21\xfe\x2a\x64\x6f\x77\x6e\x20\x61\x72\x72\x6f\x77\x20\x64\x6f\x77\x6e\x20\x61\x72\x72"
    "\x6f\x77\x20\x64\x6f\x77\x6e\x20\x61\x72\x72\x6f\x77\x20\x64\x6f\x77\x6e\x20\x61\x72\x72\x6f\x00"
    "\x3b";
// An empty one-frame 1x1 Flash movie with a white background, sent in place of blocked ones.
const char TINYSWF[] =
    "\x46\x57\x53\x08\x47\x01\x00\x00\x30\x0a\x00\xa0\x00\x01\x01\x00\x44\x11\x10\x00\x00\x00\x7f\x13"
    "\x22\x01\x00\x00\x3c\x72\x64\x66\x3a\x52\x44\x46\x20\x78\x6d\x6c\x6e\x73\x3a\x72\x64\x66\x3d\x22"
    "\x68\x74\x74\x70\x3a\x2f\x2f\x77\x77\x77\x2e\x77\x33\x2e\x6f\x72\x67\x2f\x31\x39\x39\x39\x2f\x30"
    "\x32\x2f\x32\x32\x2d\x72\x64\x66\x2d\x73\x79\x6e\x74\x61\x78\x2d\x6e\x73\x23\x22\x3e\x3c\x72\x64"
    "\x66\x3a\x44\x65\x73\x63\x72\x69\x70\x74\x69\x6f\x6e\x20\x72\x64\x66\x3a\x61\x62\x6f\x75\x74\x3d"
    "\x22\x22\x20\x78\x6d\x6c\x6e\x73\x3a\x64\x63\x3d\x22\x68\x74\x74\x70\x3a\x2f\x2f\x70\x75\x72\x6c"
    "\x2e\x6f\x72\x67\x2f\x64\x63\x2f\x65\x6c\x65\x6d\x65\x6e\x74\x73\x2f\x31\x2e\x31\x2f\x22\x3e\x3c"
    "\x64\x63\x3a\x74\x69\x74\x6c\x65\x3e\x4b\x6f\x72\x76\x61\x6e\x65\x3c\x2f\x64\x63\x3a\x74\x69\x74"
    "\x6c\x65\x3e\x3c\x64\x63\x3a\x64\x65\x73\x63\x72\x69\x70\x74\x69\x6f\x6e\x3e\x41\x6e\x20\x65\x6d"
    "\x70\x74\x79\x20\x6d\x6f\x76\x69\x65\x20\x73\x65\x6e\x74\x20\x69\x6e\x20\x70\x6c\x61\x63\x65\x20"
    "\x6f\x66\x20\x61\x20\x62\x6c\x6f\x63\x6b\x65\x64\x20\x6f\x6e\x65\x2e\x3c\x2f\x64\x63\x3a\x64\x65"
    "\x73\x63\x72\x69\x70\x74\x69\x6f\x6e\x3e\x3c\x2f\x72\x64\x66\x3a\x44\x65\x73\x63\x72\x69\x70\x74"
    "\x69\x6f\x6e\x3e\x3c\x2f\x72\x64\x66\x3a\x52\x44\x46\x3e\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20"
    "\x20\x20\x20\x20\x20\x00\x43\x02\xff\xff\xff\x40\x00\x00\x00";

// The mark: a teal tile holding a white K, with an amber dot between its arms.
#define KORVANE_MARK_SHAPES                                                                                  \
    "<rect width=\"64\" height=\"64\" rx=\"14\" fill=\"#0f766e\"/>"                                          \
    "<path d=\"M21 15v34M44 15L27 32l17 17\" fill=\"none\" stroke=\"#fff\" stroke-width=\"7\" "              \
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"                                                   \
    "<circle cx=\"47\" cy=\"32\" r=\"5\" fill=\"#f59e0b\"/>"

// This is the square mark alone, 64 by 64. Its shapes come from KORVANE_MARK_SHAPES, so this
// image, LOGO1 and the header table draw one mark from one definition. Its text holds no zero
// byte, so PAGES lets its length be counted.
const char LOGO[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\" "
    "role=\"img\" aria-label=\"Korvane\"><title>Korvane</title>" KORVANE_MARK_SHAPES "</svg>\n";

// This is the mark followed by the name set as text, widened to 248 units. The text starts at x
// 80, just right of the 64-unit tile. The font stack is a list of system fonts, so the name's
// drawn width depends on which font the viewer has.
const char LOGO1[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"248\" height=\"64\" viewBox=\"0 0 248 64\" "
    "role=\"img\" aria-label=\"Korvane\"><title>Korvane</title>" KORVANE_MARK_SHAPES
    "<text x=\"80\" y=\"44\" fill=\"#12312e\" font-family=\"system-ui,-apple-system,'Segoe UI',Roboto,"
    "'Helvetica Neue',Arial,sans-serif\" font-size=\"34\" font-weight=\"700\" letter-spacing=\"0.5\">"
    "Korvane</text></svg>\n";

// ---- the frame every HTML page shares -----------------------------------------------------------

const char HTMLHEADER[] = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                          "<html><head>\n"
                          "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                          "<meta name=\"robots\" content=\"noindex, nofollow\">\n";

// The header table: the mark is drawn inline so that a page needs nothing but itself.
#define HEADER_TABLE                                                                                         \
    "<table class=\"header\" width=\"100%\" cellspacing=\"0\"><tr>\n"                                        \
    "<td class=\"brand\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" "              \
    "viewBox=\"0 0 64 64\" aria-hidden=\"true\">" KORVANE_MARK_SHAPES "</svg>Korvane</td>\n"                 \
    "<td class=\"edition\" align=\"right\">" KORVANE_EDITION "<br>" KORVANE_VERSION "</td>\n"                \
    "</tr></table>\n"

// This is the header table alone, with no title, head close or dialog. It is a fragment rather
// than a whole page, so PAGES marks it text/plain like htmlheader. It carries the same checked
// edition and version text as the pages.
const char INTERFACEHEAD[] = HEADER_TABLE;

// The page's title, the header, and the opening of the dialog.
#define PAGE_TOP(title)                                                                                      \
    "<title>" title "</title>\n</head>\n<body>\n" HEADER_TABLE "<br><br><br>\n"                              \
    "<table class=\"outer\" width=\"100%\"><tr><td align=\"center\">\n"                                      \
    "<table class=\"centerdialog\" width=\"60%\"><tr><td>\n<h1>" title "</h1>\n"

// This wraps the page's main sentence. The font tag's size 2 is overridden by the style sheet's
// ".centerdialog font{font-size:inherit}", so inside a dialog the text takes the 17px of .message.
// The tag's size only shows where the style sheet is not applied.
#define MESSAGE(text) "<p class=\"message\"><font size=\"2\">" text "</font></p>\n"

// What a user can quote to the administrator; rows without a value are hidden by the style sheet.
#define DETAILS                                                                                              \
    "<table class=\"details\">\n"                                                                            \
    "<tr><th>Address</th><td>@URL@</td></tr>\n"                                                              \
    "<tr><th>Filter</th><td>@FILTER@</td></tr>\n"                                                            \
    "<tr><th>Reason</th><td>@REASON@</td></tr>\n"                                                            \
    "<tr><th>Your address</th><td>@IP@</td></tr>\n"                                                          \
    "</table>\n"

// This is the closing hint, grey and with no margin so it sits directly under the details table.
// Its text is spliced in as a literal, so any variable it holds is expanded by the same pass as
// the rest of the page.
#define ADVICE(text) "<p class=\"advice\">" text "</p>\n"

// This closes, innermost first, the dialog cell and table and then the outer cell and table that
// PAGE_TOP opened, then body and html. A page that opens with PAGE_TOP but ends some other way
// leaves both tables open.
#define PAGE_END "</td></tr></table>\n</td></tr></table>\n</body></html>\n"

// Each argument must be a string literal, since the pieces are joined by adjacent-literal
// concatenation. PAGE_TOP pastes the title twice: SIMPLE_PAGE("Bad Request", ...) yields both
// "<title>Bad Request</title>" and "<h1>Bad Request</h1>", so a variable in a title is expanded in
// both places.
#define SIMPLE_PAGE(title, message, advice) PAGE_TOP(title) MESSAGE(message) DETAILS ADVICE(advice) PAGE_END

// It speaks of "the details above", so it fits only pages that include DETAILS. Each user of it
// appends it after a sentence ending in ". ", and it supplies its own final full stop.
#define ASK_ADMIN                                                                                            \
    "If you think this is a mistake, contact your network administrator and quote the details above."

// The style sheet is wrapped in a style element so it can follow htmlheader directly while the
// head is still open. Each at-rule is written doubled so the pass leaves a single at sign. Any new
// at-rule, such as a font or import rule, has to be doubled the same way.
const char INTERFACE_CSS[] =
    "<style type=\"text/css\">\n"
    "*{box-sizing:border-box}\n"
    "body{margin:0;background:#f3f5f8;color:#1f2933;"
    "font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}\n"
    "table{border-collapse:collapse;font:inherit;color:inherit}\n"
    "a{color:#0f766e}\n"
    "h1{margin:0 0 12px;font-size:22px;line-height:1.3;overflow-wrap:anywhere}\n"
    "table.header{width:100%;background:#12312e;color:#fff}\n"
    "table.header td{padding:10px 20px;vertical-align:middle}\n"
    ".header .brand{font-size:18px;font-weight:600;letter-spacing:.02em;white-space:nowrap}\n"
    ".header .brand svg{vertical-align:middle;margin-right:10px}\n"
    ".header .edition{text-align:right;font-size:12px;line-height:1.4;opacity:.75}\n"
    "table.outer>tbody>tr>td{padding:0 16px 32px}\n"
    "table.centerdialog{width:100%;max-width:640px;margin:0 auto;background:#fff;border-radius:10px;"
    "border-top:4px solid #c2410c;box-shadow:0 1px 3px rgba(0,0,0,.08),0 8px 24px rgba(0,0,0,.06);"
    "text-align:left}\n"
    "table.centerdialog>tbody>tr>td{padding:28px clamp(16px,5vw,32px)}\n"
    ".centerdialog font{font-size:inherit}\n"
    ".message{margin:0 0 16px;font-size:17px;overflow-wrap:anywhere}\n"
    ".virusname{color:#c81e1e;font-weight:700}\n"
    "table.details{width:100%;margin:0 0 16px;font-size:13px;background:#f7f8fa;border-radius:6px}\n"
    ".details th,.details td{padding:6px 12px;text-align:left;vertical-align:top}\n"
    ".details th{width:8em;color:#52606d;font-weight:600;white-space:nowrap}\n"
    ".details td{overflow-wrap:anywhere;word-break:break-word;"
    "font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}\n"
    ".details tr:has(td:empty){display:none}\n"
    "@@media (max-width:480px){.details th,.details td{display:block;width:auto}"
    ".details th{padding-bottom:0}.details td{padding-top:2px}}\n"
    ".advice{margin:0;color:#52606d}\n"
    ".note{margin:16px 0 0;font-size:12px;color:#7b8794}\n"
    "label{display:block;margin:0 0 12px;font-weight:600}\n"
    "input[type=text],input[type=password]{display:block;width:100%;margin-top:4px;padding:8px 10px;"
    "border:1px solid #cbd2d9;border-radius:6px;font:inherit}\n"
    "button,input[type=submit]{padding:9px 16px;border:0;border-radius:6px;background:#0f766e;color:#fff;"
    "font:inherit;font-weight:600;cursor:pointer;max-width:100%;overflow-wrap:anywhere}\n"
    "button:hover,input[type=submit]:hover{background:#115e59}\n"
    "progress{width:100%;height:10px;margin:0 0 16px}\n"
    "table.list{width:100%;background:#fff;font-size:13px}\n"
    ".list td,.list th{padding:4px 8px;border-bottom:1px solid #e4e7eb;text-align:left}\n"
    // Words wrap between words only ("Requests" never becomes "Requ-ests" on a phone); a table
    // wider than the screen scrolls inside its wrapper, never the page.
    ".list td,.list th{overflow-wrap:normal;word-break:normal}\n.listhead td{white-space:nowrap}\n"
    ".tablewrap,.pagebody{max-width:100%;overflow-x:auto}\ntable.frame{table-layout:fixed}\n"
    // On a phone the statistics groups share one width instead of each its own.
    "@@media (max-width:600px){.tablewrap{padding:0 8px}table.smalldialog{width:100%}}\n"
    ".bigdialog>tbody>tr>td{overflow-wrap:break-word}\n"
    // Short fields (dates, sizes) sit in a line with their neighbours.
    ".bigdialog input[size=\"2\"],.bigdialog input[size=\"4\"],.bigdialog input[size=\"10\"]"
    "{display:inline-block;width:auto;max-width:100%}\n"
    ".dialoghead,.dialoghead td,.ftphead td{background:#e6f0ef;font-weight:600}\n"
    "table.smalldialog{margin:16px auto;min-width:50%;max-width:960px;background:#fff;font-size:13px;"
    "border-radius:8px;overflow:hidden;box-shadow:0 1px 3px rgba(0,0,0,.12)}\n"
    ".smalldialog td{padding:6px 12px;text-align:left;vertical-align:top}\n"
    ".listhead td,td.listhead{background:#12312e;color:#fff;font-weight:600}\n"
    ".listodd td{background:#f7f8fa}\n"
    // The menu: its groups side by side; on a phone folded behind its heading, which the hidden
    // check box before it opens (no script needed).
    "nav.menu{max-width:960px;margin:16px auto 0;padding:8px 16px 12px;background:#fff;border-radius:8px;"
    "box-shadow:0 1px 3px rgba(0,0,0,.12);text-align:left}\n"
    ".menutoggle{position:absolute;opacity:0;width:1px;height:1px;margin:0}\n"
    ".topmenu{display:block;margin:0;padding:4px 0;font-weight:600;color:#52606d}\n"
    ".menugroups,.pagelinks{display:grid;grid-template-columns:repeat(auto-fit,minmax(160px,1fr));gap:4px 16px}\n"
    ".menugroup h2{margin:8px 0 2px;font-size:12px;font-weight:600;letter-spacing:.06em;"
    "text-transform:uppercase;color:#7b8794}\n"
    ".menugroup ul{list-style:none;margin:0;padding:0}\n.menugroup a{display:inline-block;padding:3px 0}\n"
    ".menugroup a[aria-current=page]{font-weight:700;color:#12312e;text-decoration:none;"
    "border-bottom:2px solid #c2410c}\n"
    ".menutoggle:focus-visible+.topmenu{outline:2px solid #c2410c;outline-offset:2px}\n"
    "@@media (max-width:600px){.topmenu{padding:10px 0;cursor:pointer}"
    ".topmenu::after{content:\"\\25BE\";float:right}"
    ".menutoggle:checked+.topmenu::after{content:\"\\25B4\"}"
    "nav.menu .menugroups{display:none;grid-template-columns:1fr 1fr}"
    ".menutoggle:checked~.menugroups{display:grid}.menugroup a{padding:8px 0}}\n"
    // The dashboard: its figures as tiles, then the charts and the links to every page.
    ".dashboard{max-width:960px;margin:16px auto;text-align:left}\n.dashboard h1{margin:0 0 12px}\n"
    ".tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(200px,1fr));gap:12px}\n"
    ".tile{padding:12px 16px;background:#fff;border-radius:8px;box-shadow:0 1px 3px rgba(0,0,0,.12)}\n"
    ".tilelabel{font-size:13px;color:#52606d}\n.tilevalue{font-size:24px;font-weight:700;line-height:1.3}\n"
    ".tilenote{font-size:12px;color:#52606d}\n"
    ".pagelinks{margin-top:16px}\n.pagelinks li{padding:2px 0}\n"
    ".linknote{display:block;font-size:12px;color:#52606d}\n"
    ".pagelinks{padding:8px 16px 12px;background:#fff;border-radius:8px;box-shadow:0 1px 3px rgba(0,0,0,.12)}\n"
    "@@media (max-width:600px){nav.menu{margin:8px 8px 0}.dashboard{padding:0 8px}"
    ".tiles{grid-template-columns:1fr 1fr;gap:8px}.tile{padding:10px 12px}"
    ".tilevalue{font-size:20px}.pagelinks{grid-template-columns:1fr}}\n"
    "table.bigdialog{margin:24px auto;width:100%;max-width:640px;background:#fff;border-radius:10px;"
    "box-shadow:0 1px 3px rgba(0,0,0,.08),0 8px 24px rgba(0,0,0,.06)}\n"
    ".bigdialog td{padding:10px 16px}\n"
    ".tooltip{position:absolute;z-index:10;max-width:320px;padding:6px 10px;border-radius:6px;"
    "background:#1f2933;color:#fff;font-size:12px;display:none}\n"
    // The section editor: a form row per field, an entry per table.
    "table.entrydialog,table.entryeditdialog{margin:16px auto;width:100%;max-width:960px;background:#fff;"
    "border-radius:8px;font-size:13px;box-shadow:0 1px 3px rgba(0,0,0,.12)}\n"
    ".entrydialog td,.entryeditdialog td{padding:6px 12px;text-align:left;vertical-align:top;"
    "overflow-wrap:anywhere}\n"
    ".entryfieldodd td{background:#f7f8fa}\n"
    ".subsectionheader td{background:#12312e;color:#fff;font-weight:600}\n.subsectionheader a{color:#fff}\n"
    ".sectiondesc{color:#52606d}\n"
    "textarea,select{max-width:100%;font:inherit}\ntextarea{width:100%}\n"
    ".entrydialog input[type=text][size=\"20\"],.entryeditdialog input[type=text][size=\"20\"]"
    "{display:inline-block;width:auto;max-width:100%}\n"
    ".entrylinks a{display:inline-block;min-width:44px;padding:8px 6px}\n"
    // An entry's actions are buttons of a form (the token stays in the body) drawn as links.
    ".entryactions{display:flex;flex-wrap:wrap;gap:2px 4px;margin:0}\n"
    "button.link{min-width:44px;padding:8px 6px;background:none;color:#0f766e;font-weight:400;"
    "text-decoration:underline}\nbutton.link:hover{background:#e6f0ef}\n"
    ".sectionkey{margin-left:8px;font-size:12px;font-weight:400;opacity:.7}\n"
    "dialog.confirm{max-width:min(420px,90vw);border:0;border-radius:10px;padding:20px;"
    "box-shadow:0 8px 24px rgba(0,0,0,.2)}\ndialog.confirm::backdrop{background:rgba(0,0,0,.35)}\n"
    "dialog.confirm p{margin:0 0 16px;overflow-wrap:anywhere}\n"
    "button.secondary{background:#e4e7eb;color:#1f2933}\nbutton.secondary:hover{background:#cbd2d9}\n"
    ".errors{margin:0;padding-left:20px}\ntable.unsaved td{background:#fff7ed}\n.restart{color:#9a3412;font-size:90%}\n"
    "a:focus-visible,input:focus-visible,select:focus-visible,textarea:focus-visible"
    "{outline:2px solid #c2410c;outline-offset:2px}\n"
    // The charts of the last hour: the figures beside the lines, above them on a phone.
    "table.charts{margin:16px auto;width:100%;max-width:960px;background:#fff;border-radius:8px;font-size:13px;"
    "box-shadow:0 1px 3px rgba(0,0,0,.12)}\n"
    ".charts td{padding:8px 12px;vertical-align:middle}\n.charts td.chartlabel{width:30%}\n"
    ".charts svg{display:block;width:100%;height:60px}\n.chartnow{font-size:16px}\n"
    ".chartpeak,.chartaxis{color:#52606d;font-size:12px}\n"
    ".chartaxis{display:flex;justify-content:space-between}\n"
    ".chartin{color:#0f766e;font-weight:600}\n.chartout{color:#c2410c;font-weight:600}\n"
    "@@media (max-width:600px){.charts td{display:block;width:auto!important}}\n"
    // On a phone the label sits above its value.
    "@@media (max-width:600px){.entrydialog td,.entryeditdialog td{display:block;width:auto!important}}\n"
    "</style>\n";

// The four empty functions let handlers already written into pages still find something to call.
// The real work is one set of listeners on the document, which serve every element with data-tip,
// including ones added later. The tip box is made once, on first use. textContent inserts the tip
// as plain text, not markup. The tip is placed 6 pixels below the element in page coordinates: the
// viewport rectangle plus the scroll offsets. Focus events give keyboard users the same tip. Where
// closest is missing, nothing matches and no tip appears.
const char TOOLTIP[] =
    "<script type=\"text/javascript\">\n"
    // The interface's pages call it on every mouse move; the listeners below do the work.
    "function overhere() {}\n"
    // The editor's cells name these too; their text is also in data-tip, which the listeners show.
    "function EnterContent(title, text) {}\nfunction Activate() {}\nfunction deActivate() {}\n"
    "(function () {\n"
    "  var tip = null;\n"
    "  function target(e) { return e.target.closest ? e.target.closest('[data-tip]') : null; }\n"
    "  function show(e) {\n"
    "    var t = target(e);\n"
    "    if (!t) return;\n"
    "    if (!tip) {\n"
    "      tip = document.createElement('div');\n"
    "      tip.className = 'tooltip';\n"
    "      document.body.appendChild(tip);\n"
    "    }\n"
    "    tip.textContent = t.getAttribute('data-tip');\n"
    "    var r = t.getBoundingClientRect();\n"
    "    tip.style.left = (window.scrollX + r.left) + 'px';\n"
    "    tip.style.top = (window.scrollY + r.bottom + 6) + 'px';\n"
    "    tip.style.display = 'block';\n"
    "  }\n"
    "  function hide(e) { if (tip && target(e)) tip.style.display = 'none'; }\n"
    "  document.addEventListener('mouseover', show);\n"
    "  document.addEventListener('mouseout', hide);\n"
    "  document.addEventListener('focusin', show);\n"
    "  document.addEventListener('focusout', hide);\n"
    "})();\n"
    "</script>\n";

// ---- the pages ----------------------------------------------------------------------------------

const char UNKNOWN[] = SIMPLE_PAGE("Error", "Error",
                                   "The proxy could not complete this request. Try again in a moment; "
                                   "if it keeps happening, contact your network administrator.");

// Its message and advice name no variable, so only the details rows carry anything taken from the
// request.
const char BADREQUEST[] =
    SIMPLE_PAGE("Bad Request", "Bad Request",
                "The proxy could not understand the request your browser sent. Check the "
                "address and try again.");

// The 8192-byte figure is plain text in the advice, not read from any setting. The page therefore
// states that figure whatever limit the request reader applies.
const char LONGURL[] =
    SIMPLE_PAGE("Address too long", "Address too long",
                "The address your browser sent is longer than the proxy carries (8192 bytes). It is "
                "refused whole rather than shortened into another address. Check the link that led here.");

// Its advice blames the site rather than the network. It names no host, so the details table's
// address row is the only clue to which site answered.
const char BADRESPONSE[] =
    SIMPLE_PAGE("Bad Response", "Bad Response",
                "The site sent an answer the proxy could not read. Try again later; the "
                "problem is on the site's side.");

const char UNDECODABLE[] =
    SIMPLE_PAGE("Page not checked", "@URL@ could not be checked",
                "The site sent this page in a compressed form the proxy could not decode, so it "
                "could not be checked against your organisation's web access policy. Try again "
                "later; the problem is on the site's side.");

// @HTTP_HOST@ names only the host that was looked up. The port and path are left out, since a
// failed name lookup concerns the host alone.
const char NODNS[] = SIMPLE_PAGE("DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed",
                                 "Check the spelling of the address. If it is right, the site's name may no "
                                 "longer exist or its name servers may be down; try again later.");

// @HTTP_FILE@ is the same variable the credentials form sends as its path. The full address, host
// included, appears only in the details row.
const char NOFILE[] = SIMPLE_PAGE("File not found", "@HTTP_FILE@ not found",
                                  "Check the address. The file may have been moved or removed.");

// Its text speaks of an offline proxy with no stored copy, so it describes a cache miss while
// working without the network, not a missing page on the site.
const char NOCACHE[] = SIMPLE_PAGE("Cache file not found", "@URL@ not found",
                                   "The proxy is working offline and has no stored copy of this page. Try "
                                   "again when it is back online.");

// Both host and port are given, because a refused connection depends on the port as well; the same
// host may answer on another port.
const char NOCONNECT[] = SIMPLE_PAGE("Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed",
                                     "The site did not accept the connection: it may be down or overloaded. "
                                     "Try again in a few moments.");

// The reason is OpenSSL's text for the verify result ("certificate has expired", "hostname mismatch"...).
const char BADCERTIFICATE[] =
    SIMPLE_PAGE("Certificate refused", "The certificate of @HTTP_HOST@ was refused: @TLS_ERROR@",
                "The proxy could not verify that it was talking to the real site, so it did not fetch "
                "the page. The site's certificate may be out of date, issued for another name or by an "
                "authority the proxy does not trust, or someone may be impersonating the site. " ASK_ADMIN);

// This is the generic refusal: it names the address but no cause. A filter or reason, when set,
// shows only in the details rows.
const char BLOCKED[] =
    SIMPLE_PAGE("Page Blocked", "@URL@ is blocked",
                "This page is blocked by your organisation's web access policy. " ASK_ADMIN);

// @CATEGORY@ sits mid-sentence in the message, which, unlike the details rows, is always shown.
const char BLACKLISTED[] =
    SIMPLE_PAGE("Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category",
                "Sites of this category are blocked by your organisation's web access policy. " ASK_ADMIN);

// The virus name gets both the class, which the style sheet colours and bolds, and a color
// attribute that keeps it red where the style sheet does not apply. The line breaks put scanner,
// name and address each on its own line.
#define VIRUS_MESSAGE                                                                                        \
    "@AVSCANNER@ detected:<br><font class=\"virusname\" color=\"red\">@VIRUSNAME@</font><br>in<br>@URL@"
// It names no variable, so the same advice serves any scanner and any file.
#define VIRUS_ADVICE                                                                                         \
    "The transfer was stopped to protect your computer. Do not try to fetch the file another way; contact "  \
    "your network administrator if you need it."

// It is built from the two macros above so that the long message and advice stay readable. Apart
// from that, it has the same shape as every SIMPLE_PAGE.
const char VIRUS[] = SIMPLE_PAGE("Virus", VIRUS_MESSAGE, VIRUS_ADVICE);

// The three schemes listed are the same three that the credentials script's test lets through.
const char BADPROTOCOL[] =
    SIMPLE_PAGE("Protocol not implemented", "Protocol not implemented",
                "The proxy does not handle addresses of this kind. Use an http, https or "
                "ftp address.");

// This is a report rather than a refusal, yet it uses the same frame and details table as the
// error pages. @PASSCOUNT@ and @USERNAME@ are filled by the variable pass like any other variable.
const char PASSWORD[] = SIMPLE_PAGE("Password cache", "@PASSCOUNT@ records for @USERNAME@ flushed from the password cache",
                                    "The next request with this user name checks its password again.");

// It names no cause: whatever rule refused the request shows, if at all, only in the filter and
// reason rows.
const char NOACCESS[] = SIMPLE_PAGE("Access denied", "Access denied",
                                    "You are not allowed to use the proxy for this request. " ASK_ADMIN);

// The site's coordinates travel in hidden fields; the script reads them from the form and never
// has a value written into its text.
#define CREDENTIALS_FORM                                                                                     \
    "<p>Please Enter Your Valid Credentials for @HTTP_HOST@:@HTTP_PORT@</p>\n"                               \
    "<form class=\"credentials\" action=\"#\" onsubmit=\"return korvane_connect(this)\">\n"                  \
    "<input type=\"hidden\" name=\"proto\" value=\"@HTTP_PROTO@\">\n"                                        \
    "<input type=\"hidden\" name=\"host\" value=\"@HTTP_HOST@\">\n"                                          \
    "<input type=\"hidden\" name=\"port\" value=\"@HTTP_PORT@\">\n"                                          \
    "<input type=\"hidden\" name=\"path\" value=\"@HTTP_FILE@\">\n"                                          \
    "<label>Username<input type=\"text\" name=\"user\" autocomplete=\"username\"></label>\n"                 \
    "<label>Password<input type=\"password\" name=\"password\" autocomplete=\"current-password\"></label>\n" \
    "<button type=\"submit\">Connect to @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@</button>\n"                   \
    "</form>\n"                                                                                              \
    "<p class=\"note\">The Username and Password will not be Stored on the Korvane servers</p>\n"

#define CREDENTIALS_SCRIPT                                                                                   \
    "<script type=\"text/javascript\">\n"                                                                    \
    "function korvane_connect(f) {\n"                                                                        \
    "  var e = encodeURIComponent, proto = f.proto.value;\n"                                                 \
    "  if (!/^(ftp|https?)$/i.test(proto)) return false;\n"                                                  \
    "  window.location.href = proto + '://' + e(f.user.value) + ':' + e(f.password.value) + '@@' +\n"        \
    "    f.host.value + ':' + f.port.value + f.path.value;\n"                                                \
    "  return false;\n"                                                                                      \
    "}\n"                                                                                                    \
    "</script>\n"

// PAGE_TOP pastes this title into both the title element and the h1, so its four variables are
// expanded twice, and there is no details table. The form's onsubmit names the function defined by
// the script that follows the form. That works because the name is looked up only when the user
// submits, by which time the whole page has loaded.
const char BADAUTH[] =
    PAGE_TOP("Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@")
        MESSAGE("Site @HTTP_HOST@:@HTTP_PORT@ requires Authentication")
            CREDENTIALS_FORM CREDENTIALS_SCRIPT PAGE_END;

// @DOWNLOADLIMIT@ stands just before the word "bytes", so the sentence reads right only when it
// expands to a plain count.
const char DOWNLOADLIMIT[] = SIMPLE_PAGE(
    "Download transfer limit exceeded", "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes",
    "Further downloads are refused until the limit's period is over. " ASK_ADMIN);

// This is the upload counterpart of DOWNLOADLIMIT, built the same way around @UPLOADLIMIT@.
const char UPLOADLIMIT[] = SIMPLE_PAGE(
    "Upload transfer limit exceeded", "You have exceeded your upload limit of @UPLOADLIMIT@ bytes",
    "Further uploads are refused until the limit's period is over. " ASK_ADMIN);

// It names neither the limit nor how long to wait, only that the user should wait before trying
// again.
const char MAXREQUESTS[] =
    SIMPLE_PAGE("Request limit exceeded", "Request limit exceeded",
                "You have sent more requests than allowed. Wait a moment and try again.");

// Both the score and the threshold are shown, so the two can be compared on the page itself.
const char IMGFILTER[] =
    SIMPLE_PAGE("Possible pornographic image",
                "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@",
                "The image was withheld by your organisation's web access policy. " ASK_ADMIN);

// After one second the browser requests @URL@ again. This tag stands before PAGE_TOP, so once it
// follows htmlheader and the style sheet it is still inside the head, which PAGE_TOP's "</head>"
// closes.
#define DOWNLOAD_REFRESH "<meta http-equiv=\"refresh\" content=\"1;URL=@URL@\">\n"
// It uses the same @TRANSFERRED@ and @SIZE@ as the message, and both are filled in the one pass
// over the page, so the bar and the figures show the same moment.
#define DOWNLOAD_PROGRESS "<progress value=\"@TRANSFERRED@\" max=\"@SIZE@\"></progress>\n"
// It explains the wait without giving any figure. The refresh in the head is what brings the page
// back each second until the download is handed over.
#define DOWNLOAD_ADVICE                                                                                      \
    "The proxy is fetching the file and checking it before it is handed over. This page refreshes itself; "  \
    "the download starts when the check is done."

// This is the only page with text before PAGE_TOP. It is the "downloading" page that
// bufferwait_get and maxdetached_get in general.h refer to.
const char DOWNLOADING[] = DOWNLOAD_REFRESH PAGE_TOP("Download in progress")
    MESSAGE("Transferred @TRANSFERRED@ of @SIZE@ bytes") DOWNLOAD_PROGRESS ADVICE(DOWNLOAD_ADVICE) PAGE_END;

// It sends every URL to the proxy named by @INTERFACE@ and @PORT@, ignoring the url and host
// arguments. The entries after the semicolon are tried in order, so when the proxy cannot be
// reached the browser connects directly.
const char PROXY_PAC[] = "function FindProxyForURL(url, host)\n"
                         "{\n"
                         "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
                         "}\n";

} // namespace

// Text bodies have length -1 (counted); binary ones give theirs (the literal's terminator excluded).
const PAGE PAGES[] = {
    {"htmlheader", HTMLHEADER, "text/plain", -1, 1},
    {"unknown", UNKNOWN, "text/html", -1, 1},
    {"badrequest", BADREQUEST, "text/html", -1, 1},
    {"longurl", LONGURL, "text/html", -1, 1},
    {"badresponse", BADRESPONSE, "text/html", -1, 1},
    {"undecodable", UNDECODABLE, "text/html", -1, 1},
    {"nodns", NODNS, "text/html", -1, 1},
    {"nofile", NOFILE, "text/html", -1, 1},
    {"nocache", NOCACHE, "text/html", -1, 1},
    {"noconnect", NOCONNECT, "text/html", -1, 1},
    {"badcertificate", BADCERTIFICATE, "text/html", -1, 1},
    {"blocked", BLOCKED, "text/html", -1, 1},
    {"blacklisted", BLACKLISTED, "text/html", -1, 1},
    {"virus", VIRUS, "text/html", -1, 1},
    {"badprotocol", BADPROTOCOL, "text/html", -1, 1},
    {"noaccess", NOACCESS, "text/html", -1, 1},
    {"password", PASSWORD, "text/html", -1, 1},
    {"badauth", BADAUTH, "text/html", -1, 1},
    {"downloadlimit", DOWNLOADLIMIT, "text/html", -1, 1},
    {"uploadlimit", UPLOADLIMIT, "text/html", -1, 1},
    {"maxrequests", MAXREQUESTS, "text/html", -1, 1},
    {"imgfilter", IMGFILTER, "text/html", -1, 1},
    {"downloading", DOWNLOADING, "text/html", -1, 1},
    {"proxy.pac", PROXY_PAC, "application/x-ns-proxy-autoconfig", -1, 1},
    {"interfacehead", INTERFACEHEAD, "text/plain", -1, 1},
    {"tinygif", TINYGIF, "image/gif", sizeof TINYGIF - 1, 0},
    {"logo1", LOGO1, "image/svg+xml", -1, 0},
    {"logo", LOGO, "image/svg+xml", -1, 0},
    {"checkeredgif", CHECKEREDGIF, "image/gif", sizeof CHECKEREDGIF - 1, 0},
    {"tinyswf", TINYSWF, "application/x-shockwave", sizeof TINYSWF - 1, 0},
    {"empty", "", "text/plain", 0, 0},
    {"uparrow", UPARROW, "image/gif", sizeof UPARROW - 1, 0},
    {"downarrow", DOWNARROW, "image/gif", sizeof DOWNARROW - 1, 0},
    {"interface.css", INTERFACE_CSS, "text/plain", -1, 0},
    {"tooltip", TOOLTIP, "text/plain", -1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
