"""The cache end to end: responses stored from a raw origin, served from memory, from disk after a
restart, revalidated, refused when they must not be kept, and never served corrupt."""
import os
import signal
import socket
import subprocess
import threading
import time
from email.utils import formatdate

import pytest

from conftest import curl, edit_config, set_field, set_general, wait_for
from origins import RawOrigin


class Origin(RawOrigin):
    """Answers every request with `self.headers` and `self.body`; records requests. A test changes
    the two between requests."""

    def __init__(self, headers=b"Cache-Control: max-age=3600\r\n", body=b"cached body\n"):
        self.headers = headers
        self.body = body
        super().__init__(self._answer)

    def _answer(self, request):
        if callable(self.body):
            return self.body(request)
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n" % len(self.body) +
                self.headers + b"\r\n" + self.body)


def get(instance, url, *headers):
    """curl through the proxy: (status, headers as a lower-case dict, body)."""
    args = ["-s", "-D", "-", "-o", "-"]
    for h in headers:
        args += ["-H", h]
    result = curl(instance, *args, url)
    assert result.returncode == 0, result.stderr
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, body


def codes(instance, count=None):
    """The cache codes of the access log, in order; waits for `count` records when given (a record
    is written once its response has gone out)."""
    if count:
        wait_for(lambda: len(instance.access_records()) >= count, what=f"{count} access records")
    return [line.split()[3].split("/")[0] for line in instance.access_records()]


@pytest.fixture
def cache(instance):
    instance.start(*instance.access_logs())
    return instance


def test_stored_served_from_memory_then_from_disk_after_a_restart(instance):
    origin = Origin()
    url = f"http://127.0.0.1:{origin.port}/page"
    instance.start(*instance.access_logs())
    status, fields, body = get(instance, url)
    assert (status, body) == (200, b"cached body\n")
    assert "MISS" in fields["x-cache"]
    status, fields, body = get(instance, url)
    assert (status, body) == (200, b"cached body\n")
    assert "HIT" in fields["x-cache"] and "age" in fields
    assert len(origin.received) == 1
    assert codes(instance, 2) == ["TCP_MISS", "TCP_HIT"]

    assert instance.stop() == 0
    journal = (instance.cache_dir / "journal").read_text()
    records = [line.split("\t") for line in journal.splitlines() if line]
    assert {r[1] for r in records} == {f"http://127.0.0.1:{origin.port}/page"}
    assert all(len(r) == 11 for r in records)
    assert not (instance.cache_dir / "journal.new").exists()

    instance.start(*instance.access_logs())
    status, fields, body = get(instance, url)
    assert (status, body) == (200, b"cached body\n")
    assert "HIT" in fields["x-cache"]
    assert len(origin.received) == 1  # from the disk store, not the origin
    assert codes(instance, 3)[-1] == "TCP_HIT"


def test_stale_copies_are_revalidated(cache):
    origin = Origin(headers=b'Cache-Control: max-age=0\r\nETag: "v1"\r\n'
                            b"Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n")
    url = f"http://127.0.0.1:{origin.port}/stale"
    get(cache, url)

    # Not modified: the stored body is served and the origin saw our validators.
    origin.body = lambda request: b"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: max-age=0\r\n\r\n"
    status, fields, body = get(cache, url)
    assert (status, body) == (200, b"cached body\n")
    asked = origin.received[-1].decode().lower()
    assert 'if-none-match: "v1"' in asked
    assert "if-modified-since: mon, 01 jan 2024 00:00:00 gmt" in asked
    assert codes(cache, 2)[-1] == "TCP_REFRESH_HIT"

    # Changed: the new response is served and replaces the copy, whatever its date says.
    fresh = b"new body\n"
    origin.body = lambda request: (b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nCache-Control: max-age=3600\r\n"
                                   b"Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n" + fresh)
    status, fields, body = get(cache, url)
    assert (status, body) == (200, fresh)
    assert codes(cache, 3)[-1] == "TCP_REFRESH_MISS"
    requests = len(origin.received)
    status, fields, body = get(cache, url)
    assert (status, body) == (200, fresh) and "HIT" in fields["x-cache"]
    assert len(origin.received) == requests


