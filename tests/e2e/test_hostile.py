"""Hostile peers: slow and malformed clients, request smuggling, bad servers, overload."""
import os
import resource
import socket
import time

from conftest import FILTER_FIELDS, add_entry, entry, free_port, guard_private_paths, raw_exchange, set_general, wait_for
from origins import RawOrigin, RecordingOrigin


def test_slow_clients_do_not_starve_a_normal_one(instance):
    set_general(instance, "timeout", 5)
    instance.start()
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    slow = []
    try:
        for _ in range(2000):
            s = socket.create_connection(("127.0.0.1", instance.port))
            s.sendall(b"G")  # one byte of a header that never ends
            slow.append(s)
        got = raw_exchange(instance.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\n"
                                          "Connection: close\r\n\r\n".encode(), wait=10)
        assert got.startswith(b"HTTP/1.1 200") and got.endswith(b"ok"), got[:100]
        assert instance.proc.poll() is None
    finally:
        for s in slow:
            s.close()
        origin.stop()


def test_bad_servers_end_in_an_error_and_free_the_worker(instance):
    set_general(instance, "timeout", 2)
    set_general(instance, "compressin", "true")
    instance.start()
    import gzip
    bomb = gzip.compress(b"\0" * (300 << 20))  # 300 MiB of zeros in a few hundred KiB
    cases = {
        # stops half-way through its body and keeps the connection open
        "stall": RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 40,
                           linger=30),
        # promises more than it sends, then closes
        "short": RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 40),
        # closes in the middle of a chunk
        "midchunk": RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              b"5\r\nhello\r\n8\r\nabc"),
        # a header that never ends
        "endless": RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\n" + b"X-Filler: yes\r\n" * 20000),
        # a compressed body far larger than the download buffer once decoded
        "bomb": RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                          % len(bomb) + bomb),
    }
    for name, origin in cases.items():
        try:
            got = raw_exchange(instance.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\n\r\n"
                                              .encode(), wait=15)
            head, _, body = got.partition(b"\r\n\r\n")
            if name in ("stall", "short"):
                assert len(body) < 100, "an incomplete body is never completed"
            elif name == "midchunk":
                assert b"hello" in body and not body.endswith(b"0\r\n\r\n"), body  # never a complete message
            elif name == "bomb":
                assert head.startswith(b"HTTP/1.1 502"), head[:100]  # decoding stops at its cap
            else:
                assert not head.startswith(b"HTTP/1.1 200"), head[:100]
        finally:
            origin.stop()
    # The workers came back: a normal request is still served.
    normal = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    try:
        got = raw_exchange(instance.port, f"GET http://127.0.0.1:{normal.port}/ HTTP/1.1\r\nHost: o\r\n"
                                          "Connection: close\r\n\r\n".encode())
        assert got.endswith(b"ok"), got[:100]
    finally:
        normal.stop()


def test_overload_is_refused_cleanly_and_recovers(instance):
    set_general(instance, "timeout", 3)
    instance.start("-t", "16")
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    holders = []
    try:
        for _ in range(60):  # far more than 16 workers: each holds one while its header never ends
            s = socket.create_connection(("127.0.0.1", instance.port))
            s.sendall(b"GET")
            holders.append(s)
        # Those that found no worker are closed at once; the others wait for their header.
        import select
        readable, _, _ = select.select(holders, [], [], 5)
        closed = 0
        for s in readable:
            try:
                closed += s.recv(1) == b""
            except ConnectionResetError:
                closed += 1
        assert closed > 0 and instance.proc.poll() is None
        for s in holders:
            s.close()
        time.sleep(4)
        got = raw_exchange(instance.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\n"
                                          "Connection: close\r\n\r\n".encode())
        assert got.endswith(b"ok"), got[:100]
    finally:
        origin.stop()


def _records(instance, url):
    """The sizes of the access-log records of `url`, in order."""
    import re
    records = re.finditer(rf" TCP_\w+/\d+ (\d+) \w+ {re.escape(url)} ", instance.access_text())
    return [int(m.group(1)) for m in records]


