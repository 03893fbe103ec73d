"""What the filtering benchmark feeds the filters: the keyword entries and rewrite rules Korvane is
given, the snippets that make the benchmark page worth filtering, and the private copies of
Privoxy's and e2guardian's Debian configurations. bench/bench.py starts the servers and measures.

The keyword entries are what a school or a company would enter: mostly words and short phrases,
some alternations, some whole words only. Every entry scores 1 and the threshold is far above what
the page can reach, so every page is scored and delivered, never blocked. About a third of the
rewrite rules match the page (advertising scripts, web bugs, event attributes, new windows, a
CDN address, a word), the others only cost their search.
"""
import re
import shutil
from pathlib import Path
from xml.sax.saxutils import escape

# (comment, patterns): one keyword entry per pattern, the comment naming its group
KEYWORD_GROUPS = [
    ("Gambling", [
        "casino", "online poker", "free bets", r"sports ?betting", "roulette", "blackjack", "slot machines?",
        "jackpot", r"\bbingo\b", "bookmakers?", "(bet365|betfair|paddy ?power)", "spread betting",
        "no deposit bonus", r"\bwager(s|ing)?\b", "lottery tickets?",
    ]),
    ("Adult", [
        r"\bxxx\b", r"\bporn(o|ography)?\b", "hardcore", "escort services?",
        "(nude|naked) (girls|pics|photos)", "adult (chat|dating)", "webcam girls", "erotic", r"\bsex\b",
        r"strip ?clubs?", "playboy", r"\bmilf\b", "onlyfans", "(hentai|fetish)", r"\bnsfw\b",
    ]),
    ("Drugs", [
        "(viagra|cialis)", "cannabis", "marijuana", r"\bweed\b", "cocaine", "heroin",
        r"ecstasy (pills|tablets)", "buy (xanax|valium|oxycodone)", "magic mushrooms", "legal highs",
    ]),
    ("Weapons and violence", [
        "buy (guns|ammo|ammunition)", r"assault rifles?", "how to make a bomb", r"\bgore\b", "beheading",
        "suicide methods", "hunting knives", "gun shop",
    ]),
    ("Hacking and piracy", [
        "keygen", r"\bcrack(ed)? (version|software)\b", "warez", r"serial numbers?", r"\btorrents?\b",
        "pirate ?bay", "free movie downloads?", "password cracker", r"ddos (tool|attack)s?",
        "(sql injection|xss) tutorial", r"hack (facebook|instagram) accounts?", "nulled scripts",
    ]),
    ("Getting round the filter", [
        "web proxy", r"anonymi[sz]er", "unblock (sites|websites|youtube)", "bypass (the )?(filter|firewall)",
        r"\bvpn\b", r"\btor browser\b", "hide my ip", "proxy list",
    ]),
    ("Time at work", [
        "facebook", "instagram", "tiktok", "snapchat", r"twitch\.tv", r"online games?", "miniclip",
        "(fortnite|roblox)", r"youtube\.com/watch", "netflix",
    ]),
    ("Leaving the company", [
        "job (search|offers)", r"(monster|indeed)\.com", "(resume|cv) writing", "salary survey", "glassdoor",
        r"head ?hunters?", "we are hiring",
    ]),
    ("Hate and harm", [
        "hate speech", "white power", "extremists?", "(kill|murder) yourself", "racist jokes", "self[- ]harm",
        "pro[- ]ana", "school shooting",
    ]),
    ("Scams", [
        "(win|won) an? (iphone|ipad)", "you are the [0-9,]+th visitor", "nigerian prince", "make money fast",
        "work from home", "get rich quick", r"crypto(currency)? giveaway",
    ]),
]
KEYWORDS = [(comment, pattern) for comment, patterns in KEYWORD_GROUPS for pattern in patterns]
assert len(KEYWORDS) == 100, len(KEYWORDS)

# (comment, pattern, replacement)
REWRITE_RULES = [
    ("Advertising scripts", r'<script[^>]*src="http://ads\.[^"]*"[^>]*></script>', ""),
    ("Ad frames", r'<iframe[^>]*src="http://(ads|adserver|doubleclick)\.[^"]*"[^>]*></iframe>', ""),
    ("Web bugs", r'<img[^>]*\swidth="1"\s+height="1"[^>]*>', ""),
    ("Analytics", r'<script[^>]*google-analytics\.com[^>]*></script>', ""),
    ("Facebook pixel", r'https?://www\.facebook\.com/tr\?[^"]*', ""),
    ("No onload handlers", r'\sonload="[^"]*"', ""),
    ("No onclick handlers", r'\sonclick="[^"]*"', ""),
    ("No onmouseover handlers", r'\sonmouseover="[^"]*"', ""),
    ("Links open in the same window", r'target="_blank"', 'target="_self"'),
    ("No pop-ups", r'window\.open\s*\(', "void("),
    ("No refresh", r'<meta\s+http-equiv="refresh"[^>]*>', ""),
    ("No Flash", r'<embed[^>]*\.swf[^>]*>', ""),
    ("No marquee", r'</?marquee[^>]*>', ""),
    ("No blink", r'</?blink>', ""),
    ("No autoplay", r'\sautoplay(="[^"]*")?', ""),
    ("No prefetching", r'<link[^>]*rel="(prefetch|dns-prefetch)"[^>]*>', ""),
    ("Affiliate links", r'href="http://affiliate\.[^"]*"', 'href="#"'),
    ("CDN over HTTPS", r'http://cdn\.example\.com/', "https://cdn.example.com/"),
    ("Language", r"\bdamn\b", "d**n"),
    ("Competitor", r"\bAcme\sProxy\b", "another proxy"),  # rewrite patterns are extended: blanks are written \s
]
assert len(REWRITE_RULES) == 20, len(REWRITE_RULES)

