"""The cookie filter end to end: Set-Cookie lines from nginx and Cookie lines to a recording origin
kept or dropped by rule, kept ones exactly as sent; the "cookies" URL command's page; and the web
interface's own login cookie, which no cookie filter may take away."""
import re

from conftest import entry, raw_exchange, set_section
from origins import RecordingOrigin

COOKIE_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "years", "months", "days", "weekdays",
                 "hours", "minutes", "domain", "path", "applyto", "timemode"]
TIME_PAIRS = {pair: 'active="false"' for pair in ("years", "months", "days", "weekdays", "hours", "minutes")}


def cookie_entry(kind, **given):
    values = {"enabled": "true", "applyto": "both", "timemode": "true", **given}
    return entry(kind, COOKIE_FIELDS, values, TIME_PAIRS)


def set_cookies(instance, deny_by_default, *entries):
    set_section(instance, "cookies-filtering", f"<enabled>true</enabled>"
                f"<mode>{'true' if deny_by_default else 'false'}</mode>" + "".join(entries))


def exchange(port, url, *lines, host="o"):
    request = f"GET {url} HTTP/1.1\r\nHost: {host}\r\n" + "".join(f"{line}\r\n" for line in lines) + \
        "Connection: close\r\n\r\n"
    head, _, body = raw_exchange(port, request.encode()).partition(b"\r\n\r\n")
    return head, body


def set_cookie_lines(head):
    return re.findall(rb"\r\n(Set-Cookie: [^\r]*)", head)


def test_allowed_cookies_arrive_as_sent_and_denied_ones_are_dropped(instance, nginx):
    set_cookies(instance, False, cookie_entry("deny", comment="ads", applyto="incoming", domain=r"^ads\.test$"))
    instance.start()
    direct, _ = exchange(nginx.http_port, "/cookies", host="127.0.0.1")
    sent = set_cookie_lines(direct)
    assert len(sent) == 3, direct
    head, body = exchange(instance.port, f"http://127.0.0.1:{nginx.http_port}/cookies")
    assert body == b"cookies\n", (head, body)
    # Secure, HttpOnly, SameSite, Max-Age and the attributes' spelling all survive.
    assert set_cookie_lines(head) == [line for line in sent if b"track=" not in line], head
    instance.wait_log("blocked: incoming from 127.0.0.1")


def test_deny_by_default_keeps_only_the_clients_cookies(instance, nginx):
    set_cookies(instance, True, cookie_entry("allow", comment="browsers' cookies", applyto="outgoing"))
    instance.start()
    head, body = exchange(instance.port, f"http://127.0.0.1:{nginx.http_port}/cookies")
    assert body == b"cookies\n" and b"Set-Cookie" not in head, head
    origin = RecordingOrigin()
    try:
        exchange(instance.port, f"http://127.0.0.1:{origin.port}/a", "Cookie: sid=a1b2; theme=dark")
        assert len(origin.requests) == 1
        assert b"\r\nCookie: sid=a1b2; theme=dark" in origin.requests[0][1], origin.requests[0][1]
    finally:
        origin.stop()


def test_cookies_command_shows_both_directions_escaped(instance, nginx):
    instance.start()
    head, page = exchange(instance.port, f"http://xx--cookies.127.0.0.1:{nginx.http_port}/cookies",
                          "Cookie: who=<b>me</b>")
    assert head.startswith(b"HTTP/1.1 200") and b"Set-Cookie" not in head, head
    assert b"Cookies for 127.0.0.1/cookies" in page, page
    assert b"Sent cookie" in page and b"<td>who</td><td>&lt;b&gt;me&lt;/b&gt;</td>" in page, page
    assert page.count(b"Received cookie") == 3 and b"<td>sid</td><td>a1b2</td>" in page, page
    assert b"<td>Domain</td><td>.ads.test</td>" in page and b"Wed, 01-Mar-2034 10:00:00 GMT" in page, page


def test_interface_login_survives_a_filter_that_drops_every_cookie(instance):
    set_section(instance, "access", "<allow_first>true</allow_first><ntlm>false</ntlm>"
                "<trusted_forwarders></trusted_forwarders>" + entry("allow", [
                    "enabled", "comment", "verbose", "ldapprofiles", "interfaces", "addresses", "external_auth",
                    "username", "password", "permissions", "bypass", "interface_username",
                    "interface_password", "profiles"], {
                    "enabled": "true", "verbose": "false", "external_auth": "false", "addresses": "127.0.0.1",
                    "permissions": "interface,proxy,commands", "interface_username": "admin",
                    "interface_password": "secret"}))
    set_cookies(instance, True)
    instance.start()
    form = b"username=admin&password=secret"
    answer = raw_exchange(instance.port, b"POST http://korvane/stats HTTP/1.1\r\nHost: korvane\r\n"
                          b"Referer: http://korvane/stats\r\nConnection: close\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(form) + form)
    token = re.search(rb"\r\nSet-Cookie: login=([A-Za-z0-9_-]+);", answer)
    assert token and b"Top Menu" in answer, answer[:600]
    answer = raw_exchange(instance.port, b"GET http://korvane/stats HTTP/1.1\r\nHost: korvane\r\n"
                          b"Cookie: login=" + token.group(1) + b"\r\nConnection: close\r\n\r\n")
    assert b"Top Menu" in answer and b"\r\nSet-Cookie: login=" in answer, answer[:600]
