"""The header filter and the MIME filter end to end: lines taken out of and added to requests (as the
origin reads them) and responses (as the client reads them, fetched or stored), a response blocked
by its type, and the "mime" URL command's page."""
from conftest import entry, raw_exchange, set_section, wait_for
from origins import RawOrigin

HEADER_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "header", "value", "direction"]
MIME_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "host", "file", "mime", "template"]


def get(instance, url, *lines):
    """One request through the proxy on a connection of its own: (head, body) of the answer."""
    request = f"GET {url} HTTP/1.1\r\nHost: o\r\n" + "".join(f"{line}\r\n" for line in lines) + "Connection: close\r\n\r\n"
    head, _, body = raw_exchange(instance.port, request.encode()).partition(b"\r\n\r\n")
    return head, body


def test_header_filter_takes_lines_out_and_adds_lines_both_ways(instance):
    set_section(instance, "header-filtering", "<enabled>true</enabled><mode>false</mode>" + "".join(
        entry(kind, HEADER_FIELDS, {"enabled": "true", **fields}) for kind, fields in [
            # User-Agent is written from the proxy's own field: naming it here changes nothing.
            ("remove", {"header": "^(X-Secret|User-Agent)$", "direction": "requests"}),
            ("remove", {"header": "^X-Powered-By$", "direction": "responses"}),
            ("add", {"header": "X-Added", "value": "to the server", "direction": "requests"}),
            ("add", {"header": "X-Filtered", "value": "yes", "direction": "responses"}),
        ]))
    instance.start(*instance.access_logs(extended=False))
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: max-age=600\r\n"
                                       b"X-Powered-By: Origin/1.0\r\nX-Other: kept\r\n\r\nok")
    try:
        url = f"http://127.0.0.1:{origin.port}/a"
        for served, records in (("fetched", 1), ("stored", 2)):
            head, body = get(instance, url, "User-Agent: Probe/1", "X-Secret: s", "X-Other: o")
            assert body == b"ok", (served, head, body)
            assert b"X-Powered-By" not in head, (served, head)
            assert b"\r\nX-Other: kept" in head and b"\r\nX-Filtered: yes" in head, (served, head)
            wait_for(lambda: len(instance.access_records()) >= records, what=f"the {served} response's record")
        assert len(origin.received) == 1, "the second answer came from the cache"
        sent = origin.received[0]
        assert b"X-Secret" not in sent and b"\r\nX-Added: to the server\r\n" in sent, sent
        assert b"\r\nX-Other: o\r\n" in sent and b"\r\nUser-Agent: Probe/1\r\n" in sent, sent
        instance.wait_log("removed: from client: X-Secret: s")
        instance.wait_log("added: to server: X-Filtered: yes")
    finally:
        origin.stop()


