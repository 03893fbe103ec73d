/*
 * Parses cookie header values into CookieHeader (name/value pairs plus domain, path, expiry and
 * version), writes them back, and decides against the section's allow and deny entries whether a
 * cookie may pass. Expiry dates are read strictly by date_read; a Max-Age is turned into a date
 * from `now` and, once read, outweighs any expires. CookieSection::update rebuilds CookieRules
 * from the entries and mirrors their switch in enabled_, so rules_if_enabled answers "off" with
 * one atomic load. The constructor hands hook_open and hook_line to the header serialiser and
 * show_hook to the response filters; hook_open's result is the argument hook_line later receives.
 * cookie_show_page renders the sent and received cookies of one request as an HTML table.
 */
#include "filters/cookies.h"

#include "config/profilematch.h"
#include "http/header.h"
#include "pipeline/answer.h"
#include "pipeline/respond.h"
#include "pipeline/urlcommand.h"
#include "filters/urlfilter.h"
#include "runtime/assert.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "session/record.h"

#include <charconv>
#include <climits>

namespace {

// The module name passed to fatal_assertion when the declaration is unusable.
constexpr const char *kModule = "src/cookies";

// Indexed like std::tm: tm_wday 0 is Sunday and tm_mon 0 is January; cookie_date prints only the
// first three letters of each name.
const char *const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// ---- reading dates -------------------------------------------------------------------------------

// A small cursor over a date text; every step fails rather than guess.
struct DateReader {
    // The text not yet read; each successful step removes what it consumed, and a failed literal
    // or name leaves it untouched.
    std::string_view rest;

