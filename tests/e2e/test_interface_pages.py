"""The web interface's status pages through the proxy: their markup, everything echoed escaped, and
the form token that every state change needs (a foreign page can make a browser send a request,
never read the token)."""
import email.utils
import re
import socket
import threading
import time

import pytest

from conftest import curl, raw_exchange, wait_for
from test_cache import Origin

TOKEN = re.compile(r'<input type="hidden" name="token" value="([0-9a-f]{64})">')


def interface(instance, path, body=None, *headers, referer="http://korvane/log"):
    """One interface request from a page of the interface; (response head, page)."""
    method = "POST" if body is not None else "GET"
    lines = [f"{method} http://korvane{path} HTTP/1.1", "Host: korvane", "Connection: close", *headers]
    if referer:
        lines.append(f"Referer: {referer}")
    data = (body or "").encode()
    if body is not None:
        lines += ["Content-Type: application/x-www-form-urlencoded", f"Content-Length: {len(data)}"]
    answer = raw_exchange(instance.port, ("\r\n".join(lines) + "\r\n\r\n").encode() + data)
    head, _, page = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    return head.decode(errors="replace"), page.decode(errors="replace")


def token_of(instance):
    found = TOKEN.search(interface(instance, "/log")[1])
    assert found, "the log page's form carries the token"
    return found.group(1)


def log_size(page):
    found = re.search(r'name="size" value="(-?\d+)"', page)
    assert found, page[-2000:]
    return int(found.group(1))


@pytest.fixture
def proxy(instance):
    instance.start()
    return instance


def connections_alone(instance):
    """The connections page once only its own request is active: the worker of the previous request
    may still be finishing it (its access-log records, the close) after the client has the answer."""
    return wait_for(lambda: (lambda page: "<b>Total Active Connections: 1</b>" in page and page)(
        interface(instance, "/connections")[1]), what="the earlier requests to end")


def test_status_pages_markup_and_escaping(proxy, nginx):
    # An upstream connection to pool (nginx keeps it open), and a name in the DNS cache.
    assert curl(proxy, f"http://localhost:{nginx.http_port}/index.html").returncode == 0
    wait_for(lambda: "<td>common</td>" in interface(proxy, "/pool")[1], what="the pooled connection")

    cases = [
        ("/connections", ['<tr class="listhead"><td colspan="7" align="center"><b>Transferring</b></td></tr>',
                          "<td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td><td>URL</td><td>Age</td>",
                          # the request for the page is being served while it is drawn
                          "<b>Total Active Connections: 1</b>", "<td>127.0.0.1</td>",
                          "Client pool size: "]),
        ("/dnscache", ['<tr class="listhead"><td>Hostname</td><td>IP address</td><td>Age</td></tr>',
                       '<tr class="listeven"><td>localhost</td><td>127.0.0.1</td><td>']),
        ("/pool", ["<td>Protocol</td><td>Host</td><td>Port</td><td>Username</td><td>Age</td><td>Privacy</td>",
                   f'<tr class="listeven"><td>http</td><td>localhost</td><td>{nginx.http_port}</td>'
                   "<td>(none)</td><td>"]),
        ("/log", ['<form action="log" method="POST">', 'name="clear"', '<table class="list">']),
        ("/cache", ['<td align="center" colspan="2">Cache information</td>',
                    '<tr class="listeven"><td>Memory cache</td><td>', '<form action="cache" method="POST">',
                    '<option value="January" selected>January', 'name="maepoch"', 'name="delete"']),
    ]
    for path, fragments in cases:
        page = connections_alone(proxy) if path == "/connections" else interface(proxy, path)[1]
        for fragment in fragments:
            assert fragment in page, f"{path}: {fragment!r} missing"
        label = path[1:]
        assert f'<li><a href="{label}" aria-current="page">' in page, f"{path} in the menu, marked as the page shown"

    # The headers page shows the request that asked for it, every name and value as text.
    head, page = interface(proxy, "/headers", None, "X-Test: <script>alert(1)</script>")
    assert '<td colspan="2" align="center">Unfiltered</td>' in page and "Filtered</td>" in page
    assert "<td>X-Test</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>" in page
    assert "<script>alert" not in page
    # Both halves list the request, the row classes running on across them.
    assert page.count("&lt;script&gt;") == 2
    assert len(re.findall(r'<tr class="list(even|odd)"><td>', page)) >= 8