def test_mime_filter_blocks_by_type_and_shows_its_verdict(instance):
    set_section(instance, "mime-filtering", "<enabled>true</enabled><mode>true</mode><template></template>" +
                entry("allow", MIME_FIELDS, {"enabled": "true", "comment": "pages only", "mime": "^text/html"}))
    instance.start(*instance.access_logs())

    def answer(request):
        image = request.startswith(b"GET /img ")
        kind = b"image/png" if image else b"text/html; charset=utf-8"
        body = b"PNG-BYTES" if image else b"<p>page</p>"
        return (b"HTTP/1.1 200 OK\r\nContent-Type: " + kind + b"\r\nCache-Control: max-age=600\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body) + body)

    origin = RawOrigin(answer)
    try:
        base = f"127.0.0.1:{origin.port}"
        head, page = get(instance, f"http://{base}/img")
        assert b"X-Template: blocked" in head and b"PNG-BYTES" not in page, (head, page)
        head, page = get(instance, f"http://{base}/page")
        assert head.startswith(b"HTTP/1.1 200") and page == b"<p>page</p>", (head, page)
        wait_for(lambda: len(instance.access_records()) >= 2, what="both records")
        blocked = instance.access_records()[0]
        assert " TCP_DENIED/403 " in blocked and f" GET http://{base}/img " in blocked, blocked
        assert '"mime-filter image/png"' in instance.extended_records()[0]

        # The command shows the verdict instead of the response, for a fetched and a stored one.
        head, page = get(instance, f"http://xx--mime.{base}/img")
        assert head.startswith(b"HTTP/1.1 200") and b"PNG-BYTES" not in page, (head, page)
        assert b"MIME filter match for 127.0.0.1/img" in page and b"Content-Type: image/png" in page
        assert b"<td>Global Policy</td>" in page, page
        head, page = get(instance, f"http://xx--mime.{base}/page")
        assert b"<td>None</td>" in page and b"charset=utf-8" in page, page
        assert [r.split(b"\r\n")[0] for r in origin.received] == [b"GET /img HTTP/1.1", b"GET /page HTTP/1.1",
                                                                   b"GET /img HTTP/1.1"], \
            "a blocked response is never stored; the stored page answers the command"
    finally:
        origin.stop()


def test_mime_filter_judges_answers_without_a_body(instance):
    """A HEAD, a 204 and a 304 never pass where the GET of the same thing would be blocked."""
    from test_interface_editor import global_form, replace, send
    set_section(instance, "mime-filtering", "<enabled>false</enabled><mode>false</mode><template></template>" +
                entry("deny", MIME_FIELDS, {"enabled": "true", "comment": "no images", "mime": "^image/"}))
    instance.start()

    def answer(request):
        line = request.split(b"\r\n")[0]
        if b"/empty-image" in line:
            return b"HTTP/1.1 204 No Content\r\nContent-Type: image/gif\r\n\r\n"
        if b"/empty" in line:
            return b"HTTP/1.1 204 No Content\r\n\r\n"
        if b"if-none-match" in request.lower():
            return b'HTTP/1.1 304 Not Modified\r\nETag: "v1"\r\n\r\n'
        kind = b"image/png" if b"/img" in line else b"text/html"
        head = b"HTTP/1.1 200 OK\r\nContent-Type: " + kind + b'\r\nETag: "v1"\r\nCache-Control: max-age=600\r\n'
        return head + (b"Content-Length: 3\r\n\r\n" if line.startswith(b"HEAD") else b"Content-Length: 3\r\n\r\nabc")

    origin = RawOrigin(answer)
    try:
        base = f"127.0.0.1:{origin.port}"
        # Stored while the filter is off; then the filter is switched on.
        assert get(instance, f"http://{base}/img")[1] == b"abc"
        assert "must be" not in send(instance, "/config", replace(global_form(instance, "mime-filtering"), F0="true"))

        def status(method, path, *lines):
            request = (f"{method} http://{path if path.startswith('xx--') else base + path} HTTP/1.1\r\nHost: o\r\n" + "".join(f"{l}\r\n" for l in lines) +
                       "Connection: close\r\n\r\n")
            head = raw_exchange(instance.port, request.encode()).partition(b"\r\n\r\n")[0]
            return head.split(b" ", 2)[1].decode(), b"X-Template: blocked" in head

        cases = [
            (("HEAD", "/img-other"), ("403", True)),
            (("HEAD", "/page"), ("200", False)),
            (("GET", "/empty-image"), ("403", True)),
            (("GET", "/empty"), ("204", False)),
            # Past the cache ("fresh"), the origin's 304 names no type: the stored copy the client is
            # told to reuse is an image. Without a stored copy there is no type to judge.
            (("GET", f"xx--fresh.{base}/img", 'If-None-Match: "v1"'), ("403", True)),
            (("GET", f"xx--fresh.{base}/page", 'If-None-Match: "v1"'), ("304", False)),
            (("GET", "/img", 'If-None-Match: "v1"', "Cache-Control: no-cache"), ("403", True)),
        ]
        for request, expected in cases:
            assert status(*request) == expected, request
    finally:
        origin.stop()
