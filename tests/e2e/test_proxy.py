"""The proxy end to end: curl and raw clients through Korvane to a real nginx and a raw origin."""
import json
import shlex
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import add_entry, curl, entry, free_port, raw_exchange, set_general, trust_ca, wait_for
from origins import RawOrigin


@pytest.fixture
def proxy(instance, nginx):
    trust_ca(instance, nginx.ca)
    instance.start(*instance.access_logs())
    return instance


def test_get_through_the_proxy_is_logged(proxy, nginx):
    result = curl(proxy, "-o", "-", f"http://127.0.0.1:{nginx.http_port}/index.html")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (nginx.root / "index.html").read_bytes()

    big = curl(proxy, "-o", "-", f"http://127.0.0.1:{nginx.http_port}/big.bin")
    assert big.stdout == (nginx.root / "big.bin").read_bytes()

    missing = curl(proxy, "-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{nginx.http_port}/status/x")
    assert missing.stdout == b"404"

    # Records are written once each answer has gone: the last one may still be on its way.
    access = wait_for(lambda: "TCP_MISS/404" in proxy.access_text() and proxy.access_text(), what="the records")
    assert f"TCP_MISS/200 {len(result.stdout)} GET http://127.0.0.1:{nginx.http_port}/index.html anonymous@127.0.0.1 " \
           f"DIRECT/127.0.0.1 text/html" in access
    extended = proxy.extended_text()
    assert f'"GET http://127.0.0.1:{nginx.http_port}/big.bin" 200 {5 * 1024 * 1024}' in extended