# Placed between the page's articles in turn, as a news site places advertising, share buttons and
# comments. Some of the keywords stand in them, and what several rewrite rules (and Privoxy's
# default filters: web bugs, banners of a standard size) look for.
PAGE_SNIPPETS = [
    '<aside class="ad"><script src="http://ads.example.net/show.js?slot=top" async></script>'
    '<a href="http://casino.example.com/welcome" target="_blank" onclick="count(\'casino\')">'
    '<img src="http://ads.example.net/banner.gif" width="468" height="60" '
    'alt="Online poker and casino: free bets for new players"></a></aside>\n',
    '<p class="share">Share on <a href="https://www.facebook.com/sharer.php" target="_blank">Facebook</a> '
    'or by <a href="mailto:?subject=Network%20notes">mail</a>'
    '<img src="http://track.example.org/pixel.gif?id=7" width="1" height="1" alt=""></p>\n',
    '<div class="comment"><p><b>kim_84</b>: Damn, the VPN at work blocks torrent sites again, and our '
    'proxy keeps every page for a day.</p></div>\n',
    '<aside class="sponsored"><a href="http://shop.example.com/?ref=42" target="_blank">'
    '<img src="http://cdn.example.com/img/offer.png" onload="seen(this)" alt="Cheap cialis, no prescription">'
    '</a> Work from home and make money fast!</aside>\n',
]


def _entry(tag, fields):
    inner = "".join(f"<{name}>{escape(value)}</{name}>" for name, value in fields)
    return f"    <{tag}>{inner}</{tag}>\n"


def korvane_sections():
    """The keyword and rewrite sections of config.xml, on, with the entries above."""
    keywords = "".join(_entry("keyword", [
        ("enabled", "true"), ("comment", comment), ("ldapprofiles", ""), ("profiles", ""),
        ("mime", "^text/html"), ("keyword", pattern), ("score", "1")]) for comment, pattern in KEYWORDS)
    rules = "".join(_entry("rule", [
        ("enabled", "true"), ("comment", comment), ("profiles", ""), ("mime", "^text/html"),
        ("pattern", pattern), ("replacement", replacement), ("applyto", "body")])
        for comment, pattern, replacement in REWRITE_RULES)
    return {
        "keywords-filtering": ("  <keywords-filtering>\n    <enabled>true</enabled>\n"
                               "    <threshold>1000000</threshold>\n    <template></template>\n"
                               f"{keywords}  </keywords-filtering>\n"),
        "rewrite": f"  <rewrite>\n    <enabled>true</enabled>\n{rules}  </rewrite>\n",
    }


# The rules scenario: what a company's proxy carries besides its content filters. Redirects of
# retired intranet and partner sites (none of which the benchmark asks for) and cookie rules that
# keep trackers' cookies out (none of which the origin sets): every request and every Set-Cookie
# line walks all of them.
REDIRECT_RULES = [(f"Retired site {n}", rf"^https?://(www\.)?old-site-{n}\.example\.com(/.*)?$",
                   f"http://portal.example.com/site-{n}$2") for n in range(50)]
TRACKER_DOMAINS = ["doubleclick.net", "google-analytics.com", "facebook.com", "scorecardresearch.com",
                   "quantserve.com", "adnxs.com", "criteo.com", "taboola.com", "outbrain.com", "hotjar.com",
                   "mixpanel.com", "segment.io", "newrelic.com", "optimizely.com", "amplitude.com",
                   "bing.com", "yandex.ru", "addthis.com", "sharethis.com", "tiktok.com"]
COOKIE_TIME_FIELDS = ["years", "months", "days", "weekdays", "hours", "minutes"]


