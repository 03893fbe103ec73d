"""Keyword scoring and rewriting end to end, against nginx compressing HTML (gzip, chunked) or sending
precompressed files as they are (gzip, br, zstd, several codings, broken streams), and curl with and
without Accept-Encoding."""
import gzip
import hashlib
import os
import re
import subprocess
import time
import urllib.parse
from xml.sax.saxutils import escape

from conftest import add_entry, curl, edit_config, entry, raw_exchange, set_field, set_general, wait_for
from origins import RawOrigin, RecordingOrigin

KEYWORD_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "mime", "keyword", "score"]
RULE_FIELDS = ["enabled", "comment", "profiles", "mime", "pattern", "replacement", "applyto"]

PAGE = ("<html><head><title>Games</title></head><body>\n" + "<p>An ordinary paragraph of text.</p>\n" * 400 +
        "<p>Play at our online casino tonight, and try online poker too; casino casino.</p>\n"
        '<a href="/x" target="_blank">x</a></body></html>\n')


def keyword(pattern, score, mime="^text/html"):
    return entry("keyword", KEYWORD_FIELDS, {"enabled": "true", "mime": mime, "keyword": escape(pattern),
                                             "score": score})


def rule(pattern, replacement, applyto="body", mime=""):
    return entry("rule", RULE_FIELDS, {"enabled": "true", "mime": mime, "pattern": escape(pattern),
                                       "replacement": escape(replacement), "applyto": applyto})


def compressing(instance):
    """Servers are asked for compressed bodies, so nginx sends HTML gzipped and chunked."""
    set_general(instance, "compressin", "true")


def fetch(instance, url, compressed):
    """Status and decoded body through the proxy; curl checks the length and coding it was told."""
    args = ["-s", "-o", "-", "-w", "\n%{http_code}"] + (["--compressed"] if compressed else [])
    out = curl(instance, *args, url)
    assert out.returncode == 0, out.stderr
    body, _, status = out.stdout.rpartition(b"\n")
    return int(status), body


def test_keywords_score_and_block(instance, nginx):
    (nginx.root / "games.html").write_text(PAGE)
    (nginx.root / "quiet.html").write_text(PAGE.replace("casino", "garden").replace("poker", "chess"))
    compressing(instance)
    set_field(instance, "keywords-filtering", "enabled", "true")
    add_entry(instance, "keywords-filtering", keyword(r"\bonline\s+casino\b", 5))
    add_entry(instance, "keywords-filtering", keyword("poker", 7))
    add_entry(instance, "keywords-filtering", keyword("casino", 100, mime="^image/"))  # another type
    instance.start(*instance.access_logs())
    url = f"http://127.0.0.1:{nginx.http_port}/games.html"
    for compressed in (True, False):
        status, page = fetch(instance, url, compressed)
        assert status == 403, "a block page is a refusal: no client may take it for the page"
        assert b"score: 12 exceeded threshold: 10" in page, page[:300]
    status, page = fetch(instance, f"http://127.0.0.1:{nginx.http_port}/quiet.html", True)
    assert status == 200 and page == (nginx.root / "quiet.html").read_bytes()
    # The "score" command shows the total instead of blocking.
    status, page = fetch(instance, f"http://xx--score.127.0.0.1:{nginx.http_port}/games.html", False)
    assert status == 200 and b"Keyword score for 127.0.0.1/games.html" in page and b"<td>12</td>" in page
    wait_for(lambda: len(instance.access_records()) >= 4, what="the records")
    records = instance.access_records()
    assert all(" TCP_DENIED/403 " in r and "/games.html" in r for r in records[:2]), records
    assert " TCP_MISS/200 " in records[2]
    assert '"keyword-filter 12"' in instance.extended_text()
    assert "blocked: [IP: 127.0.0.1] score:12 threshold:10" in instance.log_text()