def test_log_page_escapes_and_changes_only_with_token(proxy):
    # A foreign Referer is logged with its text: markup in a log line stays text on the page.
    interface(proxy, "/stats", referer="http://evil.test/<img src=x onerror=alert(1)>")
    head, page = interface(proxy, "/log", "pattern=invalid+referer")
    assert "invalid referer (http://evil.test/&lt;img src=x onerror=alert(1)&gt;)" in page
    assert "<img src=x" not in page
    assert 'name="pattern" value="invalid referer"' in page
    assert "web interface request without referer" not in page, "the pattern selects lines"
    head, page = interface(proxy, "/log", "pattern=%22%3E%3Cb%3E")
    assert 'value="&quot;&gt;&lt;b&gt;"' in page and '"><b>' not in page

    token = token_of(proxy)
    before = log_size(interface(proxy, "/log")[1])
    refused = [
        ("size=7", "/log", ()),                                  # no token
        (f"size=7&token={'0' * 64}", "/log", ()),                 # a wrong one
        (f"size=7&token={token}", "/l", ()),                      # a path that only begins the page's
        (f"size=7&token={token}", "/log?", ("Origin: http://evil.test",)),  # another site's form
    ]
    for body, path, headers in refused:
        head, page = interface(proxy, path, body, *headers)
        assert log_size(page) == before, (body, path, headers)
        if not headers:
            assert "Reload the page and try again" in page, (body, path)
    assert "invalid origin (http://evil.test)" in proxy.log_text()

    head, page = interface(proxy, "/log", f"size=100001&token={token}")
    assert log_size(page) == before and "from 0 to 100000" in page
    head, page = interface(proxy, "/log", f"size=7&token={token}", "Origin: http://korvane")
    assert log_size(page) == 7
    head, page = interface(proxy, "/log", f"clear=on&size=&token={token}")
    assert "invalid referer" not in page, "cleared"
    assert len(re.findall(r'<tr class="list(even|odd)"><td>', page)) <= 2


def test_cache_page_lists_escapes_and_deletes_with_token(proxy):
    origin = Origin()
    try:
        # A key holding markup (as a client other than a browser may send it), and a plain one.
        hostile = f"http://127.0.0.1:{origin.port}/p%22%3E%3Cb%3Ex?q=<i>"
        plain = f"http://127.0.0.1:{origin.port}/plain.txt"
        for url in (hostile, hostile, plain, plain):
            assert curl(proxy, url).stdout == b"cached body\n"
        search = "show=yes&pattern=127%5C.0&mbcurtime=on&abcurtime=on"
        head, page = interface(proxy, "/cache", search)
        assert '<tr class="listhead"><td><b>URL</b></td>' in page
        assert "listed 2 files" in page, page[-3000:]
        assert "<i>" not in page and "<b>x" not in page and "q=&lt;i&gt;" in page
        links = re.findall(r'<a href="(http://xx--cache\.127\.0\.0\.1:[^"]*)">', page)
        assert len(links) == 2 and not any(c in link for link in links for c in '<> '), links
        link = next(link for link in links if link.endswith("/plain.txt"))

        # The row's link opens the object's page through the "cache" URL command.
        shown = curl(proxy, link).stdout.decode(errors="replace")
        assert "<tr><td>Size</td><td>" in shown and "Nothing found" not in shown, shown[-2000:]
        assert "<td>Flags</td><td>" in shown and "Cache-Control: max-age=3600" in shown

        # Deleting needs the token: without it the objects stay.
        head, page = interface(proxy, "/cache", search + "&delete=on")
        assert "Reload the page and try again" in page
        head, page = interface(proxy, "/cache", search)
        assert "listed 2 files" in page
        token = TOKEN.search(page).group(1)
        head, page = interface(proxy, "/cache", "show=yes&pattern=plain&mbcurtime=on&abcurtime=on&delete=on"
                               f"&token={token}")
        assert "deleted 1 files" in page and "listed 0 files" in page
        head, page = interface(proxy, "/cache", search)
        assert "listed 1 files" in page and "plain.txt" not in page
        assert "Nothing found" in curl(proxy, link).stdout.decode(errors="replace")
    finally:
        origin.stop()