@pytest.mark.parametrize("headers, request_headers", [
    (b"Cache-Control: private, max-age=3600\r\n", ()),
    (b"Cache-Control: max-age=3600\r\nSet-Cookie: id=1\r\n", ()),
    (b"Cache-Control: no-store\r\n", ()),
    (b"Cache-Control: max-age=3600\r\nVary: *\r\n", ()),
    (b"Cache-Control: max-age=3600\r\n", ("Cookie: id=1",)),
    (b"Cache-Control: max-age=3600\r\n", ("Authorization: Basic dTpw",)),
])
def test_what_must_not_be_shared_is_not_stored(cache, headers, request_headers):
    origin = Origin(headers=headers)
    url = f"http://127.0.0.1:{origin.port}/personal"
    for _ in range(2):
        status, fields, body = get(cache, url, *request_headers)
        assert status == 200 and "HIT" not in fields.get("x-cache", "")
    assert len(origin.received) == 2
    assert not any(instance_file.is_file() for instance_file in cache.cache_dir.glob("??/*"))


def test_vary_keeps_a_copy_per_set_of_values(cache):
    origin = Origin(headers=b"Cache-Control: max-age=3600\r\nVary: Accept-Language\r\n")
    url = f"http://127.0.0.1:{origin.port}/varies"
    seen = []
    for language in ("en", "en", "fr", "en", "fr", "  fr  "):
        origin.body = b"in " + language.strip().encode()
        status, fields, body = get(cache, url, f"Accept-Language: {language}")
        seen.append(("HIT" in fields["x-cache"], body))
    assert seen == [(False, b"in en"), (True, b"in en"), (False, b"in fr"), (True, b"in en"), (True, b"in fr"),
                    (True, b"in fr")]
    assert len(origin.received) == 2
    # A change through the URL drops every copy.
    assert curl(cache, "-s", "-o", "/dev/null", "-d", "x", url).returncode == 0
    assert "HIT" not in get(cache, url, "Accept-Language: fr")[1]["x-cache"]


def test_age_and_dates(cache):
    now = time.time()
    # An upstream cache already held it for 100 seconds; Expires is measured from Date.
    origin = Origin(headers=b"Age: 100\r\nDate: %s\r\nExpires: %s\r\n" % (
        formatdate(now - 3600, usegmt=True).encode(), formatdate(now - 3000, usegmt=True).encode()))
    url = f"http://127.0.0.1:{origin.port}/aged"
    get(cache, url)
    status, fields, _ = get(cache, url)
    # Date an hour ago and a 600-second lifetime: stale, so checked with the origin again.
    assert len(origin.received) == 2

    origin.headers = b"Age: 100\r\nCache-Control: max-age=3600\r\n"
    url = f"http://127.0.0.1:{origin.port}/aged2"
    get(cache, url)
    status, fields, _ = get(cache, url)
    assert "HIT" in fields["x-cache"] and int(fields["age"]) >= 100

    origin.headers = b"Expires: 0\r\n"
    url = f"http://127.0.0.1:{origin.port}/expired"
    get(cache, url)
    get(cache, url)
    assert codes(cache, 6)[-1] != "TCP_HIT"


def test_a_post_invalidates_the_stored_copy(cache):
    origin = Origin()
    url = f"http://127.0.0.1:{origin.port}/resource"
    get(cache, url)
    assert "HIT" in get(cache, url)[1]["x-cache"]
    result = curl(cache, "-s", "-o", "/dev/null", "-d", "x=1", url)
    assert result.returncode == 0
    assert "HIT" not in get(cache, url)[1]["x-cache"]


def test_fresh_and_offline_commands(cache):
    origin = Origin()
    url = f"http://127.0.0.1:{origin.port}/cmd"
    get(cache, url)
    get(cache, f"http://xx--fresh.127.0.0.1:{origin.port}/cmd")
    assert len(origin.received) == 2
    status, _, body = get(cache, f"http://xx--offline.127.0.0.1:{origin.port}/cmd")
    assert (status, body) == (200, b"cached body\n")
    status, _, _ = get(cache, f"http://xx--offline.127.0.0.1:{origin.port}/not-there")
    assert status == 404
    assert len(origin.received) == 2