def test_rewrites_bodies_and_headers(instance, nginx):
    (nginx.root / "links.html").write_text(PAGE)
    compressing(instance)
    set_field(instance, "rewrite", "enabled", "true")
    add_entry(instance, "rewrite", rule(r'\s target="_blank"', "", mime="^text/html"))
    add_entry(instance, "rewrite", rule("(online)\\s(casino)", "$2-@CLIENTID@-$1", mime="^text/html"))
    add_entry(instance, "rewrite", rule("Games", "Sports", mime="^text/html"))
    add_entry(instance, "rewrite", rule("(?<=\\n)X-Secret:[^\\r\\n]*\\r\\n", "X-Rewritten: yes\\r\\n",
                                        applyto="reqheader"))
    add_entry(instance, "rewrite", rule("(?<=\\n)Server:[^\\r\\n]*\\r\\n", "", applyto="respheader"))
    instance.start()
    url = f"http://127.0.0.1:{nginx.http_port}/links.html"
    expected = PAGE.replace(' target="_blank"', "").replace("online casino", "casino-@-online").replace("Games", "Sports")
    bodies = []
    for compressed in (True, False):
        status, body = fetch(instance, url, compressed)
        assert status == 200
        bodies.append(re.sub(rb"casino-\d+-online", b"casino-@-online", body))
    assert bodies[0] == bodies[1] == expected.encode(), "the same rewritten page in both codings"

    head = curl(instance, "-s", "-D", "-", "-o", "/dev/null", url).stdout
    assert b"\r\nServer:" not in head, head

    origin = RecordingOrigin()
    try:
        out = curl(instance, "-s", "-H", "X-Secret: s3cret", "-H", "X-Other: 1", f"http://127.0.0.1:{origin.port}/r")
        assert out.returncode == 0
        head = origin.requests[0][1]
        assert b"\r\nX-Rewritten: yes" in head and b"\r\nX-Other: 1" in head and b"s3cret" not in head, head
    finally:
        origin.stop()


def test_stored_copies_are_filtered_for_each_client(instance, nginx):
    page = nginx.root / "stored.html"
    page.write_text(PAGE)
    os.utime(page, (time.time() - 365 * 86400,) * 2)  # fresh for weeks by its Last-Modified
    set_field(instance, "rewrite", "enabled", "true")
    add_entry(instance, "rewrite", rule("online\\scasino", "a garden", mime="^text/html"))
    instance.start(*instance.access_logs())
    url = f"http://127.0.0.1:{nginx.http_port}/stored.html"
    expected = PAGE.replace("online casino", "a garden").encode()
    # A part of a page is passed as it is: its Content-Range counts the origin's bytes.
    at = PAGE.index("online casino")
    part = curl(instance, "-s", "-D", "-", "-r", f"{at}-{at + 99}", url).stdout
    assert part.startswith(b"HTTP/1.1 206") and part.endswith(PAGE.encode()[at:at + 100]), part
    assert fetch(instance, url, False) == (200, expected)
    # The copy was stored as the origin sent it; the hit is rewritten as the first answer was, also
    # when it comes from the disk store after a restart.
    assert fetch(instance, url, False) == (200, expected)
    wait_for(lambda: len(instance.access_records()) == 3, what="the records")
    assert " TCP_HIT/200 " in instance.access_records()[2], instance.access_records()
    instance.stop()
    instance.start(*instance.access_logs())
    assert fetch(instance, url, False) == (200, expected)
    wait_for(lambda: len(instance.access_records()) == 4, what="the records")
    assert " TCP_HIT/200 " in instance.access_records()[3], instance.access_records()


def test_a_body_ended_by_the_close_is_held_like_a_chunked_one(instance):
    set_field(instance, "keywords-filtering", "enabled", "true")
    add_entry(instance, "keywords-filtering", keyword("casino", 10, mime=""))
    instance.start()
    origin = RawOrigin(lambda request: b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + PAGE.encode(),
                       linger=0)
    try:
        status, page = fetch(instance, f"http://127.0.0.1:{origin.port}/", False)
        assert status == 403 and b"score: 10 exceeded threshold: 10" in page, page[:200]
    finally:
        origin.stop()


