"""Redirect rules end to end: 302 answers, requests re-targeted in place, rewritten Locations, and
client URLs that try to smuggle a header line or lead off-site."""
from xml.sax.saxutils import escape

from conftest import add_entry, entry, raw_exchange, set_field, wait_for
from origins import RawOrigin, RecordingOrigin

RULE_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "pattern", "replacement", "port", "redirect",
               "urlcoding", "applyto"]


def rule(pattern, replacement, redirect=True, applyto="both", urlcoding="", port=-1):
    return entry("rule", RULE_FIELDS, {"enabled": "true", "pattern": escape(pattern),
                                       "replacement": escape(replacement), "port": port,
                                       "redirect": "true" if redirect else "false", "urlcoding": urlcoding,
                                       "applyto": applyto})


def get(instance, url, extra=""):
    head, _, body = raw_exchange(instance.port, f"GET {url} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode()) \
        .partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def location(head):
    lines = [l for l in head.split("\r\n") if l.lower().startswith("location:")]
    assert len(lines) == 1, head
    return lines[0].split(":", 1)[1].strip()


def test_requests_are_redirected_with_a_302(instance):
    set_field(instance, "redirect", "enabled", "true")
    add_entry(instance, "redirect", rule(r"^http://old\.test(/.*)$", r"http://new.test$1", applyto="requests"))
    add_entry(instance, "redirect", rule(r"^http://paths\.test/(.*)$", r"/moved/$1", applyto="requests"))
    instance.start(*instance.access_logs())
    head, _ = get(instance, "http://old.test/a?b=1")
    assert head.startswith("HTTP/1.1 302") and location(head) == "http://new.test/a?b=1", head
    assert "[IP:127.0.0.1] sent 302 redirect for request for http://old.test/a?b=1 to http://new.test/a?b=1" \
        in instance.log_text()
    # URL commands go along to an absolute URL, not to a path.
    head, _ = get(instance, "http://xx--fresh.old.test/c")
    assert location(head) == "http://xx--fresh.new.test/c", head
    head, _ = get(instance, "http://xx--fresh.paths.test/d")
    assert location(head) == "/moved/d", head
    wait_for(lambda: len(instance.access_records()) == 3, what="the records")
    assert all("/302 " in r for r in instance.access_records())


def test_requests_are_retargeted_in_place(instance):
    origin = RecordingOrigin()
    try:
        set_field(instance, "redirect", "enabled", "true")
        add_entry(instance, "redirect", rule(r"^http://nowhere\.test/(.*)$", f"http://127.0.0.1:{origin.port}/new/$1",
                                             redirect=False))
        instance.start(*instance.access_logs())
        head, body = get(instance, "http://nowhere.test/page?q=1")
        assert head.startswith("HTTP/1.1 200") and body == b"ok", head
        first, request, _ = origin.requests[0]
        assert first == b"GET /new/page?q=1 HTTP/1.1", first
        assert f"\r\nHost: 127.0.0.1:{origin.port}".encode() in request, request
        assert (f"[IP:127.0.0.1] request for http://nowhere.test/page?q=1 to http://127.0.0.1/new/page?q=1"
                in instance.log_text())
        wait_for(lambda: instance.access_records(), what="the record")
        assert f"GET http://127.0.0.1:{origin.port}/new/page?q=1 " in instance.access_records()[0]
    finally:
        origin.stop()


def test_locations_of_redirecting_answers_are_rewritten(instance):
    origin = RawOrigin(lambda request: b"HTTP/1.1 301 Moved Permanently\r\nLocation: http://a.test/old/x\r\n"
                                       b"Content-Length: 0\r\n\r\n")
    try:
        set_field(instance, "redirect", "enabled", "true")
        add_entry(instance, "redirect", rule(r"^http://a\.test/old/(.*)$", r"http://a.test/new/$1", applyto="responses"))
        instance.start()
        head, _ = get(instance, f"http://127.0.0.1:{origin.port}/")
        assert head.startswith("HTTP/1.1 301") and location(head) == "http://a.test/new/x", head
        assert "[IP:127.0.0.1] 302 redirect for http://a.test/old/x to http://a.test/new/x" in instance.log_text()
    finally:
        origin.stop()


def test_client_urls_cannot_split_answers_or_lead_off_site(instance):
    set_field(instance, "redirect", "enabled", "true")
    # A site that moved its pages to paths of its own, matched on the decoded URL.
    add_entry(instance, "redirect", rule(r"^http://site\.test(/.*)$", r"$1", urlcoding="matchdecoded"))
    add_entry(instance, "redirect", rule(r"^http://users\.test/([^/]*)/$", r"http://$1/"))
    instance.start(*instance.access_logs())
    head, _ = get(instance, "http://site.test//evil.example/")
    assert location(head) == "/evil.example/", head
    head, _ = get(instance, "http://site.test/%5Cevil.example")
    assert location(head) == "/%5Cevil.example", head
    head, _ = get(instance, "http://site.test/x%0d%0aSet-Cookie:%20a=b")
    assert "Set-Cookie" not in head.replace(location(head), ""), head
    assert location(head) == "/x%0D%0ASet-Cookie:%20a=b", head
    # A new URL with user information is not used.
    head, body = get(instance, "http://users.test/me@evil.example/")
    assert head.startswith("HTTP/1.1 400") and "X-Template: badrequest" in head, head
    assert "gives no usable URL" in instance.log_text()