def test_bad_store_contents_are_a_miss_never_a_corrupt_hit(instance):
    origin = Origin()
    instance.start(*instance.access_logs())
    urls = [f"http://127.0.0.1:{origin.port}/file{i}" for i in range(3)]
    for url in urls:
        get(instance, url)
    assert instance.stop() == 0
    files = sorted(instance.cache_dir.glob("??/*"))
    assert len(files) == 3
    # One file changed (same length), one cut short; garbage lines in the journal.
    data = files[0].read_bytes()
    files[0].write_bytes(data[:-3] + b"XYZ")
    files[1].write_bytes(files[1].read_bytes()[:-4])
    with open(instance.cache_dir / "journal", "a") as journal:
        journal.write("\ngarbage\n1\t\t\t\n128\thttp://x/\tnot-a-number\t1\t2\t0\t0\t0\t0\t0\n\x00\x01\n")
    instance.start(*instance.access_logs())
    bodies = [get(instance, url)[2] for url in urls]
    assert bodies == [b"cached body\n"] * 3
    assert len(origin.received) == 3 + 2  # the damaged two fetched again, the intact one a hit


def test_a_download_cut_by_kill_is_never_served(instance):
    gate = []

    def slow(request):
        if b"/slow" not in request:
            return None
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nCache-Control: max-age=3600\r\n\r\n"
        gate.append(1)
        return head + b"a" * 1000  # then the connection lingers: never complete

    origin = RawOrigin(slow, linger=30)
    instance.start(*instance.access_logs())
    url = f"http://127.0.0.1:{origin.port}/slow"
    client = subprocess.Popen(["curl", "-s", "-x", f"http://127.0.0.1:{instance.port}", "-o", "/dev/null", url])
    wait_for(lambda: list(instance.cache_dir.glob("??/*")), what="the object's file")
    instance.proc.send_signal(signal.SIGKILL)
    instance.proc.wait()
    client.kill()
    client.wait()
    origin.linger = 0
    origin.respond = lambda request: (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                      b"Cache-Control: max-age=3600\r\n\r\nwhole")
    instance.start(*instance.access_logs())
    status, _, body = get(instance, url)
    assert (status, body) == (200, b"whole")
    assert "final state was invalid" in instance.log_text()
    # What the journal lists is what is on disk: the cut file went, the new one is there. The client
    # has its five bytes before the store has synced them: a stop in between would rightly journal
    # the object as unfinished, so the stop waits for the store to call it complete.
    def journaled():
        last = {}
        for line in (instance.cache_dir / "journal").read_text().splitlines():
            if line:
                fields = line.split("\t")
                last[fields[1]] = int(fields[0])
        return last

    wait_for(lambda: url in journaled() and not journaled()[url] & 0x1, what="the stored object's record")
    assert instance.stop() == 0
    last = journaled()
    assert list(last) == [url] and not last[url] & 0x1  # complete, not being written
    assert len(list(instance.cache_dir.glob("??/*"))) == 1


def test_a_full_store_still_serves_the_client(instance, tmp_path):
    """A store on a tmpfs that fills: the client gets its whole response, the proxy lives."""
    if os.geteuid() != 0:
        pytest.skip("needs a private tmpfs mount")
    mountpoint = tmp_path / "small"
    mountpoint.mkdir()
    edit_config(instance, f"<directory>{instance.cache_dir}</directory>", f"<directory>{mountpoint}</directory>")
    big = os.urandom(3 * 1024 * 1024)
    origin = Origin(body=big)
    # The proxy runs in a mount namespace of its own with a 2 MiB tmpfs over the store.
    script = (f"mount -t tmpfs -o size=2m tmpfs {mountpoint} && exec " +
              " ".join(instance.args("-f", *instance.access_logs())))
    with open(instance.dir / "stdout.txt", "w") as out:
        instance.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                         stdout=out, stderr=subprocess.STDOUT, cwd=instance.dir)
    instance.wait_log("proxy hostname")
    wait_for(lambda: socket.create_connection(("127.0.0.1", instance.port)).close() or True)
    for name in ("a", "b"):
        status, _, body = get(instance, f"http://127.0.0.1:{origin.port}/{name}")
        assert status == 200 and body == big
    assert "No space left on device" in instance.log_text()
    status, _, body = get(instance, f"http://127.0.0.1:{origin.port}/a")
    assert status == 200 and body == big
    assert instance.stop() == 0