def rules_sections():
    """The redirect and cookie sections of config.xml, on, with the rules above."""
    redirects = "".join(_entry("rule", [
        ("enabled", "true"), ("comment", comment), ("ldapprofiles", ""), ("profiles", ""), ("pattern", pattern),
        ("replacement", replacement), ("port", "-1"), ("redirect", "true"), ("urlcoding", ""), ("applyto", "both")])
        for comment, pattern, replacement in REDIRECT_RULES)
    cookies = "".join(
        "    <deny><enabled>true</enabled><comment>Trackers: " + escape(domain) + "</comment>"
        "<ldapprofiles></ldapprofiles><profiles></profiles>" +
        "".join(f'<{f} active="false"></{f}>' for f in COOKIE_TIME_FIELDS) +
        "<domain>" + escape(r"(^|\.)" + re.escape(domain) + "$") + "</domain><path></path>"
        "<applyto>incoming</applyto><timemode>false</timemode></deny>\n" for domain in TRACKER_DOMAINS)
    return {
        "redirect": f"  <redirect>\n    <enabled>true</enabled>\n{redirects}  </redirect>\n",
        "cookies-filtering": ("  <cookies-filtering>\n    <enabled>true</enabled>\n    <mode>false</mode>\n"
                              f"{cookies}  </cookies-filtering>\n"),
    }


def rules_edits(config):
    """The (shipped text, replacement) pairs of the rules scenario's Korvane."""
    return section_edits(config, rules_sections())


def korvane_edits(config):
    """(shipped text, replacement) pairs that turn the shipped `config` into the filtering one."""
    return section_edits(config, korvane_sections())


def section_edits(config, sections):
    """(shipped text, replacement) pairs that put `sections` into the shipped `config`: a section
    the shipped file already has is replaced whole, a missing one is added at the end."""
    edits, added = [], ""
    for name, text in sections.items():
        m = re.search(rf"(?ms)^  <{name}>\n.*?^  </{name}>\n", config)
        if m:
            edits.append((m.group(0), text))
        else:
            added += text
    if added:
        edits.append(("</korvane>", added + "</korvane>"))
    return edits


def _set_option(text, pattern, line):
    """Replaces the first line that `pattern` matches from its start by `line`; with `line` None
    the line is dropped. Raises ValueError when no line matches, so that a changed
    Debian file shows at once rather than as a server quietly configured otherwise."""
    new, n = re.subn(rf"(?m)^{pattern}[ \t]*\n", "" if line is None else line + "\n", text, count=1)
    if not n:
        raise ValueError(f"no line matches {pattern!r}")
    return new


def privoxy_files(d, port, etc=Path("/etc/privoxy")):
    """Debian's Privoxy configuration with its default actions and filters, copied into `d`: the
    same settings but for the configuration and log directories, one loopback listener on `port`
    and no log file. Returns the path of the main configuration file."""
    for name in ("default.action", "match-all.action", "user.action", "default.filter", "user.filter"):
        shutil.copy(etc / name, d / name)
    shutil.copytree(etc / "templates", d / "templates")
    config = (etc / "config").read_text()
    config = _set_option(config, r"confdir\s.*", f"confdir {d}")
    config = _set_option(config, r"logdir\s.*", f"logdir {d}")
    config = _set_option(config, r"logfile\s.*", None)
    # Debian listens on IPv4 and IPv6 loopback: one listener on `port` instead.
    config = _set_option(config, r"listen-address\s.*", f"listen-address 127.0.0.1:{port}")
    config = re.sub(rf"(?m)^listen-address\s(?!127\.0\.0\.1:{port}$).*\n", "", config)
    (d / "config").write_text(config)
    return d / "config"


def e2guardian_files(d, port, etc=Path("/etc/e2guardian")):
    """Debian's e2guardian configuration, its default filter group and every list they name,
    copied into `d`/etc with each path pointing at the copy: one listener on loopback `port`, no
    transparent HTTPS listener, in the foreground, no access log, and the pid file and temporary
    files in `d`/var (it drops to its own user, which must write there). Its upstream stays
    unset: it fetches directly. Returns the path of the main configuration file."""
    copy = d / "etc"
    shutil.copytree(etc, copy)
    for path in copy.rglob("*"):
        if path.is_file() and not path.is_symlink():
            data = path.read_bytes()
            if str(etc).encode() in data:
                path.write_bytes(data.replace(str(etc).encode(), str(copy).encode()))
    var = d / "var"
    var.mkdir()
    var.chmod(0o777)
    conf = copy / "e2guardian.conf"
    text = conf.read_text()
    for pattern, line in ((r"filterip\s*=.*", "filterip = 127.0.0.1"),
                          (r"filterports\s*=.*", f"filterports = {port}"),
                          (r"transparenthttpsport\s*=.*", "#transparenthttpsport ="),
                          (r"loglevel\s*=.*", "loglevel = 0"),
                          (r"#?loglocation\s*=.*", f"loglocation = '{var}/access.log'"),
                          (r"filecachedir\s*=.*", f"filecachedir = '{var}'"),
                          (r"#?pidfilename\s*=.*", f"pidfilename = '{var}/e2guardian.pid'"),
                          (r"nodaemon\s*=.*", "nodaemon = on")):
        text = _set_option(text, pattern, line)
    if re.search(r"(?m)^proxyip\s*=", text):
        raise ValueError("Debian's e2guardian.conf now names an upstream proxy")
    conf.write_text(text)
    return conf
