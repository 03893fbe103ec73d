"""The DNS blacklist and the category profiles end to end, against a real DNS server (dnsmasq) in a
private namespace: the proxy, nginx and curl run in it and resolve through it. Hostile answers come
from a small fake server in a namespace of its own."""
import re
import signal
import struct

import pytest

from conftest import (FILTER_FIELDS, Instance, add_entry, curl, entry, korvane_binary, raw_exchange, set_section,
                      wait_for)
from dnsns import FakeDns, Namespace, mx_record, queries, question_end, reply_header
from origins import Nginx

SITEMARK_FIELDS = ["enabled", "comment", "log", "ldapprofiles", "profiles", "categories", "score", "addprofiles",
                   "removeprofiles"]
HOSTS = ["www.listed.test", "odd.test", "clean.test", "adult.test", "chat.test", "unknown.test"]


@pytest.fixture(scope="module")
def ns(tmp_path_factory):
    namespace = Namespace(tmp_path_factory.mktemp("dns"))
    namespace.query_log = namespace.dnsmasq(
        [f"--host-record={host},127.0.0.1" for host in HOSTS] + [
            # The block list: listed.test means "listed"; odd.test answers an address that does not.
            "--host-record=listed.test.bl.test,127.0.0.2",
            "--host-record=odd.test.bl.test,127.0.0.99",
            # The categorisation service: one MX record per category, preference the score.
            "--mx-host=adult.test.cat.test,adult,80",
            "--mx-host=adult.test.cat.test,chat,10",
            "--mx-host=chat.test.cat.test,chat,30",
        ])
    namespace.nginx = Nginx(tmp_path_factory.mktemp("nginx-ns"), namespace)
    yield namespace
    namespace.nginx.stop()
    namespace.stop()


@pytest.fixture
def proxy(ns, tmp_path):
    inst = Instance(tmp_path, korvane_binary())
    inst.namespace = ns
    yield inst
    inst.kill()


def fetch(instance, host, port=None):
    """curl in the namespace through the proxy: the status and the body."""
    port = port or instance.namespace.nginx.http_port
    out = curl(instance, "-o", "-", "-w", "\n%{http_code}", f"http://{host}:{port}/")
    assert out.returncode == 0, out.stderr
    body, _, status = out.stdout.rpartition(b"\n")
    return int(status), body


def new_proxy(directory, namespace):
    directory.mkdir()
    inst = Instance(directory, korvane_binary())
    inst.namespace = namespace
    return inst


def sitemarks(instance, hints, zone="cat.test", rules=""):
    set_section(instance, "Sitemarks",
                f"<enabled>true</enabled><hints_directory>{hints}</hints_directory><zone>{zone}</zone>" + rules)


def adult_rule(score="50-100"):
    return entry("sitemark", SITEMARK_FIELDS, {"enabled": "true", "comment": "adult sites", "log": "true",
                                               "categories": "adult", "score": score, "addprofiles": "adult"})


def block_profile(instance, profile):
    add_entry(instance, "url-filtering", entry("deny", FILTER_FIELDS, {
        "enabled": "true", "comment": f"{profile} sites", "profiles": profile}))


def interface_page(instance, path, body):
    data = body.encode()
    head = (f"POST http://korvane{path} HTTP/1.1\r\nHost: korvane\r\nReferer: http://korvane{path}\r\n"
            f"Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(data)}\r\n\r\n").encode()
    answer = instance.namespace.inside(lambda: raw_exchange(instance.port, head + data))
    status, _, page = answer.partition(b"\r\n\r\n")
    assert status.startswith(b"HTTP/1.1 200"), status
    return page.decode(errors="replace")


def test_listed_domains_are_blocked_and_asked_once(proxy, ns):
    set_section(proxy, "dnsbl", "<enabled>true</enabled><template></template><zone>bl.test</zone>"
                                "<addresses>127.0.0.2-127.0.0.10</addresses>")
    proxy.start(*proxy.access_logs())

    for _ in range(2):
        status, body = fetch(proxy, "www.listed.test")
        assert status == 403 and b"DNS BlackList" in body, body[:300]
    # One query for the two requests: the answer is kept for 360 seconds.
    assert queries(ns.query_log, "A", "listed.test.bl.test") == 1
    # An answer outside the listed range, and a name the list does not hold, let the request through.
    for host in ("odd.test", "clean.test", "Clean.test"):
        status, body = fetch(proxy, host)
        assert status == 200 and b"k" * 100 in body, host
    # The unlisted domain too is asked once: nearly every domain is one.
    assert queries(ns.query_log, "A", "clean.test.bl.test") == 1

    wait_for(lambda: sum(" TCP_DENIED/403 " in r for r in proxy.access_records()) == 2, what="the records")
    assert '"DNSBL 127.0.0.2"' in proxy.extended_text()
    assert "domain www.listed.test is blacklisted" in proxy.log_text()