def test_a_rewrite_that_breaks_the_header_is_refused(instance, nginx):
    set_field(instance, "rewrite", "enabled", "true")
    # Turns the request's end into a blank line inside the block: two blocks, or a smuggled request.
    add_entry(instance, "rewrite", rule("X-Split:\\s1", "X-Split: 1\\r\\n\\r\\nGET /smuggled HTTP/1.1",
                                        applyto="reqheader"))
    # The same for a response: its body could otherwise become a header of the client's.
    add_entry(instance, "rewrite", rule("(?<=\\n)Server:", "X: 1\\r\\n\\r\\nServer:", applyto="respheader"))
    instance.start(*instance.access_logs())
    origin = RecordingOrigin()
    try:
        reply = raw_exchange(instance.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\n"
                                            "X-Split: 1\r\n\r\n".encode())
        assert reply.startswith(b"HTTP/1.1 400"), reply[:100]
        assert not origin.request_lines(), "nothing reached the origin"
        wait_for(lambda: instance.access_records(), what="the record")
        assert "/400 " in instance.access_records()[0]
        assert "leaves the request header invalid" in instance.log_text()
        status, _ = fetch(instance, f"http://127.0.0.1:{nginx.http_port}/index.html", False)
        assert status == 502
        assert "leaves the response header invalid" in instance.log_text()
    finally:
        origin.stop()


def test_bodies_beyond_the_buffer_pass_unchanged(instance, nginx):
    # Random text compresses poorly: the gzipped, chunked body outgrows a 64 KiB buffer while it is read.
    text = hashlib.sha256(b"seed").hexdigest().encode()
    blob = b"".join(hashlib.sha256(text + str(i).encode()).hexdigest().encode() for i in range(40000))
    (nginx.root / "large.html").write_bytes(b"<html><body>" + blob + b"</body></html>\n")
    compressing(instance)
    set_general(instance, "maxdbuffer", "64K")
    set_field(instance, "rewrite", "enabled", "true")
    add_entry(instance, "rewrite", rule("body", "BODY"))
    instance.start()
    url = f"http://127.0.0.1:{nginx.http_port}/large.html"
    status, body = fetch(instance, url, True)
    assert status == 200
    assert hashlib.md5(body).hexdigest() == hashlib.md5((nginx.root / "large.html").read_bytes()).hexdigest()
    assert "response exceeds maximum download buffer size" in instance.log_text()
    # A client that cannot read the coding the proxy asked for gets an error, never a cut body.
    status, _ = fetch(instance, url, False)
    assert status == 502

    # Small compressed, too large decoded: nothing can check it, so nobody gets it.
    (nginx.root / "inflates.html").write_bytes(b"<html>" + b"a" * (1 << 20) + b"</html>\n")
    inflates = f"http://127.0.0.1:{nginx.http_port}/inflates.html"
    assert fetch(instance, inflates, True)[0] == 502
    assert fetch(instance, inflates, False)[0] == 502

    # One announced larger than the buffer is not held at all.
    sized = b"<html>" + b"body " * 20000 + b"</html>"
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
                                       % len(sized) + sized)
    try:
        assert fetch(instance, f"http://127.0.0.1:{origin.port}/", False) == (200, sized)
    finally:
        origin.stop()


def test_a_runaway_pattern_is_answered(instance, nginx):
    (nginx.root / "aaaa.html").write_bytes(b"a" * (1 << 20) + b"!")
    set_field(instance, "rewrite", "enabled", "true")
    add_entry(instance, "rewrite", rule("(a+)+$", "x"))
    set_field(instance, "keywords-filtering", "enabled", "true")
    add_entry(instance, "keywords-filtering", keyword("(a+)+$", 50, mime=""))
    instance.start()
    status, body = fetch(instance, f"http://127.0.0.1:{nginx.http_port}/aaaa.html", False)
    assert status == 200 and body == b"a" * (1 << 20) + b"!", "unchanged, and not blocked"
    assert "stopped at its limit" in instance.log_text()


