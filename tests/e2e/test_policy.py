"""Policy end to end: a profile earned by a rule selects a deny entry of the URL filter."""
import re

from conftest import curl, edit_config, guard_private_paths, raw_exchange, set_field, wait_for
from origins import RawOrigin


def test_a_profile_selects_a_deny_entry(instance):
    guard_private_paths(instance)
    instance.start(*instance.access_logs())
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    try:
        base = f"http://127.0.0.1:{origin.port}"
        blocked = raw_exchange(instance.port, f"GET {base}/private/x HTTP/1.1\r\nHost: o\r\n\r\n".encode())
        head, _, page = blocked.partition(b"\r\n\r\n")
        assert b"X-Template: blocked" in head, head
        assert b"/private/x" in page, "the block page names what was blocked"
        assert origin.received == [], "a blocked request never reaches the origin"
        passed = raw_exchange(instance.port, f"GET {base}/public HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"
                                               .encode())
        assert passed.startswith(b"HTTP/1.1 200") and passed.endswith(b"ok")
        wait_for(lambda: len(instance.access_records()) >= 2, what="both records")
        records = instance.access_records()
        assert re.fullmatch(rf"\d+\.\d{{3}} \d+ 127\.0\.0\.1 TCP_DENIED/403 \d+ GET {base}/private/x anonymous@127\.0\.0\.1 DIRECT/korvane text/html",
                            records[0]), records[0]
        assert " TCP_MISS/200 2 GET " in records[1]
        ext = instance.extended_records()[0]
        assert f'"GET {base}/private/x" 403 ' in ext and '"guarded"' in ext, ext
    finally:
        origin.stop()


def test_url_commands(instance):
    guard_private_paths(instance)
    instance.start()
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    try:
        def get(host_prefix, path, extra=""):
            return raw_exchange(instance.port, f"GET http://{host_prefix}127.0.0.1:{origin.port}{path} HTTP/1.1\r\n"
                                               f"Host: o\r\n{extra}\r\n".encode())

        # "filter" shows the deciding entry instead of fetching.
        shown = get("xx--filter.", "/private/x")
        assert shown.startswith(b"HTTP/1.1 200"), shown[:200]
        assert b"URL filter match for 127.0.0.1/private/x" in shown
        assert b"guarded requests" in shown and b"<td>guarded</td>" in shown, "the entry with its fields"
        assert b"<td>None</td>" in get("XX--FILTER.", "/public")

        # Without an access rule that grants it, "bypass" does not switch the filter off.
        assert b"X-Template: blocked" in get("xx--bypass.", "/private/x")

        # "template" answers with the named page.
        assert b"X-Template: nofile" in get("xx--template[nofile].", "/")

        # A link followed from a page fetched with commands is redirected to carry them on.
        moved = get("", "/next", f"Referer: http://xx--fresh.127.0.0.1:{origin.port}/first\r\n")
        assert moved.startswith(b"HTTP/1.1 302"), moved
        assert f"\r\nLocation: http://xx--fresh.127.0.0.1:{origin.port}/next\r\n".encode() in moved

        # An ordinary command fetches the clean URL.
        fetched = get("xx--fresh.", "/public")
        assert fetched.startswith(b"HTTP/1.1 200") and fetched.endswith(b"ok")
        assert len(origin.received) == 1 and origin.received[0].startswith(b"GET /public HTTP/1.1\r\n")
        assert b"xx--" not in origin.received[0], "the origin never sees the commands"
    finally:
        origin.stop()


def test_a_block_page_of_ones_own_shows_the_request(instance):
    # The example page of the shipped configuration, enabled, named by the deny entry.
    (instance.dir / "policy.html").write_text("@CLIENT[user-agent]@ may not read @HTTP_HOST@@HTTP_FILE@\n")
    guard_private_paths(instance, template="policy")
    set_field(instance, "templates", "directory", instance.dir)
    edit_config(instance, r"<enabled>false</enabled>(\s*<comment>Example: a page of your own)",
                r"<enabled>true</enabled>\1", regex=True)
    instance.start()
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    try:
        got = raw_exchange(instance.port, f"GET http://127.0.0.1:{origin.port}/private/x HTTP/1.1\r\nHost: o\r\n"
                                          "User-Agent: Probe <b>1</b>\r\n\r\n".encode())
        head, _, page = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 403 Forbidden\r\n") and b"X-Template: policy" in head, head
        assert page == b"Probe &lt;b&gt;1&lt;/b&gt; may not read 127.0.0.1/private/x\n", page
    finally:
        origin.stop()


def test_a_page_named_by_a_status_replaces_the_origins_answer(instance, nginx):
    (instance.dir / "policy.html").write_text("Nothing at @HTTP_FILE@\n")
    set_field(instance, "templates", "directory", instance.dir)
    edit_config(instance, r"<enabled>false</enabled>(\s*<comment>Example: a page of your own.*?<name>)policy"
                          r"(</name>.*?<status>)403", r"<enabled>true</enabled>\g<1>404\g<2>404", regex=True)
    instance.start(*instance.access_logs())
    missing = curl(instance, "-s", "-D", "-", f"http://127.0.0.1:{nginx.http_port}/status/x").stdout
    assert missing.startswith(b"HTTP/1.1 404") and b"X-Template: 404" in missing, missing
    assert missing.endswith(b"Nothing at /status/x\n")
    found = curl(instance, "-s", f"http://127.0.0.1:{nginx.http_port}/index.html").stdout
    assert found == (nginx.root / "index.html").read_bytes(), "other answers pass"
    wait_for(lambda: len(instance.access_records()) == 2, what="both records")
    assert " TCP_MISS/404 " in instance.access_records()[0]