    bool literal(char ch) {
        if (rest.empty() || rest.front() != ch)
            return false;
        rest.remove_prefix(1);
        return true;
    }
    void blanks() {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
    }
    // A name of the table, whole or by its first three letters, in any letter case; its index or -1.
    int name(const char *const *table, int count) {
        // Counts the leading ASCII letters (| 0x20 folds upper case into lower), then requires the
        // whole word to equal a name or its first three letters: "Mon" and "monday" give 1, "Mond"
        // gives -1.
        std::size_t n = 0;
        while (n < rest.size() && ((rest[n] | 0x20) >= 'a' && (rest[n] | 0x20) <= 'z'))
            n++;
        std::string_view word = rest.substr(0, n);
        for (int i = 0; i < count; i++) {
            std::string_view full = table[i];
            if (equals_nocase(word, full) || equals_nocase(word, full.substr(0, 3))) {
                rest.remove_prefix(n);
                return i;
            }
        }
        return -1;
    }
    // Decimal digits, at least `min` and at most `max` of them; -1 when there are not enough.
    int number(std::size_t min, std::size_t max, std::size_t *taken = nullptr) {
        // Stops at `max` digits, so number(1, 2) on "123" takes 12 and leaves "3"; with at most
        // four digits the value cannot overflow.
        std::size_t n = 0;
        int value = 0;
        while (n < rest.size() && n < max && rest[n] >= '0' && rest[n] <= '9')
            value = value * 10 + (rest[n++] - '0');
        if (n < min)
            return -1;
        rest.remove_prefix(n);
        if (taken)
            *taken = n;
        return value;
    }
};

// Reads "Wdy, DD-Mon-YYYY HH:MM:SS GMT", "Wdy, DD-Mon-YY HH:MM:SS GMT" or
// "Wdy, DD Mon YYYY HH:MM:SS GMT". The weekday's name is required but not trusted: the date decides.
bool date_read(std::string_view text, std::tm *out) {
    // Example: "Sun, 06-Nov-94 08:49:37 GMT" reads day 6, dashes, month 10, a two-digit year 94
    // that becomes 1994, then 08:49:37 and the zone.
    DateReader r{text};
    r.blanks();
    if (r.name(kWeekdays, 7) < 0 || !r.literal(','))
        return false;
    r.blanks();
    int day = r.number(1, 2);
    if (day < 1 || day > 31)
        return false;
    // The separator after the day fixes the one after the month and whether a two-digit year is
    // allowed.
    bool dashes = r.literal('-');
    if (!dashes && !r.literal(' '))
        return false;
    int month = r.name(kMonths, 12);
    if (month < 0 || !r.literal(dashes ? '-' : ' '))
        return false;
    std::size_t digits = 0;
    int year = r.number(2, 4, &digits);
    // Three-digit years are refused, and the space form takes only four digits.
    if (year < 0 || digits == 3 || (!dashes && digits != 4))
        return false;
    // Two-digit years pivot at 69: 68 becomes 2068, 69 becomes 1969.
    if (digits == 2)
        year += year < 69 ? 2000 : 1900;
    r.blanks();
    int hour = r.number(1, 2);
    if (hour < 0 || hour > 23 || !r.literal(':'))
        return false;
    // Minutes and seconds need exactly two digits; the hour takes one or two.
    int minute = r.number(2, 2);
    if (minute < 0 || minute > 59 || !r.literal(':'))
        return false;
    int second = r.number(2, 2);
    // 60 is let through; timegm then carries it into the next minute.
    if (second < 0 || second > 60)
        return false;
    r.blanks();
    // The zone must be GMT in any letter case, followed only by blanks.
    if (!equals_nocase(r.rest.substr(0, 3), "GMT"))
        return false;
    r.rest.remove_prefix(3);
    r.blanks();
    if (!r.rest.empty())
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm rolls a 31 February over into March; the result is then not the date that was written.
    std::time_t t = timegm(&tm);
    std::tm check{};
    // The stored tm is the one gmtime_r returns, so its weekday comes from the date, not the text.
    // Example: 31-Feb-2023 comes back as 3 March; mday 3 is not 31, so the date is refused.
    if (t == static_cast<std::time_t>(-1) || !gmtime_r(&t, &check) || check.tm_mday != day)
        return false;
    *out = check;
    return true;
}

// A Max-Age value: an optional "-" and digits only. Seconds, clamped far beyond any cookie's life.
bool max_age_read(std::string_view text, long long *seconds) {
    // A lone "-" or an empty text leaves no digits and is refused; a "+" sign or blanks are
    // refused too.
    std::string_view digits = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The cap is 400 × 366 × 86400 = 12,648,960,000 seconds, so a 30-digit value gives the same
    // result as any other huge one.
    if (error == std::errc::result_out_of_range || value > 400LL * 366 * 86400)
        value = 400LL * 366 * 86400; // the same answer for every larger number: far in the future
    *seconds = text.front() == '-' ? -value : value;
    return true;
}

// The text of a cookie with each value replaced by its length, for the debug lines.
std::string redacted(std::string_view text) {
    // Example: "sid=abc; path=/" is shown as "sid=[3 bytes]; path=[1 bytes]"; a piece without "="
    // such as "secure" is shown whole.
    std::string shown;
    while (!text.empty()) {
        std::size_t semi = text.find(';');
        std::string_view piece = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        while (!piece.empty() && piece.front() == ' ')
            piece.remove_prefix(1);
        std::size_t eq = piece.find('=');
        if (!shown.empty())
            shown += "; ";
        shown += piece.substr(0, eq);
        if (eq != std::string_view::npos)
            shown += "=[" + std::to_string(piece.size() - eq - 1) + " bytes]";
    }
    return shown;
}

void debug_line(const char *what, std::string_view text) {
    // Checked first so the redacted copy is built only when the debug line is written.
    if (putlog_enabled(LOG_DEBUG | LOG_COOKIE))
        putlog(LOG_DEBUG | LOG_COOKIE, "%s: %s", what, redacted(text).c_str());
}

} // namespace