def _read_all(s, timeout):
    s.settimeout(timeout)
    got = b""
    try:
        while chunk := s.recv(1 << 20):
            got += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return got


def test_a_slow_reader_gets_everything_and_a_stalled_one_is_closed(instance, nginx):
    set_general(instance, "timeout", 8)
    instance.start(*instance.access_logs(extended=False))
    data = os.urandom(16 << 20)
    (nginx.root / "huge.bin").write_bytes(data)
    url = f"http://127.0.0.1:{nginx.http_port}/huge.bin"

    def reader():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a phone on a bad link
        s.connect(("127.0.0.1", instance.port))
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n".encode())
        return s, s.recv(4096)

    # A reader that pauses (a media player) gets the whole body, byte for byte.
    s, got = reader()
    time.sleep(5)
    got += _read_all(s, 20)
    s.close()
    assert got.partition(b"\r\n\r\n")[2] == data
    # One that never reads again is closed within the timeout, and its record says what it was
    # given, not what the origin had.
    s, got = reader()
    time.sleep(8 + 4)
    got += _read_all(s, 5)
    s.close()
    body = len(got.partition(b"\r\n\r\n")[2])
    wait_for(lambda: len(_records(instance, url)) == 2, what="both records")
    full, stalled = _records(instance, url)
    assert full == len(data)
    assert body <= stalled < len(data), (body, stalled)


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_a_large_chunked_body_reaches_an_http10_client_in_bounded_memory(instance, monkeypatch):
    # AddressSanitizer keeps freed blocks in quarantine: resident memory would count every block the
    # relay ever freed, not what it holds.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    instance.start()  # the download buffer: 4 MiB
    block = os.urandom(1 << 20)
    chunked = b"".join(b"100000\r\n" + block + b"\r\n" for _ in range(64)) + b"0\r\n\r\n"
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked)
    small = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nsmall\r\n0\r\n\r\n")
    try:
        before = _rss_kib(instance.proc.pid)
        s = socket.create_connection(("127.0.0.1", instance.port))
        s.sendall(f"GET http://127.0.0.1:{origin.port}/ HTTP/1.0\r\n\r\n".encode())
        got, peak = b"", before
        s.settimeout(20)
        while chunk := s.recv(1 << 20):
            got += chunk
            peak = max(peak, _rss_kib(instance.proc.pid))
        s.close()
        head, _, body = got.partition(b"\r\n\r\n")
        assert body == block * 64, "the whole body, its end marked by the close"
        assert b"Content-Length" not in head and b"Transfer-Encoding" not in head, head
        assert (peak - before) < 32 * 1024, f"{(peak - before) // 1024} MiB more to pass on 64 MiB"
        # A body that fits the buffer gets its length, and the connection may go on.
        got = raw_exchange(instance.port, f"GET http://127.0.0.1:{small.port}/ HTTP/1.0\r\n\r\n".encode())
        assert b"\r\nContent-Length: 5\r\n" in got and got.endswith(b"\r\n\r\nsmall"), got
    finally:
        origin.stop()
        small.stop()


def test_servers_that_fail_after_the_request(instance):
    set_general(instance, "timeout", 2)
    instance.start()
    # A server that takes the body and never answers: the client hears within the timeout.
    silent = RawOrigin(lambda request: time.sleep(30))
    # A server that closes without a word: only what may be repeated is sent again.
    mute = RawOrigin(lambda request: None)
    try:
        got = raw_exchange(instance.port, f"POST http://127.0.0.1:{silent.port}/ HTTP/1.1\r\nHost: o\r\n"
                                          "Content-Length: 5\r\n\r\nhello".encode(), wait=12)
        assert got.startswith(b"HTTP/1.1 503"), got[:100]
        sent = []
        for method, body, times in [("GET", "", 2), ("PUT", "hello", 2), ("POST", "hello", 1)]:
            before = len(mute.received)
            raw_exchange(instance.port, f"{method} http://127.0.0.1:{mute.port}/ HTTP/1.1\r\nHost: o\r\n"
                                        f"Content-Length: {len(body)}\r\n\r\n{body}".encode(), wait=5)
            time.sleep(0.2)
            sent.append((method, len(mute.received) - before, times))
        assert all(n == times for _, n, times in sent), sent
    finally:
        silent.stop()
        mute.stop()