def encoded(data, coding):
    """`data` with each coding of a Content-Encoding list applied, in the list's order."""
    tools = {"br": ["brotli", "-c"], "zstd": ["zstd", "-q", "-c"]}
    for name in (c.strip() for c in coding.split(",")):
        if name == "gzip":
            data = gzip.compress(data)
        else:
            data = subprocess.run(tools[name], input=data, capture_output=True, check=True).stdout
    return data


def coded_page(nginx, coding, name, body, stale=False):
    """A file nginx sends as it is with "Content-Encoding: <coding>"; its URL. `stale`: modified a
    year ago, so that the cache keeps it."""
    folder = nginx.root / "coded" / coding
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(body)
    if stale:
        os.utime(folder / name, (time.time() - 365 * 86400,) * 2)
    return f"http://127.0.0.1:{nginx.http_port}/coded/{urllib.parse.quote(coding)}/{name}"


def fetch_coded(instance, url, accept, *args):
    """Status, Content-Encoding (None: none) and body as the proxy sends them; curl decodes nothing.
    `accept`: the client's Accept-Encoding (None: it sends none); `args`: more curl options."""
    out = curl(instance, "-s", "-D", "-", *(["-H", f"Accept-Encoding: {accept}"] if accept else []), *args, url)
    assert out.returncode == 0, out.stderr
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    coding = re.search(rb"\r\ncontent-encoding: *([^\r]*)", head, re.I)
    return int(head.split()[1]), coding.group(1).decode() if coding else None, body


def test_pages_are_decoded_through_every_coding_and_filtered(instance, nginx):
    set_general(instance, "compressout", "true")  # the proxy compresses text for clients that take it
    set_field(instance, "keywords-filtering", "enabled", "true")
    add_entry(instance, "keywords-filtering", keyword("casino", 10))
    instance.start()
    quiet = PAGE.replace("casino", "garden").encode()
    for coding in ("gzip", "br", "zstd", "gzip, gzip", "gzip, br", "zstd, gzip, br, gzip"):
        url = coded_page(nginx, coding, "games.html", encoded(PAGE.encode(), coding))
        status, _, page = fetch_coded(instance, url, "gzip, br, zstd")
        assert status == 403 and b"score: 10 exceeded threshold: 10" in page, (coding, page[:300])
        url = coded_page(nginx, coding, "quiet.html", encoded(quiet, coding))
        assert fetch_coded(instance, url, None) == (200, None, quiet), coding
        status, sent, body = fetch_coded(instance, url, "gzip, br, zstd")
        assert (status, sent, gzip.decompress(body)) == (200, "gzip", quiet), coding