def test_cache_times_are_gmt_in_a_zone_with_daylight_saving(instance, monkeypatch):
    """The object's page labels its times GMT: so they are, in a proxy five hours west of Greenwich
    with summer time, for a winter and a summer date alike; and the search's "before now" takes an
    object stored a moment ago."""
    monkeypatch.setenv("TZ", "XST+5XDT,M3.2.0,M11.1.0")  # for the proxy started below
    dates = {"winter": "Sat, 15 Jan 2022 12:45:26 GMT", "summer": "Fri, 15 Jul 2022 12:45:26 GMT"}
    origin = Origin()
    origin.body = lambda request: (
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCache-Control: max-age=3600\r\nLast-Modified: %s\r\n\r\n"
        b"body\n" % dates[request.split(b" ")[1].decode().strip("/")].encode())
    try:
        instance.start()
        for name, date in dates.items():
            assert curl(instance, f"http://127.0.0.1:{origin.port}/{name}").stdout == b"body\n"
            shown = curl(instance, f"http://xx--cache.127.0.0.1:{origin.port}/{name}").stdout.decode()
            assert f"<tr><td>Last modified</td><td>{date}</td></tr>" in shown, shown[-1500:]
            retrieved = re.search(r"<tr><td>Retrieved</td><td>([^<]*)</td></tr>", shown).group(1)
            assert abs(email.utils.parsedate_to_datetime(retrieved).timestamp() - time.time()) < 600, retrieved
        head, page = interface(instance, "/cache", "show=yes&pattern=&mbcurtime=on&abcurtime=on")
        assert "listed 2 files" in page, page[-2000:]
    finally:
        origin.stop()


def test_token_belongs_to_the_login(instance):
    from test_access import rule, set_access
    set_access(instance, True, rule("allow", addresses="127.0.0.1", interface_username="admin",
                                    interface_password="secret"),
               rule("allow", addresses="127.0.0.2"))
    instance.start()
    head, page = interface(instance, "/log", "username=admin&password=secret")
    cookie = re.search(r"Set-Cookie: (login=[^;]+);", head).group(1)
    token = TOKEN.search(page).group(1)
    before = log_size(page)

    # The same token without the login: the login form, nothing changed.
    head, page = interface(instance, "/log", f"size=9&token={token}")
    assert "Web interface login" in page and 'name="size"' not in page
    # A client whose rule has no login holds a token of its own (of its address and rule), which
    # the login's pages refuse.
    with socket.create_connection(("127.0.0.1", instance.port), timeout=5,
                                  source_address=("127.0.0.2", 0)) as s:
        s.sendall(b"GET http://korvane/log HTTP/1.1\r\nHost: korvane\r\nConnection: close\r\n\r\n")
        other = b""
        while chunk := s.recv(65536):
            other += chunk
    other_token = TOKEN.search(other.decode(errors="replace")).group(1)
    assert other_token != token
    head, page = interface(instance, "/log", f"size=9&token={other_token}", f"Cookie: {cookie}")
    assert log_size(page) == before and "Reload the page" in page
    head, page = interface(instance, "/log", f"size=9&token={token}", f"Cookie: {cookie}")
    assert log_size(page) == 9