// Always writes the dash form with a four-digit year, which date_read accepts back: 1994-11-06
// 08:49:37 gives "Sun, 06-Nov-1994 08:49:37 GMT". A weekday or month outside its table prints
// index 0 rather than reading past it.
std::string cookie_date(const std::tm &gmt) {
    char text[64];
    int wday = gmt.tm_wday >= 0 && gmt.tm_wday < 7 ? gmt.tm_wday : 0;
    int mon = gmt.tm_mon >= 0 && gmt.tm_mon < 12 ? gmt.tm_mon : 0;
    std::snprintf(text, sizeof text, "%.3s, %02d-%.3s-%04d %02d:%02d:%02d GMT", kWeekdays[wday], gmt.tm_mday,
                  kMonths[mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
    return text;
}

// ---- CookieHeader --------------------------------------------------------------------------------

CookieHeader::CookieHeader(std::string_view text, std::time_t now) {
    Parse(text, now);
}

// Resets every field first, so a reused object keeps nothing of its previous text. Pieces without
// "=" or with an empty value (e.g. "HttpOnly", "a=") are dropped; only leading blanks and tabs are
// trimmed.
void CookieHeader::Parse(std::string_view text, std::time_t now) {
    *this = CookieHeader();
    if (text.empty())
        return;
    debug_line("Parse", text);
    bool max_age = false;
    while (!text.empty()) {
        std::size_t semi = text.find(';');
        std::string_view piece = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
            piece.remove_prefix(1);
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq + 1 == piece.size())
            continue;
        std::string_view name = piece.substr(0, eq);
        std::string_view value = piece.substr(eq + 1);
        // Attribute names match in any case, also with a leading "$" as in "$Path"; max-age has no
        // "$" form.
        auto is = [&](std::string_view attribute) {
            return equals_nocase(name, attribute) ||
                   (name.size() == attribute.size() + 1 && name.front() == '$' &&
                    equals_nocase(name.substr(1), attribute));
        };
        if (is("version")) {
            int v = 0;
            // A version that is not a number leaves v at 0, which Build then omits.
            std::from_chars(value.data(), value.data() + value.size(), v);
            version = v;
        } else if (is("domain")) {
            domain = value;
        } else if (is("path")) {
            path = value;
        } else if (is("expires") || equals_nocase(name, "max-age")) {
            bool is_max_age = equals_nocase(name, "max-age");
            long long seconds = 0;
            std::tm when{};
            bool read = is_max_age ? max_age_read(value, &seconds) : date_read(value, &when);
            // An expiry that cannot be read is kept as an ordinary pair, so Build writes it back
            // among the pairs.
            if (!read) {
                putlog(LOG_WARNING | LOG_COOKIE, "%s: failed: cookie expiry time: %.*s", "Parse",
                       static_cast<int>(value.size()), value.data());
                pairs.emplace_back(name, value);
                continue;
            }
            if (is_max_age) {
                // Zero or a negative Max-Age becomes time 0, an expiry long past; the cap in
                // max_age_read keeps now + seconds bounded.
                std::time_t t = seconds <= 0 ? 0 : now + static_cast<std::time_t>(seconds);
                if (!gmtime_r(&t, &when))
                    continue;
                // From here on an expires is skipped; an expires read before is overwritten.
                // "expires=…; max-age=60" thus ends at now + 60.
                max_age = true;
            } else if (max_age) {
                continue;
            }
            expires = when;
            expires_set = true;
        } else {
            pairs.emplace_back(name, value);
        }
    }
}

// Empty whenever there are no pairs, even with a domain or path set; attributes come after the
// pairs, in lower case without "$", and the expiry always in cookie_date's form.
std::string CookieHeader::Build() const {
    if (pairs.empty())
        return {};
    std::string text;
    for (const auto &[name, value] : pairs) {
        if (!text.empty())
            text += "; ";
        text.append(name).append("=").append(value);
    }
    if (!domain.empty())
        text += "; domain=" + domain;
    if (!path.empty())
        text += "; path=" + path;
    if (expires_set)
        text += "; expires=" + cookie_date(expires);
    if (version != 0)
        text += "; version=" + std::to_string(version);
    debug_line("Build", text);
    return text;
}

// ---- the decision --------------------------------------------------------------------------------

CookieSubject cookie_subject(const CONNECTION_T *c) {
    // The subject points into `c`, so it must not outlive the connection.
    return {&c->ldap_profiles, &c->profiles, (c->bypass & BYPASS_COOKIE) != 0};
}

namespace {

// An entry with no time field active matches whatever the cookie's expiry.
bool in_window(const CookieEntry &e, const CookieHeader &cookie) {
    if (!e.timed)
        return true;
    // A session cookie has no date to test: the same answer every time, and never inside a window.
    if (!cookie.expires_set)
        return false;
    return e.timemode ? in_alltimerange(cookie.expires, e.start, e.end)
                      : in_absolutetimerange(cookie.expires, e.start, e.end);
}

bool cookie_matches(const CookieEntry &e, bool outgoing, const CookieSubject &s, const CookieHeader &cookie) {
    // A request cookie (outgoing) is matched on direction and profiles alone; window, domain and
    // path are tested only for received cookies.
    if (e.applyto != COOKIE_APPLY_BOTH && e.applyto != (outgoing ? COOKIE_APPLY_OUTGOING : COOKIE_APPLY_INCOMING))
        return false;
    if (!entry_applies(e, *s.ldap_profiles, *s.profiles))
        return false;
    if (outgoing)
        return true;
    if (!in_window(e, cookie))
        return false;
    if (e.domain_pattern) {
        // A leading dot is how old servers said "and every subdomain"; the domain is the same.
        std::string_view domain = cookie.domain;
        // Example: ".example.com" is tested as "example.com"; an empty domain is tested as it is.
        if (!domain.empty() && domain.front() == '.')
            domain.remove_prefix(1);
        if (!e.domain_pattern->matches(domain))
            return false;
    }
    // An entry without a path pattern matches any path.
    return !e.path_pattern || e.path_pattern->matches(cookie.path);
}

} // namespace

bool cookie_check(const CookieRules &rules, bool outgoing, const CookieSubject &subject,
                  const CookieHeader &cookie) {
    // The section off or a request that bypasses cookies lets every cookie pass without looking at
    // the lists.
    if (!rules.enabled || subject.bypass)
        return true;
    return twolist_decide(rules.allow, rules.deny, rules.deny_by_default, [&](const CookieEntry &e) {
               return cookie_matches(e, outgoing, subject, cookie);
           }).allowed;
}

// ---- the "cookies" page --------------------------------------------------------------------------

namespace {

// Both cells are HTML-escaped, since names and values come from the traffic.
std::string row(std::string_view name, std::string_view value) {
    return "<tr><td>" + string_to_html(name) + "</td><td>" + string_to_html(value) + "</td></tr>\n";
}

std::string heading(const char *text) {
    return std::string("<tr class=\"listhead\"><td colspan=\"2\">") + text + "</td></tr>\n";
}

} // namespace

// Without a request, the title has an empty host and file. Attributes of a sent Cookie header
// (such as "$Path") are parsed out of pairs and not listed; received cookies show Expires, Domain
// and Path before their pairs.
std::string cookie_show_page(const CONNECTION_T *c, std::time_t now) {
    const HEADER *r = c->request;
    std::string title = "Cookies for " + string_to_html(r && r->host ? r->host : "") +
                        string_to_html(r && r->file ? r->file : "");
    std::string rows;
    if (r)
        for (const HTTP_HEADER &line : r->headers) {
            if (!equals_nocase(line.name, "Cookie") && !equals_nocase(line.name, "Cookie2"))
                continue;
            rows += heading("Sent cookie");
            for (const auto &[name, value] : CookieHeader(line.value, now).pairs)
                rows += row(name, value);
        }
    if (const HEADER *response = c->response)
        for (const HTTP_HEADER &line : response->headers) {
            if (!equals_nocase(line.name, "Set-Cookie") && !equals_nocase(line.name, "Set-Cookie2"))
                continue;
            CookieHeader cookie(line.value, now);
            rows += heading("Received cookie");
            if (cookie.expires_set)
                rows += row("Expires", cookie_date(cookie.expires));
            if (!cookie.domain.empty())
                rows += row("Domain", cookie.domain);
            if (!cookie.path.empty())
                rows += row("Path", cookie.path);
            for (const auto &[name, value] : cookie.pairs)
                rows += row(name, value);
        }
    return filter_match_page(title, rows);
}

int interface_cookies_show(CONNECTION_T *c) {
    // The current time is given, so a Max-Age is shown as a date counted from now.
    answer_html(c, 200, cookie_show_page(c, std::time(nullptr)));
    return 1;
}

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout CookieSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "mode", FIELD_BOOL},
};