def test_undecodable_pages_are_refused_unless_allowed(instance, nginx):
    set_general(instance, "maxdbuffer", "256K")
    set_field(instance, "keywords-filtering", "enabled", "true")
    add_entry(instance, "keywords-filtering", keyword("casino", 10))
    whole = gzip.compress(PAGE.encode())
    crc = len(whole) - 8
    cases = {
        "cut": ("gzip", whole[:len(whole) // 2]),
        "crc": ("gzip", whole[:crc] + bytes([whole[crc] ^ 0xff]) + whole[crc + 1:]),
        "unknown": ("compress", b"\x1f\x9d\x90" + PAGE.encode()),
        "five": ("gzip, gzip, gzip, gzip, gzip", encoded(PAGE.encode(), "gzip, gzip, gzip, gzip, gzip")),
        # a few KiB that grow past the download buffer once decoded
        "bomb": ("br", encoded(PAGE.encode() + b" " * (1 << 20), "br")),
    }
    urls = {name: coded_page(nginx, coding, f"{name}.html", body) for name, (coding, body) in cases.items()}
    accept = "gzip, br, compress"
    instance.start(*instance.access_logs())
    for name, url in urls.items():
        status, _, page = fetch_coded(instance, url, accept)
        assert status == 502 and b"could not be checked" in page, (name, page[:300])
    # A part of a coded page does not decode on its own.
    whole_url = coded_page(nginx, "gzip", "whole.html", whole)
    assert fetch_coded(instance, whole_url, accept, "-r", "0-99")[0] == 502
    wait_for(lambda: len(instance.access_records()) == len(cases) + 1, what="the records")
    assert all(" TCP_DENIED/502 " in r for r in instance.access_records()), instance.access_records()
    instance.stop()

    # The administrator's choice: unfiltered, as the origin sent it, to a client that reads the coding.
    set_general(instance, "passundecodable", "true")
    instance.start()
    for name, url in urls.items():
        assert fetch_coded(instance, url, accept) == (200, *cases[name]), name
    assert fetch_coded(instance, whole_url, accept, "-r", "0-99") == (206, "gzip", whole[:100])
    assert fetch_coded(instance, urls["crc"], "br")[0] == 502, "never to a client that cannot read it"


def test_clients_get_bodies_in_a_coding_they_read(instance, nginx):
    # Servers are asked for gzip or deflate on behalf of clients that take neither; these send
    # another coding anyway.
    set_general(instance, "compressin", "true")
    instance.start(*instance.access_logs())
    page = PAGE.encode()
    for coding in ("br", "zstd", "gzip, gzip"):
        body = encoded(page, coding)
        url = coded_page(nginx, coding, "stored.html", body, stale=True)
        assert fetch_coded(instance, url, None) == (200, None, page), coding
        # Stored as it came for a client that reads it, then decoded for one that does not.
        assert fetch_coded(instance, url, "gzip, br, zstd") == (200, coding, body), coding
        assert fetch_coded(instance, url, "deflate") == (200, None, page), coding
    wait_for(lambda: len(instance.access_records()) == 9, what="the records")
    hits = instance.access_records()[2::3]
    assert all(" TCP_HIT/200 " in r for r in hits), instance.access_records()


def test_codings_on_several_lines_are_one_list(instance):
    set_field(instance, "keywords-filtering", "enabled", "true")
    add_entry(instance, "keywords-filtering", keyword("casino", 10))
    instance.start()
    body = encoded(PAGE.encode(), "gzip, gzip")
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                                       b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    try:
        status, _, page = fetch_coded(instance, f"http://127.0.0.1:{origin.port}/", "gzip")
        assert status == 403 and b"score: 10 exceeded threshold: 10" in page, page[:200]
    finally:
        origin.stop()


# ---- downloads held for the filters: the buffer wait and the "process" command ---------------------

# A page the keyword filter blocks, large enough to take seconds from /slow/ (nginx's limit_rate).
SLOW_PAGE = PAGE.replace("<p>An ordinary paragraph of text.</p>\n" * 400,
                         "<p>An ordinary paragraph of text.</p>\n" * 14000)  # about 520 KB


def blocking_keywords(instance, bufferwait):
    set_field(instance, "keywords-filtering", "enabled", "true")
    add_entry(instance, "keywords-filtering", keyword(r"\bonline\s+casino\b", 5))
    add_entry(instance, "keywords-filtering", keyword("poker", 7))
    set_general(instance, "bufferwait", str(bufferwait))


def downloading(page):
    """(transferred, size) of a "downloading" page, or None when the page is another."""
    found = re.search(rb"Transferred (\d+) of (\d+) bytes", page)
    return (int(found.group(1)), int(found.group(2))) if found and b"Download in progress" in page else None


def origin_requests(nginx, path):
    return sum(1 for line in (nginx.dir / "access.log").read_text().splitlines() if f" GET {path} " in line)


def test_a_slow_download_lets_its_client_go_and_lands_filtered_in_the_cache(instance, nginx):
    (nginx.root / "slow").mkdir(exist_ok=True)
    (nginx.root / "slow" / "games.html").write_text(SLOW_PAGE)
    blocking_keywords(instance, 1)
    instance.start(*instance.access_logs())
    url = f"http://127.0.0.1:{nginx.http_port}/slow/games.html"

    # The first client is answered with the page once it has waited a second, long before the
    # download is done; the page counts what has come so far of what the origin announced.
    status, page = fetch(instance, url, False)
    progress = downloading(page)
    assert status == 200 and progress, page[:300]
    transferred, size = progress
    assert size == len(SLOW_PAGE) and 0 < transferred < size, progress
    assert b"casino" not in page, "nothing of the held body reaches the client"
    # Another client asking meanwhile gets the same page, from the download under way.
    status, page = fetch(instance, url, False)
    assert status == 200 and downloading(page), page[:300]
    # Once the download is complete, the stored copy is served through the filters: blocked.
    def reloaded():
        status, page = fetch(instance, url, False)
        if downloading(page):
            time.sleep(0.5)
            return None
        return status, page
    status, page = wait_for(reloaded, timeout=30, what="the download's end")
    assert status == 403 and b"score: 12 exceeded threshold: 10" in page, page[:300]
    assert origin_requests(nginx, "/slow/games.html") == 1, "the reload came from the cache"
    assert "goes on into the cache without its client" in instance.log_text()
    assert "download without its client complete: " in instance.log_text()
    # A record is written once its answer has gone out: the last one may follow curl's exit.
    def blocked_recorded():
        records = instance.access_records()
        return records if any(" TCP_DENIED/403 " in r for r in records[2:]) else None
    records = wait_for(blocked_recorded, what="the blocked reload's record")
    assert " TCP_MISS/200 " in records[0] and " TCP_HIT/200 " in records[1], records[:2]


def test_downloads_without_their_client_are_bounded(instance, nginx):
    (nginx.root / "slow").mkdir(exist_ok=True)
    for name in ("one.html", "two.html"):
        (nginx.root / "slow" / name).write_text(SLOW_PAGE)
    blocking_keywords(instance, 1)
    set_general(instance, "maxdetached", "1")
    instance.start(*instance.access_logs())
    base = f"http://127.0.0.1:{nginx.http_port}/slow/"
    status, page = fetch(instance, base + "one.html", False)
    assert status == 200 and downloading(page), page[:300]
    # With the one download under way, the next client waits for its own to the end, filtered.
    status, page = fetch(instance, base + "two.html", False)
    assert status == 403 and b"score: 12 exceeded threshold: 10" in page, page[:300]
    assert "buffer timeout: 1 downloads already go on without their client: the client waits" in instance.log_text()
    # The one that went on is stored whole all the same.
    def reloaded():
        status, page = fetch(instance, base + "one.html", False)
        if downloading(page):
            time.sleep(0.5)
            return None
        return status
    assert wait_for(reloaded, timeout=30, what="the first download's end") == 403
    assert origin_requests(nginx, "/slow/one.html") == 1


def test_the_process_command_filters_a_page_larger_than_the_download_buffer(instance, nginx):
    big = PAGE.replace("<p>An ordinary paragraph of text.</p>\n" * 400,
                       "<p>An ordinary paragraph of text.</p>\n" * 6000)  # about 220 KB
    (nginx.root / "process.html").write_text(big)
    blocking_keywords(instance, 0)
    set_general(instance, "maxdbuffer", "64K")
    set_general(instance, "maxpbuffer", "1M")
    instance.start()
    url = f"127.0.0.1:{nginx.http_port}/process.html"
    status, page = fetch(instance, f"http://{url}", False)
    assert status == 200 and page == big.encode(), "larger than the buffer: passed on unfiltered"
    status, page = fetch(instance, f"http://xx--process.{url}", False)
    assert status == 403 and b"score: 12 exceeded threshold: 10" in page, page[:300]


def test_the_process_command_holds_nothing_above_its_ceiling(instance, nginx):
    big = PAGE.replace("<p>An ordinary paragraph of text.</p>\n" * 400,
                       "<p>An ordinary paragraph of text.</p>\n" * 6000)
    (nginx.root / "ceiling.html").write_text(big)
    blocking_keywords(instance, 0)
    set_general(instance, "maxdbuffer", "64K")
    set_general(instance, "maxpbuffer", "128K")
    instance.start()
    status, page = fetch(instance, f"http://xx--process.127.0.0.1:{nginx.http_port}/ceiling.html", False)
    assert status == 200 and page == big.encode(), "above the ceiling the command changes nothing"
    assert "response exceeds maximum download buffer size: sent unfiltered" in instance.log_text()
