"""The diagnostic pages of URL commands end to end, through the proxy to a real nginx: what the proxy
knows of a request (profiles, limits, template variables, headers), the body as text and as a tree,
and what an HTTP parent (a real Squid) forwards. Whatever came from the client, the origin or the
configuration shows as text, never as markup."""
import re

import pytest

from conftest import (PROFILE_RULE_FIELDS, TIME_FIELDS, add_entry, entry, raw_exchange, set_general,
                      set_section)
from origins import RawOrigin
from peers import Squid

HOSTILE_AGENT = "<script>agent()</script>"
MARKUP = '<html><body><p onclick="steal()">Tom &amp; Jerry</p></body></html>\n'


@pytest.fixture(scope="module")
def site(nginx):
    """nginx with the pages these tests read: /markup.html also carries a header holding markup."""
    (nginx.root / "markup.html").write_text(MARKUP)
    (nginx.root / "nested.html").write_text("<b><i>x</i></b><p>a</p>")
    return nginx


@pytest.fixture
def proxy(instance):
    """The instance with profile rules that name requests for /markup "marked<&>" and responses of
    type text/html "html-page"."""
    for fields in ({"file": "^/markup", "addprofiles": "marked&lt;&amp;&gt;"},
                   {"mime": "^text/html", "addprofiles": "html-page"}):
        add_entry(instance, "profiles", entry("rule", PROFILE_RULE_FIELDS, {
            "enabled": "true", "comment": "diagnostics", "log": "false", "timemode": "true", **fields},
            {f: 'active="false"' for f in TIME_FIELDS}))
    return instance


def parent(instance, port):
    """Every request goes through the HTTP proxy on `port`."""
    fields = ["enabled", "comment", "ldapprofiles", "profiles", "host", "user", "password", "domain", "port",
              "icp_mode", "icp_port", "type", "protocols", "pass_credentials"]
    values = {"enabled": "true", "host": "127.0.0.1", "port": str(port), "icp_mode": "none", "icp_port": "0",
              "type": "http", "protocols": "http,connect", "pass_credentials": "false"}
    set_section(instance, "forward", "<enabled>true</enabled><carp>false</carp><carp_modulus>0</carp_modulus>"
                + entry("upstream", fields, values))


def get(instance, url, *lines):
    """One request on a connection of its own: (head, body) of the answer."""
    request = f"GET {url} HTTP/1.1\r\nHost: o\r\n" + "".join(f"{line}\r\n" for line in lines) + \
        "Connection: close\r\n\r\n"
    head, _, body = raw_exchange(instance.port, request.encode()).partition(b"\r\n\r\n")
    return head.decode(errors="replace"), body.decode(errors="replace")


# rows: what the page must hold; absent: what it must not (the profiles page is made before the
# response is known, the mimeprofiles page after it).
@pytest.mark.parametrize("command, title, rows, absent", [
    ("limits", "Transfer limits for", ["<tr><td>Download limit</td><td>4.0 GB</td></tr>",
                                       "<tr><td>Upload limit</td><td>4.0 GB</td></tr>"], []),
    ("profiles", "Active profiles for", ["<tr><td>marked&lt;&amp;&gt;</td></tr>", "LDAP DN: <B>_NA_</B>"],
     ["html-page"]),
    ("mimeprofiles", "Active profiles for",
     ["<tr><td>marked&lt;&amp;&gt;</td></tr>", "<tr><td>html-page</td></tr>"], []),
    ("variables", "Variables for", [
        "<td>CLIENT[user-agent]</td><td>&lt;script&gt;agent()&lt;/script&gt;</td>",
        "<td>HTTP_FILE</td><td>/markup.html</td>",
        "<td>SERVER[x-markup]</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"], []),
    ("headers", "HTTP headers to/from", [
        '<tr class="dialoghead"><td align="center">Client header</td></tr>',
        "User-Agent: &lt;script&gt;agent()&lt;/script&gt;",
        '<tr class="dialoghead"><td align="center">Server header</td></tr>',
        "X-Markup: &lt;script&gt;alert(1)&lt;/script&gt;"], []),
])
def test_request_pages_show_their_rows_escaped(proxy, site, command, title, rows, absent):
    proxy.start()
    head, page = get(proxy, f"http://xx--{command}.127.0.0.1:{site.http_port}/markup.html",
                     f"User-Agent: {HOSTILE_AGENT}")
    assert head.startswith("HTTP/1.1 200") and "Content-Type: text/html" in head, head
    assert f"<title>{title} 127.0.0.1/markup.html</title>" in page, page
    for row in rows:
        assert row in page, (row, page)
    for text in absent:
        assert text not in page, (text, page)
    assert "<script>" not in page and "onclick" not in page, page