def test_categories_give_profiles_that_other_sections_use(proxy, ns, tmp_path):
    hints = tmp_path / "hints"
    sitemarks(proxy, hints, rules=adult_rule())
    block_profile(proxy, "adult")
    proxy.start()

    status, body = fetch(proxy, "adult.test")
    assert status == 403 and b"k" * 100 not in body, "scored 80 as adult: blocked by the URL filter"
    status, body = fetch(proxy, "chat.test")
    assert status == 200 and b"k" * 100 in body
    fetch(proxy, "adult.test")
    assert queries(ns.query_log, "MX", "adult.test.cat.test") == 1, "a site is asked once"
    assert "Sitemarks: host:adult.test Added:  Profile: adult" in proxy.log_text()

    # A site the service does not know: one look-up per request, however many profile passes it has.
    before = queries(ns.query_log, "MX", "unknown.test.cat.test")
    for _ in range(2):
        status, body = fetch(proxy, "unknown.test")
        assert status == 200 and b"k" * 100 in body
    assert queries(ns.query_log, "MX", "unknown.test.cat.test") - before == 2
    assert "Sitemarks: failed to lookup site: unknown.test" in proxy.log_text()

    # The page shows the scores in their columns; a refresh asks again, but only from the page's own
    # form (its token).
    page = interface_page(proxy, "/sitemark", "domain=adult.test,%3Cb%3E.test&refresh=yes")
    assert "Nothing was changed" in page and queries(ns.query_log, "MX", "adult.test.cat.test") == 1
    assert '<td align="center">adult.test</td>' in page
    assert "&lt;b&gt;.test" in page and "<b>.test" not in page
    score_row = page.split("<td><b>Score</b></td>")[1].split("</tr>")[0]
    assert score_row.startswith("<td>0</td><td>80</td><td>0</td><td>0</td><td>10</td>"), score_row
    token = re.search(r'name="token" value="([0-9a-f]+)"', interface_page(proxy, "/sitemark", "")).group(1)
    interface_page(proxy, "/sitemark", f"domain=adult.test&refresh=yes&token={token}")
    assert queries(ns.query_log, "MX", "adult.test.cat.test") == 2


def test_site_cache_survives_a_restart_and_reads_hints_and_the_feed(ns, tmp_path):
    hints = tmp_path / "hints"
    first = new_proxy(tmp_path / "first", ns)
    sitemarks(first, hints, rules=adult_rule())
    block_profile(first, "adult")
    first.start(*first.access_logs())
    try:
        for host in ("adult.test", "chat.test", "unknown.test"):
            fetch(first, host)
        assert first.stop(signal.SIGTERM) == 0
    finally:
        first.kill()
    dump = (hints / "sitemarks.cache").read_text()
    assert dump.startswith("\n") and not dump.endswith("\n")
    assert "\nadult.test\t0,80,0,0,10," in dump
    assert "unknown.test" not in dump, "a site without categories is not kept"

    # A hint file (CRLF lines, capitals, one line too long, one not a record) beside the dump.
    scores = ["0"] * 32
    scores[1] = "70"
    (hints / "extra.sitemarks").write_bytes(
        b"CHAT.Test\t" + ",".join(scores).encode() + b"\r\n" + b"x" * 3000 + b"\r\nnot a record\r\n")
    asked = {host: queries(ns.query_log, "MX", f"{host}.cat.test") for host in ("adult.test", "unknown.test")}
    second = new_proxy(tmp_path / "second", ns)
    second.access_log = first.access_log  # its feed names the sites the first one served
    sitemarks(second, hints, rules=adult_rule())
    block_profile(second, "adult")
    second.start(*second.access_logs())
    try:
        # The feed is read once at start: the site it names that no file knows is asked.
        wait_for(lambda: queries(ns.query_log, "MX", "unknown.test.cat.test") == asked["unknown.test"] + 1,
                 what="the feed's look-up")
        wait_for(lambda: not (tmp_path / "second" / ".smfeed").exists(), what="the feed to be deleted")
        status, body = fetch(second, "adult.test")
        assert b"k" * 100 not in body, "blocked from the dump"
        assert queries(ns.query_log, "MX", "adult.test.cat.test") == asked["adult.test"], "not asked again"
        status, body = fetch(second, "chat.test")
        assert b"k" * 100 not in body, "the hint file, read before the dump, wins"
    finally:
        second.kill()


@pytest.mark.parametrize("mode", ["truncated", "looping", "oversized", "silent"])
def test_hostile_category_answers_let_requests_through(tmp_path, mode):
    namespace = Namespace(tmp_path)

    def answer(query):
        end = question_end(query)
        if mode == "silent":
            return None
        if mode == "truncated":
            whole = reply_header(query, 1) + query[12:end] + mx_record(80, b"\x05adult\x00")
            return whole[:-4]
        if mode == "looping":
            # The exchange is a pointer to itself.
            at = end + 12 + 2
            return reply_header(query, 1) + query[12:end] + mx_record(80, struct.pack(">H", 0xC000 | at))
        records = b"".join(mx_record(80, b"\x05adult\x00") for _ in range(120))  # about 2,000 bytes
        return reply_header(query, 120) + query[12:end] + records

    fake = FakeDns(namespace, answer)
    (tmp_path / "nginx").mkdir()
    nginx = Nginx(tmp_path / "nginx", namespace)
    proxy = new_proxy(tmp_path / "proxy", namespace)
    try:
        # Every answer scores the site 80 as adult: read at all, it would be blocked.
        sitemarks(proxy, tmp_path / "hints", rules=adult_rule())
        block_profile(proxy, "adult")
        proxy.start()
        status, body = fetch(proxy, "127.0.0.1", nginx.http_port)
        assert status == 200 and b"k" * 100 in body
        assert fake.queries >= 1
        assert "Sitemarks: failed to lookup site: 127.0.0.1" in proxy.log_text()
        if mode in ("truncated", "looping"):
            assert "127.0.0.1.cat.test: " in proxy.log_text(), "what was wrong is logged"
    finally:
        proxy.kill()
        nginx.stop()
        fake.stop()
        namespace.stop()