def test_keep_alive_and_pipelining(proxy, nginx):
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    result = curl(proxy, "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n", url, url)
    assert result.stdout.split() == [b"1", b"0"], "the second request reuses the connection"

    request = (f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").encode()
    got = raw_exchange(proxy.port, request * 2 + f"GET {url} HTTP/1.1\r\nConnection: close\r\n\r\n".encode())
    assert got.count(b"HTTP/1.1 200") == 3, got[:300]

    # The requests of one client reuse one upstream connection.
    served = [line.split()[0] for line in (nginx.dir / "access.log").read_text().splitlines()[-3:]]
    assert len(set(served)) == 1, served

    # A kept upstream connection the server has closed is replaced without the client noticing.
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")  # closes after each
    try:
        target = f"http://127.0.0.1:{origin.port}/"
        twice = raw_exchange(proxy.port, f"GET {target} HTTP/1.1\r\nHost: o\r\n\r\n".encode(), wait=1)
        s = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
        for _ in range(2):
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: o\r\n\r\n".encode())
            time.sleep(0.3)
        s.settimeout(3)
        got = b""
        while got.count(b"ok") < 2:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
        assert got.count(b"HTTP/1.1 200") == 2, got
    finally:
        origin.stop()

    old = raw_exchange(proxy.port, f"GET {url} HTTP/1.0\r\n\r\n".encode())
    assert old.startswith(b"HTTP/1.1 200") and b"Connection: close" in old.split(b"\r\n\r\n")[0] \
        or b"Proxy-Connection: close" in old.split(b"\r\n\r\n")[0]


def test_https_through_connect(instance, nginx):
    set_general(instance, "cportrange", f"443,{nginx.https_port}")
    proxy = instance
    proxy.start(*instance.access_logs(extended=False))
    result = curl(proxy, "--cacert", str(nginx.ca), "-o", "-", f"https://localhost:{nginx.https_port}/index.html")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (nginx.root / "index.html").read_bytes()
    # The record is written when the tunnel ends, just after curl has its answer.
    wait_for(lambda: f"CONNECT localhost:{nginx.https_port}" in proxy.access_text(), what="the CONNECT record")


def test_requests_that_would_loop_into_the_proxy_are_refused(proxy):
    for target in (f"127.0.0.1:{proxy.port}", f"127.0.0.3:{proxy.port}", f"localhost:{proxy.port}"):
        got = raw_exchange(proxy.port, f"GET http://{target}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head = got.partition(b"\r\n\r\n")[0]
        refused = head.startswith(b"HTTP/1.1 405") and b"X-Template: nofile" in head  # sent as logged
        assert refused or got.startswith(b"HTTP/1.1 503"), (target, got[:100])
    assert proxy.proc.poll() is None


def test_https_urls_are_fetched_over_verified_tls(proxy, nginx):
    got = raw_exchange(proxy.port, f"GET https://localhost:{nginx.https_port}/index.html HTTP/1.1\r\n"
                                   "Host: localhost\r\nConnection: close\r\n\r\n".encode())
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    assert got.endswith((nginx.root / "index.html").read_bytes())
    # The certificate names localhost and 127.0.0.1 only: another name is a failed connection.
    wrong = raw_exchange(proxy.port, f"GET https://127.0.0.2:{nginx.https_port}/ HTTP/1.1\r\n"
                                     "Host: x\r\nConnection: close\r\n\r\n".encode())
    assert wrong.startswith(b"HTTP/1.1 50"), wrong[:100]
    assert "TLS connection to 127.0.0.2 failed" in proxy.log_text()
    # The URL command "https" asks for the same over TLS from an http:// URL.
    commanded = raw_exchange(proxy.port, f"GET http://xx--https.localhost:{nginx.https_port}/index.html HTTP/1.1"
                                         "\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    assert commanded.startswith(b"HTTP/1.1 200") and commanded.endswith((nginx.root / "index.html").read_bytes())


def test_connect_refusals_are_errors_not_success(proxy, nginx):
    port = free_port()
    got = raw_exchange(proxy.port, f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert got.startswith(b"HTTP/1.1 403") or got.startswith(b"HTTP/1.1 50"), got[:100]
    got = raw_exchange(proxy.port, f"GET http://127.0.0.1:{port}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert got.startswith(b"HTTP/1.1 503"), got[:100]


@pytest.mark.parametrize("payload, status", [
    (b"POST http://ORIGIN/ HTTP/1.1\r\nHost: o\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    (b"POST http://ORIGIN/ HTTP/1.1\r\nHost: o\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd", 400),
    (b"POST http://ORIGIN/ HTTP/1.1\r\nHost: o\r\nContent-Length: +4\r\n\r\nabcd", 400),
    (b"GET http://ORIGIN/ HTTP/1.1\r\nHost : o\r\n\r\n", 400),
    (b"GET http://ORIGIN/ HTTP/1.1\r\nHost: o\r\nX-A: 1\r\n  folded\r\n\r\n", 400),
    (b"POST http://ORIGIN/ HTTP/1.1\r\nHost: o\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
    (b"GET http://bad\"host/ HTTP/1.1\r\nHost: o\r\n\r\n", 400),
])
def test_smuggling_shapes_never_reach_the_origin(proxy, payload, status):
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    try:
        got = raw_exchange(proxy.port, payload.replace(b"ORIGIN", f"127.0.0.1:{origin.port}".encode()))
        assert got.startswith(f"HTTP/1.1 {status}".encode()), got[:100]
        assert origin.received == []
    finally:
        origin.stop()


def test_bodies_both_ways_and_expect_continue(proxy):
    def echo(request):
        head, _, body = request.partition(b"\r\n\r\n")
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    origin = RawOrigin(echo)
    try:
        url = f"http://127.0.0.1:{origin.port}/echo"
        body = b"z" * 300000
        result = curl(proxy, "--data-binary", "@-", "-H", "Expect: 100-continue", "-o", "-", url, input=body)
        assert result.returncode == 0, result.stderr
        assert result.stdout == body, "a body larger than the upload buffer is streamed"

        chunked = raw_exchange(proxy.port, (
            f"POST {url} HTTP/1.1\r\nHost: o\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n").encode())
        assert chunked.startswith(b"HTTP/1.1 200"), chunked[:200]
        assert origin.received[-1].endswith(b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n") or \
            origin.received[-1].endswith(b"hello world")
    finally:
        origin.stop()


@pytest.mark.parametrize("answer, expect_status", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 60, None),   # cut short
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", None),  # cut inside a chunk
    (b"garbage that is not http\r\n\r\n", None),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 502),
    (b"HTTP/1.1 1 X\r\nContent-Length: 0\r\n\r\n", 502),                    # status not three digits
    (b"HTTP/1.1 600 Past\r\nContent-Length: 0\r\n\r\n", 502),                # nor from 100 to 599
    (None, 503),                                                             # accepts and closes
])
def test_broken_origins(proxy, answer, expect_status):
    origin = RawOrigin(lambda request: answer)
    try:
        got = raw_exchange(proxy.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\n\r\n".encode())
        if expect_status:
            assert got.startswith(f"HTTP/1.1 {expect_status}".encode()), got[:100]
        if expect_status == 502:
            assert got.startswith(b"HTTP/1.1 502 Service Temporarily Unavailable\r\n"), got[:100]
            assert b"\r\nX-Template: badresponse\r\n" in got, got[:300]
        elif got.startswith(b"HTTP/1.1 200") and b"Content-Length: 100" in got:
            assert len(got.partition(b"\r\n\r\n")[2]) < 100, "an incomplete body is never completed"
        elif b"chunked" in got:
            assert not got.endswith(b"0\r\n\r\n"), "no terminating chunk for a broken body"
    finally:
        origin.stop()


def test_transparent_request_on_a_second_listener(instance, nginx):
    second = free_port()  # a neighbour of the first port may belong to another test's server
    add_entry(instance, "network", entry("listen", ["enabled", "comment", "port", "address"], {
        "enabled": "true", "comment": "transparent", "port": second, "address": "127.0.0.1"}))
    instance.start(*instance.access_logs(extended=False))
    got = raw_exchange(second, f"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{nginx.http_port}\r\n"
                               "Connection: close\r\n\r\n".encode())
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    assert got.endswith((nginx.root / "index.html").read_bytes())
    loop = raw_exchange(second, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{second}\r\n\r\n".encode())
    assert b"X-Template: nofile" in loop, loop[:200]
    wait_for(lambda: "TCP_DENIED/405" in instance.access_text(), what="the 405 record")


def test_compression_as_the_general_section_says(instance, nginx):
    set_general(instance, "compressout", "true")
    set_general(instance, "compressin", "true")
    instance.start()
    index = (nginx.root / "index.html").read_bytes()
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"

    # A client that cannot read gzip gets the body the proxy asked for compressed, decoded.
    plain = raw_exchange(instance.port, f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    head, _, body = plain.partition(b"\r\n\r\n")
    assert b"Content-Encoding" not in head and body == index, head

    # One that can gets it compressed.
    result = curl(instance, "--compressed", "-D", "-", "-o", str(instance.dir / "body"), url)
    assert b"Content-Encoding: gzip" in result.stdout, result.stdout
    assert (instance.dir / "body").read_bytes() == index

    # A compressed body that does not decode never reaches a client that cannot read it.
    bad = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n"
                                    b"not gzip!!")
    try:
        got = raw_exchange(instance.port, f"GET http://127.0.0.1:{bad.port}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert got.startswith(b"HTTP/1.1 502"), got[:100]
    finally:
        bad.stop()


def test_answers_of_the_driver(instance):
    set_general(instance, "keeptimeout", 1)
    instance.start(*instance.access_logs())
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    try:
        base = f"http://127.0.0.1:{origin.port}"
        # A kept-alive client whose next header stops half-way gets a 408 and a record.
        got = raw_exchange(instance.port, f"GET {base}/ HTTP/1.1\r\nHost: o\r\n\r\nGET {base}/ HTTP/1.1\r\n".encode(),
                           wait=6)
        assert got.startswith(b"HTTP/1.1 200") and b"HTTP/1.1 408" in got, got[:300]
        # What the client gets, what its page shows as filter and reason, and what the extended
        # log keeps as filter name and reason.
        cases = [
            (b"NOT A REQUEST\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n", None,
             "security-restrictions invalid headers"),
            (b"GET gopher://host/ HTTP/1.1\r\nHost: o\r\n\r\n", b"HTTP/1.1 403", ("Security", "URL Filtering Policy"),
             "security bad protocol"),
            (b"GET /x HTTP/1.1\r\n\r\n", b"HTTP/1.1 403", ("Security", "malformatted request"),
             "security malformatted request"),
            (b"CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: o\r\n\r\n", b"HTTP/1.1 403",
             ("security-restrictions", "CONNECT:25"), "security-restrictions CONNECT:25"),
            (f"HEAD {base}/ HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n".encode(), b"HTTP/1.1 200", None, None),
        ]
        for payload, start, shown, logged in cases:
            got = raw_exchange(instance.port, payload)
            assert got.startswith(start), (payload, got[:100])
            if shown:
                assert f"<th>Filter</th><td>{shown[0]}</td>".encode() in got, (payload, got)
                assert f"<th>Reason</th><td>{shown[1]}</td>".encode() in got, (payload, got)
        head = raw_exchange(instance.port, f"HEAD {base}/ HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n".encode())
        assert head.endswith(b"\r\n\r\n"), "HEAD gets no body"
        access = wait_for(lambda: "/408" in instance.access_text() and instance.access_text(), what="the 408 record")
        for record in ("TCP_DENIED/408", "TCP_DENIED/400", "TCP_DENIED/403", "TCP_MISS/200"):
            assert record in access, record
        extended = instance.extended_text()
        for _, _, _, logged in cases:
            assert logged is None or f'"{logged}"' in extended, (logged, extended)
    finally:
        origin.stop()


@pytest.mark.parametrize("answer, client_sees", [
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     b"HTTP/1.1 200"),                                          # interim answers are skipped
    (b"just bytes, no header\n", b"just bytes"),                # HTTP/0.9: all of it is body
])
def test_unusual_but_valid_origins(proxy, answer, client_sees):
    origin = RawOrigin(lambda request: answer)
    try:
        got = raw_exchange(proxy.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\n\r\n".encode())
        assert client_sees in got, got[:200]
    finally:
        origin.stop()


def test_expectation_refused_by_the_server_reaches_the_client(proxy):
    origin = RawOrigin(lambda request: b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n",
                       refuse_expect=True)
    try:
        s = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
        s.sendall(f"POST http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\nExpect: 100-continue\r\n"
                  "Content-Length: 2000000\r\n\r\n".encode())
        got = s.recv(4096)
        s.close()
        assert got.startswith(b"HTTP/1.1 417"), got[:100]
    finally:
        origin.stop()


def goaccess_commands():
    """The goaccess command lines the README gives for the two access logs: {log file name: argv}."""
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    commands = [shlex.split(line) for line in readme.splitlines() if line.strip().startswith("goaccess ")]
    return {argv[1]: argv for argv in commands}


def test_access_logs_are_read_by_goaccess_and_rotate(instance, nginx):
    """Each record is a whole line as soon as its request is answered, and goaccess, run as the
    README says, parses every record of both logs: a miss, a hit, a tunnel and a refusal."""
    set_general(instance, "cportrange", f"443,{nginx.https_port}")
    trust_ca(instance, nginx.ca)
    instance.start(*instance.access_logs(), "-j", "1")
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                                       b"Cache-Control: max-age=3600\r\n\r\nok\n")
    try:
        cached = f"http://127.0.0.1:{origin.port}/page"
        requests = (["-A", "Mozilla/5.0 (X11; Linux)", "-e", "http://example.org/a b", cached],
                    [cached],
                    ["--cacert", str(nginx.ca), f"https://localhost:{nginx.https_port}/"],
                    ["gopher://127.0.0.1/"])
        for count, args in enumerate(requests, 1):
            curl(instance, "-o", "/dev/null", *args)
            # A record shows up whole, newline included, without waiting for the next one.
            wait_for(lambda: len(instance.access_records()) == count and len(instance.extended_records()) == count,
                     what=f"record {count} ended by its newline")
        assert [r.split()[3].split("/")[0] for r in instance.access_records()][:2] == ["TCP_MISS", "TCP_HIT"]
    finally:
        origin.stop()

    commands = goaccess_commands()
    assert set(commands) == {"access.log", "extended.log"}, commands
    for name, argv in commands.items():
        report = instance.dir / f"{name}.json"
        subprocess.run([*argv[:1], str(instance.dir / name), *argv[2:], "-o", str(report)],
                       capture_output=True, timeout=60, check=True)
        general = json.loads(report.read_text())["general"]
        assert (general["total_requests"], general["failed_requests"]) == (len(requests), 0), (name, general)

    instance.proc.send_signal(signal.SIGUSR1)
    wait_for(lambda: instance.rotated("access.log.gz"), what="a gzipped access log")
    wait_for(lambda: instance.rotated("extended.log.gz"), what="a gzipped extended log")
    assert not instance.rotated("access.log"), "only the compressed copy stays"


def test_refused_request_lines_keep_the_columns_of_both_logs(instance):
    instance.start(*instance.access_logs())
    origin = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    try:
        url = f"http://127.0.0.1:{origin.port}/"
        # A TLS hello on the plain port; a line whose method is read; and on a kept connection, a
        # refused line after a good request, whose method must not show again.
        for payload in (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
                        b"BREW coffee-pot HTTP/1.1\r\n\r\n",
                        f"GET {url} HTTP/1.1\r\nHost: o\r\n\r\n\x01\x02\r\n\r\n".encode()):
            assert b"HTTP/1.1 400" in raw_exchange(instance.port, payload), payload
        records = wait_for(lambda: len(instance.access_records()) == 4 and instance.access_records(),
                           what="four records")
        assert all(len(r.split(" ")) == 10 for r in records), records
        refused = [r.split(" ") for r in records if "TCP_DENIED/400" in r]
        assert [(f[5], f[6]) for f in refused] == [("-", "-"), ("BREW", "-"), ("-", "-")], refused
        extended = instance.extended_text()
        assert extended.count('"- -" 400') == 2 and '"BREW -" 400' in extended, extended
    finally:
        origin.stop()


@pytest.mark.parametrize("status, phrase", [
    (206, b"Partial Content"), (408, b"Request Timeout"), (416, b"Range Not Satisfiable"), (308, b"Permanent Redirect"),
])
def test_relayed_statuses_keep_their_reason_phrases(proxy, status, phrase):
    origin = RawOrigin(lambda request: b"HTTP/1.1 %d Whatever\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok" % status)
    try:
        got = raw_exchange(proxy.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\n"
                                       "Connection: close\r\n\r\n".encode())
        assert got.startswith(b"HTTP/1.1 %d %s\r\n" % (status, phrase)), got[:100]
    finally:
        origin.stop()