def test_charts_of_the_last_hour_without_a_performance_file(instance, nginx):
    # No performance file: the charts come from the samples kept in memory all the same.
    instance.start("-r", "")
    for _ in range(20):
        assert curl(instance, f"http://localhost:{nginx.http_port}/index.html").returncode == 0

    def requests_drawn():
        page = interface(instance, "/stats")[1]
        found = re.search(r'Requests per second<br><b class="chartnow">[0-9.]+</b><br>'
                          r'<span class="chartpeak">peak ([0-9.]+)</span>', page)
        return found and float(found.group(1)) > 0 and page

    page = wait_for(requests_drawn, timeout=15, what="a sample holding the requests")
    for label in ("Requests per second", "Bytes per second in and out", "Active connections"):
        assert f'role="img" aria-label="{label} over the last hour' in page, label
    block = page[page.index('<table class="charts">'):]
    block = block[:block.index("</table>")]
    # Drawn by the server: no script, nothing the browser would fetch.
    assert "<script" not in block and "src=" not in block and "href=" not in block
    lines = re.findall(r'<polyline [^>]*points="([^"]*)"', block)
    assert len(lines) == 4, "requests, bytes in, bytes out, connections"
    # The requests' line rises above the base line where the requests were (the right edge).
    heights = [float(pair.split(",")[1]) for pair in lines[0].split()]
    assert min(heights) < 58.0, lines[0]
    assert not (instance.dir / "performance.log").exists()

    connections = connections_alone(instance)
    assert '<table class="charts">' in connections
    # The prefetch queue has its place in the menu and an empty page area.
    assert '<li><a href="prefetch">Prefetch queue</a></li>' in connections


def test_login_cookie_is_a_server_session_that_ends_with_the_password(instance):
    from test_access import rule, set_access
    set_access(instance, True, rule("allow", addresses="127.0.0.1", interface_username="admin",
                                    interface_password="secret"))
    instance.start()

    def login(password):
        head, page = interface(instance, "/log", f"username=admin&password={password}")
        found = re.search(r"Set-Cookie: login=([^;]+);", head)
        assert found and "Top Menu" in page, head
        return found.group(1)

    def logged_in(cookie):
        return "Top Menu" in interface(instance, "/log", None, f"Cookie: login={cookie}")[1]

    # Same user, same password: two sessions, neither a function of the credentials.
    first, second = login("secret"), login("secret")
    assert first != second
    assert all(re.fullmatch(r"[0-9a-f]{64}", c) for c in (first, second)), (first, second)
    assert logged_in(first) and logged_in(second)
    assert not logged_in(first[:-1] + ("0" if first[-1] != "0" else "1")), "a guessed neighbour"

    # The password is changed (a load of the edited file): every session of the user ends, and
    # setting the old password again does not bring them back.
    def load(cookie):
        token = TOKEN.search(interface(instance, "/load", None, f"Cookie: login={cookie}")[1]).group(1)
        page = interface(instance, "/load", f"filename=config.xml&overwrite=yes&token={token}",
                         f"Cookie: login={cookie}", referer="http://korvane/load")[1]
        assert "File loaded" in page, page[-1500:]

    set_access(instance, True, rule("allow", addresses="127.0.0.1", interface_username="admin",
                                    interface_password="changed"))
    load(second)
    assert not logged_in(first) and not logged_in(second)
    third = login("changed")
    set_access(instance, True, rule("allow", addresses="127.0.0.1", interface_username="admin",
                                    interface_password="secret"))
    load(third)
    assert not logged_in(first) and not logged_in(third)
    assert logged_in(login("secret"))