// cookie_build reads these by index: 4 to 9 are the time fields, 10 the domain, 11 the path, 12
// applyto and 13 timemode.
const FieldLayout CookieSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},          {1, "comment", FIELD_STRING},   {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST},  {4, "years", FIELD_INT_RANGE},  {5, "months", FIELD_STRING_RANGE},
    {6, "days", FIELD_INT_RANGE},        {7, "weekdays", FIELD_STRING_RANGE}, {8, "hours", FIELD_INT_RANGE},
    {9, "minutes", FIELD_INT_RANGE},     {10, "domain", FIELD_STRING},   {11, "path", FIELD_STRING},
    {12, "applyto", FIELD_STRING_SELECT_ONE}, {13, "timemode", FIELD_BOOL},
};

std::span<const FieldLayout> CookieSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> CookieSection::entry_layout() {
    return ENTRY;
}

CookieSection *cookie_section = nullptr;

namespace {

// The time fields are indexes 4 through 9 of ENTRY.
constexpr int kFirstTimeField = 4;
constexpr int kTimeFields = 6;

// The serialiser and the fetch sit below the filters: they reach the section through these.
std::shared_ptr<const void> hook_open(CONNECTION_T *c) {
    // Null when the section does not exist yet, the request bypasses cookies, or the section is
    // off; otherwise the rules, typed away as void for the serialiser.
    if (!cookie_section || (c->bypass & BYPASS_COOKIE))
        return nullptr;
    return cookie_section->rules_if_enabled();
}

int hook_line(const void *arg, CONNECTION_T *c, const HTTP_HEADER &line, bool response) {
    // `arg` must be the pointer hook_open returned for this connection.
    const auto *rules = static_cast<const CookieRules *>(arg);
    // A response's Set-Cookie is checked as incoming (outgoing false); 1 lets the line through, 0
    // rejects it.
    return cookie_check(*rules, !response, cookie_subject(c), CookieHeader(line.value)) ? 1 : 0;
}

int show_hook(CONNECTION_T *c) {
    return interface_cookies_show(c);
}

} // namespace