def test_clients_that_wait_pause_or_half_close(instance):
    set_general(instance, "timeout", 2)
    instance.start(*instance.access_logs(extended=False))
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    empty = RawOrigin(lambda request: b"HTTP/1.1 204 No Content\r\n\r\n", linger=10)
    target = f"http://127.0.0.1:{origin.port}/"
    try:
        # "Expect: 100-continue" on a body the proxy reads itself: the go-ahead comes at once.
        s = socket.create_connection(("127.0.0.1", instance.port), timeout=3)
        s.sendall(f"POST {target} HTTP/1.1\r\nHost: o\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n"
                  "Connection: close\r\n\r\n".encode())
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"x" * 2000)
        assert _read_all(s, 5).endswith(b"\r\n\r\nok")
        s.close()
        assert origin.received[-1].endswith(b"x" * 2000)

        # A header that trickles in a line at a time ends with the timeout of the whole header.
        s = socket.create_connection(("127.0.0.1", instance.port))
        s.sendall(f"GET {target} HTTP/1.1\r\n".encode())
        started = time.monotonic()
        try:
            while time.monotonic() - started < 10:
                time.sleep(0.5)
                s.sendall(b"X-Drip: 1\r\n")
        except OSError:
            pass
        assert time.monotonic() - started < 8, "the proxy kept reading a header that never ends"
        s.close()

        # A client that shuts its sending side after its request still gets the answer, logged.
        s = socket.create_connection(("127.0.0.1", instance.port))
        s.sendall(f"GET {target}half HTTP/1.1\r\nHost: o\r\n\r\n".encode())
        s.shutdown(socket.SHUT_WR)
        assert _read_all(s, 5).endswith(b"\r\n\r\nok")
        s.close()
        wait_for(lambda: f"GET {target}half " in instance.access_text(), what="the half-closed client's record")

        # A keep-alive client told "close" (a 204 without a length) is closed.
        s = socket.create_connection(("127.0.0.1", instance.port))
        s.sendall(f"GET http://127.0.0.1:{empty.port}/ HTTP/1.1\r\nHost: o\r\n\r\n".encode())
        s.settimeout(5)
        got = s.recv(4096)
        assert b"\r\nProxy-Connection: close\r\n" in got, got
        assert s.recv(4096) == b"", "the connection ends as the header said"
        s.close()
    finally:
        origin.stop()
        empty.stop()


def _cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_descriptor_exhaustion_backs_off_and_recovers(instance):
    set_general(instance, "timeout", 60)

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (96, 96))
    instance.start(preexec_fn=few_descriptors)
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    holders = []
    try:
        for _ in range(150):  # more than the proxy can hold: each keeps a worker and a descriptor
            s = socket.create_connection(("127.0.0.1", instance.port))
            s.sendall(b"G")
            holders.append(s)
        instance.wait_log("Too many open files")  # the descriptors ran out
        time.sleep(1)
        lines_before = instance.log_text().count("\n")
        cpu_before = _cpu_seconds(instance.proc.pid)
        time.sleep(2)
        cpu = _cpu_seconds(instance.proc.pid) - cpu_before
        new_lines = instance.log_text().count("\n") - lines_before
        assert cpu < 0.5, f"{cpu:.2f} s of CPU in 2 s: the accept loop spins"
        assert new_lines <= 20, f"{new_lines} log lines in 2 s"
        assert instance.proc.poll() is None
    finally:
        for s in holders:
            s.close()
    try:
        def served():
            got = raw_exchange(instance.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\n"
                                              "Connection: close\r\n\r\n".encode())
            return got.endswith(b"ok")
        wait_for(served, timeout=20, what="the proxy to serve again")
    finally:
        origin.stop()


