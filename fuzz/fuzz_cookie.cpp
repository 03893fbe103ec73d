// Cookie and Set-Cookie values from clients and origins: parsed, judged in both directions by a
// fixed rule set (time windows of both kinds, domain and path patterns), and rebuilt. What Build
// writes must read back as the same cookie.
#include "config/regexp.h"
#include "filters/cookies.h"
#include "runtime/settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr std::time_t kNow = 1109635200; // a fixed clock: the same input, the same run

const CookieRules &rules() {
    static const CookieRules made = [] {
        daemonize = 1; // unreadable dates are logged: keep standard output quiet
        CookieRules r;
        r.enabled = true;
        r.deny_by_default = true;
        CookieEntry window;
        window.enabled = true;
        window.applyto = COOKIE_APPLY_INCOMING;
        window.timed = true;
        window.start.year = {true, 100};
        window.end.year = {true, 109};
        window.start.month = {true, 2};
        window.end.month = {true, 3};
        CookieEntry stretch = window;
        stretch.timemode = true;
        CookieEntry outgoing;
        outgoing.enabled = true;
        outgoing.applyto = COOKIE_APPLY_OUTGOING;
        r.allow = {window, stretch, outgoing};
        CookieEntry ads;
        ads.enabled = true;
        ads.domain_pattern = condition_compile("(^|\\.)ads\\.test$", "fuzz");
        ads.path_pattern = condition_compile("^/t", "fuzz");
        r.deny = {ads};
        return r;
    }();
    return made;
}

bool same(const CookieHeader &a, const CookieHeader &b) {
    return a.pairs == b.pairs && a.domain == b.domain && a.path == b.path && a.version == b.version &&
           a.expires_set == b.expires_set &&
           (!a.expires_set || cookie_date(a.expires) == cookie_date(b.expires));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    CookieHeader cookie(text, kNow);
    StringList none;
    CookieSubject subject{&none, &none, false};
    cookie_check(rules(), false, subject, cookie);
    cookie_check(rules(), true, subject, cookie);
    std::string built = cookie.Build();
    if (!cookie.pairs.empty() && !same(cookie, CookieHeader(built, kNow)))
        std::abort();
    return 0;
}