def test_raw_shows_the_body_as_text_and_leaves_the_response_alone(proxy, site):
    set_general(proxy, "compressin", "true")  # nginx compresses for the proxy: the page shows it decoded
    proxy.start()
    plain = f"http://127.0.0.1:{site.http_port}/markup.html"
    raw = f"http://xx--raw.127.0.0.1:{site.http_port}/markup.html"
    # Fetched, then from the cache; each time the plain page after it is the origin's.
    for served in ("fetched", "stored"):
        head, page = get(proxy, raw)
        assert head.startswith("HTTP/1.1 200") and "Content-Encoding" not in head, (served, head)
        assert "<title>Raw contents of 127.0.0.1/markup.html</title>" in page, (served, page)
        shown = "&lt;html&gt;&lt;body&gt;&lt;p onclick=&quot;steal()&quot;&gt;Tom &amp;amp; Jerry"
        assert "<pre>\n" + shown in page, (served, page)
        assert "<p onclick" not in page, (served, page)
        _, body = get(proxy, plain)
        assert body == MARKUP, (served, body)


def test_htmltree_draws_the_nesting_of_the_page(proxy, site):
    proxy.start()
    head, page = get(proxy, f"http://xx--htmltree.127.0.0.1:{site.http_port}/nested.html")
    assert head.startswith("HTTP/1.1 200"), head
    assert "<title>HTML tree for 127.0.0.1/nested.html</title>" in page, page
    rows = re.findall(r'<tr><td width="(\d+)"></td><td>(.*?)</td></tr></table>', page)
    # "b" takes "i" and the text after it as children; the closing tags that find no predecessor
    # fold nothing, so "p" and its text stay beside "b".
    assert rows == [("0", "b "), ("36", "i "), ("36", '"x"'), ("0", "p "), ("0", '"a"')], page
    _, body = get(proxy, f"http://127.0.0.1:{site.http_port}/nested.html")
    assert body == "<b><i>x</i></b><p>a</p>", body


def test_proxytest_without_a_parent(proxy, site):
    proxy.start()
    head, page = get(proxy, f"http://xx--proxytest.127.0.0.1:{site.http_port}/")
    assert head.startswith("HTTP/1.1 200"), head
    assert "<title>Proxy test for 127.0.0.1/</title>" in page, page
    assert "<tr><td>Not forwarding through HTTP proxy</td></tr>" in page, page


def test_proxytest_shows_what_a_squid_parent_sends(proxy, site):
    squid = Squid()
    try:
        parent(proxy, squid.port)
        proxy.start()
        head, page = get(proxy, f"http://xx--proxytest.127.0.0.1:{site.http_port}/markup.html",
                         f"User-Agent: {HOSTILE_AGENT}")
        assert head.startswith("HTTP/1.1 200"), head
        assert f"<tr><td>Headers received from 127.0.0.1:{squid.port}</td></tr>" in page, page
        received = re.search(r"<pre>(.*?)</pre>", page, re.S).group(1)
        # The request for "/" on our own listener, as Squid passed it on: its Via, the client's line.
        assert received.startswith("GET / HTTP/1.1\r\n"), received
        assert re.search(r"\r\nVia: 1\.1 korvane-test-squid", received), received
        assert "User-Agent: &lt;script&gt;agent()&lt;/script&gt;" in received, received
        # The page is no reason to keep a connection the parent still owes an answer on; the next
        # request goes through the parent as usual.
        _, body = get(proxy, f"http://127.0.0.1:{site.http_port}/markup.html")
        assert body == MARKUP
    finally:
        squid.stop()


def test_proxytest_with_a_parent_that_answers_without_connecting_back(proxy, site):
    refusing = RawOrigin(lambda request: b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    try:
        parent(proxy, refusing.port)
        proxy.start()
        _, page = get(proxy, f"http://xx--proxytest.127.0.0.1:{site.http_port}/")
        assert f"<tr><td>127.0.0.1:{refusing.port} failed to connect back</td></tr>" in page, page
        assert len(refusing.received) == 1 and refusing.received[0].startswith(b"GET http://127.0.0.1:")
    finally:
        refusing.stop()