# Request smuggling and malformed requests. Each payload is one request as its sender means it
# (the "/smuggled" text would be a second request to a lenient reader). `status` is what the
# client must get: the status line's code, or None when the proxy may also just close.
S = "GET /smuggled HTTP/1.1\r\nHost: o\r\n\r\n"  # 35 bytes, 0x23
POST = "POST {t} HTTP/1.1\r\nHost: o\r\n"
CHUNKED = POST + "Transfer-Encoding: chunked\r\n"
SMUGGLING = [
    ("length and chunked", POST + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + S, 400),
    ("two lengths", POST + "Content-Length: 0\r\nContent-Length: 35\r\n\r\n" + S, 400),
    ("signed length", POST + "Content-Length: +35\r\n\r\n" + S, 400),
    ("huge length", POST + "Content-Length: 99999999999999999999999\r\n\r\n" + S, 400),
    ("space before colon", POST + "Transfer-Encoding : chunked\r\nContent-Length: 35\r\n\r\n" + S, 400),
    ("folded coding", POST + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400),
    ("coding list", POST + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 501),
    ("odd coding", POST + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501),
    ("0x size", CHUNKED + "\r\n0x23\r\n" + S + "\r\n0\r\n\r\n", None),
    ("CR in chunk extension", CHUNKED + "\r\n23;a\rb\r\n" + S + "\r\n0\r\n\r\n", None),
    ("bare LF in chunks", CHUNKED + "\r\n23\n" + S + "\n0\n\n", None),
    ("size overflow", CHUNKED + "\r\n10000000000000023\r\n" + S + "\r\n0\r\n\r\n", None),
    ("duplicate host", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nHost: evil.test\r\n\r\n", 400),
    ("NUL in a header", "GET {t} HTTP/1.1\r\nHost: o\r\nX-A: a\0\r\n" + S, None),
    ("NUL in the target", "GET {t}a\0b HTTP/1.1\r\nHost: o\r\n\r\n", None),
    ("over-long line", "GET {t} HTTP/1.1\r\nHost: o\r\nX-Long: " + "a" * 100000 + "\r\n\r\n", None),
    # Request lines that are no request: answered, never read as a scheme and a host.
    ("asterisk target", "OPTIONS * HTTP/1.1\r\nHost: o\r\n\r\n", 400),
    ("method as target", "GET GET {t} HTTP/1.1\r\nHost: o\r\n\r\n", 400),
    ("authority as target", "GET host:80 HTTP/1.1\r\nHost: o\r\n\r\n", 400),
    ("authority with a long port", "GET example.com:8080 HTTP/1.1\r\nHost: o\r\n\r\n", 400),
    # Normalised: one request reaches the origin, with the body it was sent.
    ("bare LF header", "GET {t} HTTP/1.1\nHost: o\nConnection: close\n\n", 200),
    ("body on a GET", "GET {t} HTTP/1.1\r\nHost: o\r\nContent-Length: 35\r\nConnection: close\r\n\r\n" + S, 200),
    ("chunked body", CHUNKED + "Connection: close\r\n\r\n23\r\n" + S + "\r\n0\r\n\r\n", 200),
]


def test_smuggling_payloads_never_become_two_requests(instance):
    set_general(instance, "timeout", 3)
    instance.start()
    failures = []
    for name, payload, status in SMUGGLING:
        origin = RecordingOrigin()
        try:
            text = payload.replace("{t}", f"http://127.0.0.1:{origin.port}/t").replace("{p}", str(instance.port))
            got = raw_exchange(instance.port, text.encode("latin-1"), wait=5)
            time.sleep(0.2)  # what the proxy forwarded has reached the origin
            lines = origin.request_lines()
            if len(lines) > 1 or any(b"smuggled" in line for line in lines):
                failures.append(f"{name}: the origin read {lines}")
            if status is not None and not got.startswith(b"HTTP/1.1 %d" % status):
                failures.append(f"{name}: the client got {got[:60]!r}, not {status}")
            if status == 200 and len(lines) != 1:
                failures.append(f"{name}: the origin read {lines}, not the one request")
            elif status == 200 and S in payload and origin.requests[0][2] != S.encode():
                failures.append(f"{name}: the origin got the body {origin.requests[0][2]!r}")
        finally:
            origin.stop()
    assert not failures, "\n".join(failures)
    assert instance.proc.poll() is None


# Answers the proxy gives before it has read the request body: the unread body must never be read
# as the next request. `target` is the request's URL ({o}: the recording origin, {closed}: a port
# nobody listens on, {p}: the proxy itself).
EARLY_ANSWERS = [
    ("url filter block", "http://127.0.0.1:{o}/private/x"),
    ("template command", "http://xx--template[nofile].127.0.0.1:{o}/"),
    ("unreachable server", "http://127.0.0.1:{closed}/"),
    ("unknown scheme", "gopher://127.0.0.1:{o}/"),
    ("request into the proxy", "http://127.0.0.1:{p}/"),
]


def test_an_answer_before_the_body_never_reads_the_body_as_a_request(instance):
    guard_private_paths(instance)
    set_general(instance, "timeout", 3)
    set_general(instance, "maxubuffer", "1K")  # larger bodies are streamed, so unread when answered
    instance.start()
    failures = []
    for name, target in EARLY_ANSWERS:
        origin = RecordingOrigin()
        try:
            url = target.format(o=origin.port, closed=free_port(), p=instance.port)
            inner = (f"GET http://127.0.0.1:{origin.port}/smuggled HTTP/1.1\r\nHost: o\r\n"
                     f"X-Pad: {'a' * 2000}\r\n\r\n")
            framings = {
                "sized": f"Content-Length: {len(inner)}\r\n\r\n{inner}",
                "chunked": f"Transfer-Encoding: chunked\r\n\r\n{len(inner):x}\r\n{inner}\r\n0\r\n\r\n",
            }
            for framing, rest in framings.items():
                got = raw_exchange(instance.port, f"POST {url} HTTP/1.1\r\nHost: o\r\n{rest}".encode(), wait=4)
                answers = got.count(b"\r\nX-RequestID: ")
                if answers != 1:
                    failures.append(f"{name}, {framing}: {answers} answers: {got[:80]!r}")
            time.sleep(0.2)
            if any(b"smuggled" in line for line in origin.request_lines()):
                failures.append(f"{name}: the origin read {origin.request_lines()}")
        finally:
            origin.stop()
    assert not failures, "\n".join(failures)


# ---- hostile URLs: long, beyond ASCII, with control bytes ---------------------------------------

def url_fetch(instance, target: bytes):
    """One request for `target` (bytes as they go on the wire) through the proxy: (status, head, body)."""
    got = raw_exchange(instance.port, b"GET " + target + b" HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n",
                       wait=10)
    head, _, body = got.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, head, body


def nginx_requests(nginx):
    """The request lines nginx has logged so far."""
    log = nginx.dir / "access.log"
    return [line.split(b" ", 1)[1] for line in log.read_bytes().splitlines()] if log.exists() else []


def test_long_urls_are_carried_whole_and_keyed_whole(instance, nginx):
    instance.start(*instance.access_logs())
    echo = f"http://127.0.0.1:{nginx.http_port}/echo/".encode()
    # Two URLs past 2 KiB that differ only at their end are two objects, each with its own body.
    pad = b"?pad=" + b"p" * 2100 + b"&msg="
    for msg, cache in ((b"EVIL", b"MISS"), (b"GOOD", b"MISS"), (b"EVIL", b"HIT"), (b"GOOD", b"HIT")):
        status, head, body = url_fetch(instance, echo + pad + msg)
        assert (status, body) == (200, b"/echo/" + pad + msg + b"\n"), (msg, head, body[-40:])
        assert cache in head, (msg, head)

    # 3,000 bytes reach the origin whole; past the cache's key limit a URL is fetched every time,
    # never stored under a shortened key.
    for size, second in ((3000, b"HIT"), (5000, b"MISS")):
        target = echo + b"?n=" + b"q" * (size - len(echo) - 3)
        path = target[len(echo) - len(b"/echo/"):]
        assert len(target) == size
        for cache in (b"MISS", second):
            status, head, body = url_fetch(instance, target)
            assert (status, body) == (200, path + b"\n"), (size, head, body[-40:])
            assert cache in head, (size, head)
        assert b"GET " + path + b" HTTP/1.1" in nginx_requests(nginx)
        assert target.decode() in instance.access_text() and target.decode() in instance.extended_text()

    # Beyond 8 KiB, as sent or once its bytes beyond ASCII are escaped, the target is refused with
    # a page, never shortened into another URL; so is a request line too long to read whole.
    before = len(nginx_requests(nginx))
    for target in (echo + b"?x=" + b"y" * 8200, echo + b"?x=" + b"\xe9" * 3000, echo + b"?x=" + b"z" * 70000):
        status, head, body = url_fetch(instance, target)
        assert status == 414 and b"Address too long" in body, (len(target), head)
    assert len(nginx_requests(nginx)) == before
    wait_for(lambda: sum(" 414 " in line or "/414 " in line for line in instance.access_records()) == 3,
             what="three 414 records")
    assert instance.proc.poll() is None


def test_bytes_beyond_ascii_are_escaped_once_and_control_bytes_refused(instance, nginx):
    add_entry(instance, "url-filtering", entry("deny", FILTER_FIELDS, {
        "enabled": "true", "comment": "one file, written with its raw bytes", "file": "/secr\u00e9t\\.txt$"}))
    instance.start()
    with open(os.fsencode(nginx.root) + b"/caf\xc3\xa9.txt", "wb") as f:
        f.write(b"accented\n")
    site = f"http://127.0.0.1:{nginx.http_port}".encode()

    status, head, body = url_fetch(instance, site + b"/caf\xc3\xa9.txt")
    assert (status, body) == (200, b"accented\n"), head
    assert nginx_requests(nginx)[-1] == b"GET /caf%C3%A9.txt HTTP/1.1"

    # Raw bytes and escapes in either case are one URL: one object, the second spelling a hit.
    for spelling, cache in ((b"\xc3\xa9", b"MISS"), (b"%c3%a9", b"HIT"), (b"%C3%A9", b"HIT")):
        status, head, body = url_fetch(instance, site + b"/echo/caf" + spelling + b"?q=%2f")
        assert (status, body) == (200, b"/echo/caf%C3%A9?q=%2f\n"), (spelling, head)
        assert cache in head, (spelling, head)

    # The filter's entry matches every spelling; a neighbour passes.
    for spelling in (b"\xc3\xa9", b"%c3%a9", b"%C3%A9"):
        status, head, body = url_fetch(instance, site + b"/secr" + spelling + b"t.txt")
        assert b"X-Template: blocked" in head, (spelling, head)
    assert url_fetch(instance, site + b"/echo/secr%C3%A9t.txt2")[0] == 200

    # Control bytes (and hosts beyond ASCII) are refused, never dropped into another URL.
    before = len(nginx_requests(nginx))
    for target in (site + b"/echo/a\x01b", site + b"/echo/a\x7fb", site + b"/echo/a\x00b", site + b"/echo/a\x1bb#x",
                   b"http://caf\xc3\xa9.example/", b"http://caf%C3%A9.example/"):
        status, head, _ = url_fetch(instance, target)
        assert status == 400, (target, head)
    assert len(nginx_requests(nginx)) == before
    assert instance.proc.poll() is None