def test_plain_passwords_of_an_old_file_are_saved_as_hashes(instance):
    from test_access import rule, set_access
    set_access(instance, True,
               rule("allow", addresses="127.0.0.1", interface_username="admin", interface_password="secret"),
               rule("allow", addresses="10.9.9.9", username="bob", password="s3cret"))
    instance.config.chmod(0o644)  # as an older installation left it
    instance.start()
    assert (instance.dir / "korvane.key").stat().st_mode & 0o777 == 0o600

    def login(password):
        head, page = interface(instance, "/log", f"username=admin&password={password}")
        found = re.search(r"Set-Cookie: login=([^;]+);", head)
        return found.group(1) if found and "Top Menu" in page else None

    cookie = login("secret")
    assert cookie, "the value in clear still logs in"
    assert login("secret!") is None and login("") is None
    page = interface(instance, "/save", None, f"Cookie: login={cookie}", referer="http://korvane/save")[1]
    token = TOKEN.search(page).group(1)
    page = interface(instance, "/save", f"filename=config.xml&token={token}", f"Cookie: login={cookie}",
                     referer="http://korvane/save")[1]
    assert "File saved" in page
    text = instance.config.read_text()
    stored = r"\$pbkdf2-sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64}"
    assert re.search(rf"<interface_password>{stored}</interface_password>", text)
    assert re.search(rf"<password>{stored}</password>", text)
    assert "secret" not in text and "s3cret" not in text
    assert instance.config.stat().st_mode & 0o777 == 0o640, "no longer readable by everybody"
    # The session outlives the save: hashing the value is no change of the login.
    assert "Top Menu" in interface(instance, "/log", None, f"Cookie: login={cookie}")[1]

    instance.stop()
    instance.start()
    assert login("secret"), "the hash read back at start"
    assert login("Secret") is None


def test_failed_login_is_logged_and_said_on_the_form(instance):
    from test_access import rule, set_access
    set_access(instance, True, rule("allow", addresses="127.0.0.1", interface_username="admin",
                                    interface_password="secret"))
    instance.start()
    first = interface(instance, "/stats")[1]
    assert "Web interface login" in first and "Wrong" not in first, "a first visit is no failure"
    assert "login failed" not in instance.log_text()

    for user, password in (("admin", "wrong"), ("nobody", "secret")):
        page = interface(instance, "/stats", f"username={user}&password={password}")[1]
        assert "Web interface login" in page and "Top Menu" not in page
        assert page.count("Wrong user name or password.") == 1, page[-1500:]
    log = wait_for(lambda: instance.log_text().count("login failed") == 2 and instance.log_text(),
                   what="both failures logged")
    lines = [line for line in log.splitlines() if "login failed" in line]
    assert all("[IP:127.0.0.1] web interface login failed" in line for line in lines), lines
    assert "wrong" not in "".join(lines).replace("wrong user name", ""), "what was typed is not logged"


NEXT = re.compile(r'<a class="next" rel="next" href="([^"]*)">Next page</a>')


def next_path(page):
    """The path of a page's "Next page" link (its query unescaped), or None on the last page."""
    found = NEXT.search(page)
    return "/" + found.group(1).replace("&amp;", "&") if found else None


def cache_keys(page):
    return re.findall(r'<a href="http://xx--cache\.[^"]*">([^<]*)</a>', page)


def test_cache_page_lists_what_was_just_stored_newest_first_a_page_at_a_time(proxy):
    origin = Origin()
    try:
        keys = [f"http://127.0.0.1:{origin.port}/new{i}.txt" for i in range(6)]
        for url in keys:
            assert curl(proxy, url).stdout == b"cached body\n"
        newest_first = keys[::-1]

        # Without arguments: every object, newest first, though all were stored this minute (the
        # last may still be in use for a moment, as its writer finishes after the client has it).
        wait_for(lambda: "listed 6 files" in interface(proxy, "/cache")[1], what="the six objects unused")
        head, page = interface(proxy, "/cache")
        assert cache_keys(page) == newest_first, page[-3000:]
        assert "listed 6 files" in page and next_path(page) is None

        # The form sent as it is shown (minute precision, "now" not ticked) lists them too.
        now = time.localtime()
        months = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
                  "October", "November", "December"]
        before = (f"mbmonth={months[now.tm_mon - 1]}&mbday={now.tm_mday}&mbyear={now.tm_year}"
                  f"&mbhour={now.tm_hour:02d}&mbminute={now.tm_min:02d}")
        head, page = interface(proxy, "/cache", "show=yes&pattern=new&" + before +
                               "&mamonth=January&maday=1&mayear=1970&mahour=00&maminute=00")
        assert cache_keys(page) == newest_first, page[-3000:]

        # Two a page: the next link carries a cursor, and objects stored while paging neither
        # shift the pages nor show twice; the search's arguments go on with the link.
        head, page = interface(proxy, "/cache", "show=yes&pattern=new&rows=2")
        pages = [cache_keys(page)]
        link = next_path(page)
        assert link and "cursor=" in link and "pattern=new" in link and "rows=2" in link, link
        assert curl(proxy, f"http://127.0.0.1:{origin.port}/new-late.txt").returncode == 0
        while link:
            head, page = interface(proxy, link)
            pages.append(cache_keys(page))
            link = next_path(page)
        assert pages == [newest_first[0:2], newest_first[2:4], newest_first[4:6]], pages
    finally:
        origin.stop()