CookieSection::CookieSection()
    : Section("cookies-filtering", LOCK_RW), rules_(std::make_shared<const CookieRules>()) {
    layout_require(GLOBALS, ENTRY);
    layout_require_entries(1, ENTRY);
    // An inactive pair must mean "not constrained", so the schema must let each be switched off.
    for (const Subsection &sub : subsections)
        for (int i = kFirstTimeField; i < kFirstTimeField + kTimeFields; i++)
            if (!sub.templ[static_cast<std::size_t>(i)].optional) {
                putlog(LOG_ERROR, "section.xml, section %s: field %d of the entries must be optional",
                       name.c_str(), i);
                fatal_assertion(kModule, __LINE__, "CookieSection");
            }
    header_cookie_filter_set({hook_open, hook_line});
    response_filters_set({.cookies_show = show_hook});
}

namespace {

// The field's active flag goes to both ends; the offset shifts both bounds, e.g. the year 2024
// with offset 1900 is stored as 124.
void pair_build(const Field &field, std::pair<bool, int> *start, std::pair<bool, int> *end, int offset = 0) {
    *start = {field.active, field.value - offset};
    *end = {field.active, field.value2 - offset};
}

CookieEntry cookie_build(const Item &item, const std::string &context) {
    const FieldVector &f = item.fields;
    CookieEntry e{};
    entry_head_read(e, f);
    // Years are shifted into std::tm's tm_year units, the units of cookie.expires.
    pair_build(f[4], &e.start.year, &e.end.year, 1900);
    pair_build(f[5], &e.start.month, &e.end.month);
    pair_build(f[6], &e.start.mday, &e.end.mday);
    pair_build(f[7], &e.start.wday, &e.end.wday);
    pair_build(f[8], &e.start.hour, &e.end.hour);
    pair_build(f[9], &e.start.min, &e.end.min);
    // The entry is timed when any of the six time fields is active; in_window skips the test
    // otherwise.
    for (int i = kFirstTimeField; i < kFirstTimeField + kTimeFields; i++)
        e.timed |= f[static_cast<std::size_t>(i)].active;
    e.domain = f[10].text;
    e.path = f[11].text;
    e.domain_pattern = condition_compile(e.domain, context + ", field domain");
    e.path_pattern = condition_compile(e.path, context + ", field path");
    // The selected index of applyto, compared with the COOKIE_APPLY_* values in cookie_matches.
    e.applyto = f[12].value;
    e.timemode = f[13].value != 0;
    return e;
}

} // namespace

void CookieSection::update() {
    auto rules = twolist_rules_build<CookieEntry>(*this, cookie_build);
    // enabled_ mirrors the new rules' switch so rules_if_enabled can answer "off" without touching
    // rules_.
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
}

std::shared_ptr<const CookieRules> CookieSection::rules_get() {
    return atomic_read(&rules_);
}

std::shared_ptr<const CookieRules> CookieSection::rules_if_enabled() {
    if (!enabled_.load(std::memory_order_relaxed))
        return nullptr;
    return rules_get();
}

// No rules (section off) means the cookie passes; the subject's bypass is tested inside
// cookie_check.
bool CookieSection::check(bool outgoing, const CONNECTION_T *c, const CookieHeader &cookie) {
    std::shared_ptr<const CookieRules> rules = rules_if_enabled();
    return !rules || cookie_check(*rules, outgoing, cookie_subject(c), cookie);
}
