"""The URL blacklist end to end: category lists written by the test, requests through curl blocked or
passed to nginx, and the interface's "/urlbl" search."""
from conftest import curl, entry, raw_exchange, set_section, wait_for

URLBL_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "categories", "template"]


def write_lists(root):
    """Three categories; "games" lists a domain whole and a path of the origin's own address."""
    for category, domains, urls in [
        ("games", "blocked.test\r\nCAPS.test\r\n", "127.0.0.1/private\n"),
        ("news", "news.test\n", ""),
        ("unused", "localhost\n", ""),
    ]:
        d = root / category
        d.mkdir(parents=True)
        (d / "domains").write_text(domains)
        if urls:
            (d / "urls").write_text(urls)


def configure(instance, lists, mode="false"):
    set_section(instance, "urlblacklist",
                f"<enabled>true</enabled><mode>{mode}</mode><directory>{lists}</directory><template></template>" +
                entry("allow", URLBL_FIELDS, {"enabled": "true", "comment": "news is fine", "categories": "news"}) +
                entry("block", URLBL_FIELDS, {"enabled": "true", "comment": "no games",
                                              "categories": "news,games,missing"}))


def fetch(instance, url):
    out = curl(instance, "-s", "-o", "-", "-w", "\n%{http_code}", url)
    assert out.returncode == 0, out.stderr
    body, _, status = out.stdout.rpartition(b"\n")
    return int(status), body


def test_listed_hosts_and_paths_get_the_block_page(instance, nginx, tmp_path):
    (nginx.root / "private").mkdir(exist_ok=True)
    (nginx.root / "private" / "x.html").write_text("secret")
    lists = tmp_path / "lists"
    write_lists(lists)
    configure(instance, lists)
    instance.start(*instance.access_logs())
    assert "loaded 3 categories" in instance.log_text()

    port = nginx.http_port
    for url, category in [(f"http://blocked.test:{port}/", "games"),
                          (f"http://www.blocked.test./x", "games"),  # a subdomain, a trailing dot
                          (f"http://caps.test:{port}/", "games"),  # listed in capitals
                          (f"http://127.0.0.1:{port}/PRIVATE/x.html", "games")]:
        status, body = fetch(instance, url)
        assert status == 403 and f"is in the blacklisted {category} category".encode() in body, (url, body[:400])
    # Passed on: another path of a listed address, a category no entry names, and an exception of the
    # allow list (news.test does not resolve: the origin's error).
    assert fetch(instance, f"http://127.0.0.1:{port}/private/../index.html")[0] == 200
    status, body = fetch(instance, f"http://localhost:{port}/private/x.html")
    assert status == 200 and body == b"secret"
    status, body = fetch(instance, f"http://news.test:{port}/")
    assert b"blacklisted" not in body

    wait_for(lambda: sum(" TCP_DENIED/403 " in r for r in instance.access_records()) == 4, what="the records")
    assert '"urlbl games"' in instance.extended_text()
    log = instance.log_text()
    assert "match found in games category" in log and "blocked blocked.test/" in log


def interface(instance, path, body=None):
    method = "POST" if body is not None else "GET"
    lines = [f"{method} http://korvane{path} HTTP/1.1", "Host: korvane", "Referer: http://korvane/urlbl",
             "Connection: close"]
    data = (body or "").encode()
    if body is not None:
        lines += ["Content-Type: application/x-www-form-urlencoded", f"Content-Length: {len(data)}"]
    answer = raw_exchange(instance.port, ("\r\n".join(lines) + "\r\n\r\n").encode() + data)
    head, _, page = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    return page.decode(errors="replace")


def test_interface_searches_the_lists(instance, tmp_path):
    lists = tmp_path / "lists"
    write_lists(lists)
    configure(instance, lists, mode="true")  # deny by default must not shut out the interface
    instance.start()

    page = interface(instance, "/urlbl")
    assert '<a href="urlbl" aria-current="page">URL blacklist</a>' in page
    for category in ("games", "news", "unused"):
        assert f'<input type="checkbox" name="{category}" checked>' in page
    assert '<table class="list">' not in page

    page = interface(instance, "/urlbl", "show=true&games=on&unused=on&domain=%22%3E%3Ci%3Eblock")
    assert 'value="&quot;&gt;&lt;i&gt;block"' in page and "<i>" not in page
    assert '<input type="checkbox" name="news">' in page
    assert "<td>blocked.test</td>" not in page, "the pattern holds more than the name"

    page = interface(instance, "/urlbl", "show=true&games=on&unused=on")
    assert "<td>games</td><td>blocked.test</td><td>/</td>" in page
    assert "<td>games</td><td>127.0.0.1</td><td>/private</td>" in page
    assert "<td>unused</td><td>localhost</td><td>/</td>" in page
    assert "news.test" not in page
    page = interface(instance, "/urlbl", "show=true&games=on&file=%5E%2Fpriv")
    assert "/private" in page and "blocked.test" not in page