def test_log_page_pages_by_line_number(proxy):
    # Five lines to find, logged oldest first: each request from a foreign page is logged.
    for i in range(5):
        interface(proxy, "/stats", referer=f"http://evil.test/mark{i}")
    marks = lambda page: re.findall(r"evil\.test/mark(\d)", page)
    head, page = interface(proxy, "/log", "pattern=evil%5C.test%2Fmark&rows=2")
    assert marks(page) == ["4", "3"], page[-3000:]
    link = next_path(page)
    assert link and re.search(r"cursor=\d+", link) and "rows=2" in link, link
    # Lines logged meanwhile come before the cursor: the next page goes on where this one ended.
    interface(proxy, "/stats", referer="http://evil.test/mark9")
    head, page = interface(proxy, link)
    assert marks(page) == ["2", "1"], page[-3000:]
    head, page = interface(proxy, next_path(page))
    assert marks(page) == ["0"] and next_path(page) is None
    # The next link never carries what changes the ring.
    token = token_of(proxy)
    head, page = interface(proxy, "/log", f"rows=1&size=4000&token={token}")
    assert "size=" not in next_path(page) and "token" not in next_path(page)


def test_connections_page_pages_by_client_id(proxy):
    release = threading.Event()

    def slow(request):
        release.wait(15)
        return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: no-store\r\n\r\nok"

    origin = Origin(body=slow)
    clients = [threading.Thread(target=curl, args=(proxy, f"http://127.0.0.1:{origin.port}/slow{i}"))
               for i in range(4)]
    try:
        for c in clients:
            c.start()
        # The four requests and the page's own.
        wait_for(lambda: "Total Active Connections: 5" in interface(proxy, "/connections")[1],
                 what="four requests waiting on the origin")
        row = re.compile(r'<tr class="list(?:even|odd)"><td>(\d+)</td><td>127\.0\.0\.1</td><td>\d+</td>'
                         r'<td>[A-Z]+</td><td>([^<]*)</td>')
        # The worker of the previous page's request may still be finishing it: a page is read again
        # until only the four and itself are active.
        def settled(path, body=None):
            return wait_for(lambda: (lambda p: "Total Active Connections: 5" in p and p)(interface(proxy, path, body)[1]),
                            what="the earlier page's request to end")
        page = settled("/connections", "rows=2")
        pages = [row.findall(page)]
        link = next_path(page)
        assert len(pages[0]) == 2 and link and "rows=2" in link, page[-3000:]
        while link:
            page = settled(link)
            pages.append(row.findall(page))
            link = next_path(page)
        ids = [int(i) for p in pages for i, _ in p]
        assert [len(p) for p in pages] == [2, 2, 1] and ids == sorted(ids, reverse=True), pages
        shown = sorted(url.rsplit("/", 1)[-1] for p in pages for _, url in p if "/slow" in url)
        assert shown == [f"slow{i}" for i in range(4)], pages
    finally:
        release.set()
        for c in clients:
            c.join(20)
        origin.stop()