def test_ranges_and_only_if_cached_from_a_stored_copy(cache):
    origin = Origin(body=b"0123456789")
    url = f"http://127.0.0.1:{origin.port}/digits"
    status, _, _ = get(cache, url, "Cache-Control: only-if-cached")
    assert status == 504 and not origin.received
    get(cache, url)
    # The client has the last byte a moment before the copy is complete; until then a range is
    # answered whole from the download.
    wait_for(lambda: get(cache, url, "Range: bytes=0-0")[0] == 206, what="the stored copy to be complete")
    for header, status_body in [("Range: bytes=2-4", (206, b"234")), ("Range: bytes=7-", (206, b"789")),
                                ("Range: bytes=-3", (206, b"789")), ("Range: bytes=1-2,5-6", (200, b"0123456789"))]:
        status, fields, body = get(cache, url, header)
        assert (status, body) == status_body, header
    status, fields, _ = get(cache, url, "Range: bytes=20-")
    assert status == 416 and fields["content-range"] == "bytes */10"
    assert len(origin.received) == 1


def test_a_stale_copy_serves_when_the_origin_is_gone_unless_it_forbade_it(cache):
    lenient = Origin(headers=b"Cache-Control: max-age=0\r\n", body=b"lenient")
    strict = Origin(headers=b"Cache-Control: max-age=0, must-revalidate\r\n", body=b"strict")
    for origin in (lenient, strict):
        get(cache, f"http://127.0.0.1:{origin.port}/x")
        origin.stop()
    status, fields, body = get(cache, f"http://127.0.0.1:{lenient.port}/x")
    assert (status, body) == (200, b"lenient") and fields.get("warning") == "110 stale cache"
    assert "using unvalidated cache for failed connection" in cache.log_text()
    status, _, body = get(cache, f"http://127.0.0.1:{strict.port}/x")
    assert status >= 500 and body != b"strict"


class SlowOrigin(RawOrigin):
    """Sends one sized response in 64 KiB pieces, 20 ms apart: later clients arrive mid-download."""

    def __init__(self, body):
        self.body = body
        super().__init__(None)

    def _handle(self, conn):
        conn.recv(65536)
        self.received.append(b"")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: max-age=600\r\n\r\n" % len(self.body))
        for at in range(0, len(self.body), 65536):
            conn.sendall(self.body[at:at + 65536])
            time.sleep(0.02)
        conn.close()


def test_clients_arriving_mid_download_follow_the_writer(cache):
    body = os.urandom(1024 * 1024)
    origin = SlowOrigin(body)
    url = f"http://127.0.0.1:{origin.port}/big"
    bodies = []

    def fetch():
        bodies.append(subprocess.run(["curl", "-s", "-x", f"http://127.0.0.1:{cache.port}", url],
                                     capture_output=True, timeout=60).stdout)

    clients = [threading.Thread(target=fetch) for _ in range(6)]
    clients[0].start()
    # The others come once the first response is being stored.
    wait_for(lambda: list(cache.cache_dir.glob("??/*")), what="the object's file")
    for client in clients[1:]:
        client.start()
        time.sleep(0.03)
    for client in clients:
        client.join()
    assert [len(b) for b in bodies] == [len(body)] * 6 and all(b == body for b in bodies)
    assert len(origin.received) == 1
    assert sorted(codes(cache, 6)) == ["TCP_HIT"] * 5 + ["TCP_MISS"]


def test_large_hits_arrive_whole_from_memory_and_after_a_restart(instance):
    body = os.urandom(300 * 1024)
    origin = Origin(body=body)
    url = f"http://127.0.0.1:{origin.port}/large"
    instance.start(*instance.access_logs())
    assert get(instance, url)[2] == body
    status, fields, got = get(instance, url)
    assert (status, got) == (200, body) and "HIT" in fields["x-cache"]
    assert instance.stop() == 0
    instance.start(*instance.access_logs())
    status, fields, got = get(instance, url)
    assert (status, got) == (200, body) and "HIT" in fields["x-cache"]
    assert len(origin.received) == 1


class FailingOrigin(RawOrigin):
    """Sends one 1 MiB response framed by length, chunks or the close, in 32 KiB pieces 30 ms apart;
    with `reset` the connection is reset half-way."""

    def __init__(self, framing, reset):
        self.body = os.urandom(1024 * 1024)
        self.framing, self.reset = framing, reset
        super().__init__(None)

    def _handle(self, conn):
        conn.recv(65536)
        self.received.append(b"")
        framing = {"length": b"Content-Length: %d\r\n" % len(self.body),
                   "chunked": b"Transfer-Encoding: chunked\r\n", "close": b"Connection: close\r\n"}[self.framing]
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + framing + b"Cache-Control: max-age=600\r\n\r\n")
        end = len(self.body) // 2 if self.reset else len(self.body)
        try:
            for at in range(0, end, 32768):
                piece = self.body[at:at + 32768]
                conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if self.framing == "chunked" else piece)
                time.sleep(0.03)
            if self.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            elif self.framing == "chunked":
                conn.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        conn.close()


# (origin's framing, how the download fails, the follower's HTTP version, curl's exit status for the
# follower: 0 whole, 18 a body it knows was cut, 56 a reset).
@pytest.mark.parametrize("framing, failure, version, exit_status", [
    ("chunked", None, "--http1.1", 0),
    ("close", None, "--http1.0", 0),
    ("length", "reset", "--http1.1", 18),
    ("chunked", "reset", "--http1.1", 18),
    ("close", "reset", "--http1.0", 56),
    ("chunked", "maxsize", "--http1.1", 18),
    ("close", "maxsize", "--http1.0", 56),
])
def test_a_client_following_a_download_that_fails_sees_it_cut(instance, framing, failure, version, exit_status):
    origin = FailingOrigin(framing, failure == "reset")
    if failure == "maxsize":
        set_field(instance, "cache", "maxsize", "512K")  # outgrown half-way by a body of unknown length
    instance.start(*instance.access_logs())
    url = f"http://127.0.0.1:{origin.port}/file"
    proxy = ["curl", "-s", "-D", "-", "-o", "-", "-x", f"http://127.0.0.1:{instance.port}"]
    first = subprocess.Popen(proxy + [url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: list(instance.cache_dir.glob("??/*")), what="the object's file")
    follower = subprocess.run(proxy + [version, url], capture_output=True, timeout=60)
    first.wait(timeout=60)
    head, _, body = follower.stdout.partition(b"\r\n\r\n")
    assert follower.returncode == exit_status, head
    assert (body == origin.body) == (exit_status == 0)
    chunked = b"transfer-encoding: chunked" in head.lower()
    assert chunked == (framing != "length" and version == "--http1.1")
    assert len(origin.received) == 1
    # The record says what the follower was really given.
    wait_for(lambda: len(instance.access_records()) >= 2, what="both records")
    hit = [r for r in (line.split() for line in instance.access_records()) if r[3].startswith("TCP_HIT")]
    assert len(hit) == 1 and int(hit[0][4]) == len(body)
    assert ("transfer failed" in instance.log_text()) == (exit_status != 0)


# A body the origin cut, going to an HTTP/1.0 client whose end of body is the close: as it comes
# from an origin that frames it by the close, or unchunked for it when too large to be held.
@pytest.mark.parametrize("framing", ["close", "chunked"])
def test_a_cut_body_ended_by_the_close_ends_with_a_reset(instance, framing):
    origin = FailingOrigin(framing, reset=True)
    set_general(instance, "maxdbuffer", "256K")
    instance.start(*instance.access_logs())
    url = f"http://127.0.0.1:{origin.port}/file"
    result = subprocess.run(["curl", "-s", "--http1.0", "-o", "/dev/null", "-x", f"http://127.0.0.1:{instance.port}",
                             url], capture_output=True, timeout=60)
    assert result.returncode == 56  # a reset, not a clean end that passes the cut body off as whole


def test_popular_objects_revalidated_under_load_stay_whole(cache):
    """Many clients of a few objects that go stale every second, from an origin that answers most
    revalidations with a new version: the proxy stays up and every body is the version its ETag
    names."""
    lock = threading.Lock()
    versions = [0]

    def body_of(version, size):
        unit = b"v%d;" % version
        return (unit * (size // len(unit) + 1))[:size]

    def answer(request):
        with lock:
            versions[0] += 1
            version = versions[0]
        if b"if-none-match" in request.lower() and version % 4 == 0:
            return b"HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=1\r\n\r\n"
        body = body_of(version, 1000 + version * 7919 % 90000)
        return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: max-age=1\r\nETag: \"%d\"\r\n\r\n"
                % (len(body), version) + body)

    origin = RawOrigin(answer)
    failures, served = [], [0]

    def client(n):
        deadline = time.monotonic() + 5
        i = 0
        while time.monotonic() < deadline:
            i += 1
            url = f"http://127.0.0.1:{origin.port}/popular{(n + i) % 3}"
            result = subprocess.run(["curl", "-s", "-D", "-", "-o", "-", "-x", f"http://127.0.0.1:{cache.port}", url],
                                    capture_output=True, timeout=30)
            head, _, body = result.stdout.partition(b"\r\n\r\n")
            etag = [line for line in head.split(b"\r\n") if line.lower().startswith(b"etag:")]
            if result.returncode != 0 or not head.startswith(b"HTTP/1.1 200") or not etag:
                failures.append((result.returncode, head))
                continue
            version = int(etag[0].split(b":", 1)[1].strip().strip(b'"'))
            if body != body_of(version, len(body)):
                failures.append(("torn", head))
            served[0] += 1

    clients = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    assert cache.proc.poll() is None, cache.log_text()[-2000:]
    assert "ASSERTION" not in cache.log_text()
    assert not failures, failures[:3]
    assert served[0] > 0 and versions[0] > 3


class BareOrigin:
    """Serves the files under `root` as many mirrors and registries do: Content-Length and
    Content-Type only, no Last-Modified, ETag, Expires or Cache-Control, and conditional requests
    answered in full. Records the paths asked for."""

    def __init__(self, root):
        import http.server

        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                origin.paths.append(self.path)
                path = (root / self.path.split("?")[0].lstrip("/")).resolve()
                if root.resolve() not in path.parents or not path.is_file():
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = path.read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            # BaseHTTPRequestHandler adds Server and Date only.

        self.paths = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def build_apt_repository(root, arch):
    """A real package, korvane-hello 1.0, in a minimal repository under root/debian with suite
    "korvane": Packages fetched by hash, as Debian's mirrors offer them."""
    import hashlib
    src = root / "src"
    (src / "DEBIAN").mkdir(parents=True)
    (src / "usr/share/doc/korvane-hello").mkdir(parents=True)
    (src / "usr/share/doc/korvane-hello/README").write_text("hello from a package\n" * 50)
    (src / "DEBIAN/control").write_text(
        "Package: korvane-hello\nVersion: 1.0\nArchitecture: all\nMaintainer: Tests <tests@example.test>\n"
        "Description: test package\n a package served by a test origin\n")
    pool = root / "debian/pool/main/k/korvane-hello"
    pool.mkdir(parents=True)
    deb = pool / "korvane-hello_1.0_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(src), str(deb)], check=True,
                   capture_output=True)
    data = deb.read_bytes()
    control = subprocess.run(["dpkg-deb", "--field", str(deb)], check=True, capture_output=True,
                             text=True).stdout
    packages = (control.rstrip("\n") + f"\nFilename: pool/main/k/korvane-hello/{deb.name}\nSize: {len(data)}\n"
                f"SHA256: {hashlib.sha256(data).hexdigest()}\n\n").encode()
    suite = root / "debian/dists/korvane"
    binary = suite / f"main/binary-{arch}"
    digest = hashlib.sha256(packages).hexdigest()
    (binary / "by-hash/SHA256").mkdir(parents=True)
    (binary / "Packages").write_bytes(packages)
    (binary / "by-hash/SHA256" / digest).write_bytes(packages)
    (suite / "Release").write_text(
        f"Suite: korvane\nCodename: korvane\nArchitectures: {arch} all\nComponents: main\n"
        f"Date: {formatdate(usegmt=True)}\nAcquire-By-Hash: yes\nSHA256:\n"
        f" {digest} {len(packages)} main/binary-{arch}/Packages\n")
    return deb


def test_packages_without_validators_are_hits_index_files_are_not(cache, tmp_path):
    """The shipped refresh rules keep package files (.deb, by-hash, npm tarballs) fresh for days
    though the origin sends neither validators nor expiry; index files keep what their headers
    give, which here is nothing: they are fetched again."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    www = tmp_path / "www"
    deb = build_apt_repository(www, arch)
    npm = www / "npm/left-pad"
    (npm / "-").mkdir(parents=True)
    (npm / "-/left-pad-1.3.0.tgz").write_bytes(os.urandom(3000))
    (www / "npm/left-pad/index.json").write_text('{"name": "left-pad"}\n')
    origin = BareOrigin(www)
    try:
        apt = tmp_path / "apt"
        for d in ("lists/partial", "cache/archives/partial", "parts", "out"):
            (apt / d).mkdir(parents=True)
        sources = apt / "sources.list"
        sources.write_text(f"deb [trusted=yes] http://127.0.0.1:{origin.port}/debian korvane main\n")
        options = ["-o", f"Dir::Etc::sourcelist={sources}", "-o", f"Dir::Etc::sourceparts={apt / 'parts'}",
                   "-o", f"Dir::State::lists={apt / 'lists'}", "-o", f"Dir::Cache={apt / 'cache'}",
                   "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=",
                   "-o", f"Acquire::http::Proxy=http://127.0.0.1:{cache.port}",
                   "-o", "Acquire::Languages=none", "-o", "APT::Sandbox::User=root", "-o", "Debug::NoLocking=1",
                   "-o", f"APT::Architecture={arch}"]
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

        def apt_get(*args):
            result = subprocess.run(["apt-get", "-q", *options, *args], cwd=apt / "out", env=env,
                                    capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, result.stdout + result.stderr
            return result

        apt_get("update")
        for _ in range(2):
            apt_get("download", "korvane-hello")
            got = apt / "out" / deb.name
            assert got.read_bytes() == deb.read_bytes()
            got.unlink()
        for _ in range(2):
            for path in ("/npm/left-pad/-/left-pad-1.3.0.tgz", "/npm/left-pad/index.json"):
                status, _, body = get(cache, f"http://127.0.0.1:{origin.port}{path}")
                assert (status, body) == (200, (www / path.lstrip("/")).read_bytes())
        wait_for(lambda: sum(".deb" in line for line in cache.access_records()) == 2, what="two .deb records")
        wait_for(lambda: sum("index.json" in line for line in cache.access_records()) == 2, what="metadata records")

        def served(fragment):
            return [line.split()[3].split("/")[0] for line in cache.access_records() if fragment in line]

        assert served(".deb") == ["TCP_MISS", "TCP_HIT"]
        assert served("left-pad-1.3.0.tgz") == ["TCP_MISS", "TCP_HIT"]
        assert served("index.json") == ["TCP_MISS", "TCP_REFRESH_MISS"]
        assert served("/by-hash/SHA256/") == ["TCP_MISS"]
        assert origin.paths.count(f"/debian/pool/main/k/korvane-hello/{deb.name}") == 1
        assert origin.paths.count("/npm/left-pad/-/left-pad-1.3.0.tgz") == 1
        assert origin.paths.count("/npm/left-pad/index.json") == 2

        # A second update finds the Release file stale (it said nothing) and fetches it again.
        apt_get("update")
        release = f"http://127.0.0.1:{origin.port}/debian/dists/korvane/Release"
        wait_for(lambda: len(served(release + " ")) == 2, what="Release records")
        assert served(release + " ") == ["TCP_MISS", "TCP_REFRESH_MISS"]
    finally:
        origin.stop()
