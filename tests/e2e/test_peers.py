"""The upstream peers the forwarding tests stand on, proven with curl straight through them to the
nginx origin: if one of these fails, a forwarding test's failure says nothing about the proxy."""
import socket
import struct
import subprocess

import pytest

from peers import Dante, Squid


def fetch(*args, out="%{http_code}"):
    return subprocess.run(["curl", "-sS", "-m", "20", "-o", "/dev/null", "-w", out, *args],
                          capture_output=True, text=True, timeout=30)


@pytest.fixture
def squid():
    server = Squid(icp=True, memory_cache=True)
    yield server
    server.stop()


def test_squid_relays_plain_and_connect(squid, nginx):
    proxy = f"http://127.0.0.1:{squid.port}"
    assert fetch("-x", proxy, f"http://127.0.0.1:{nginx.http_port}/index.html").stdout == "200"
    # CONNECT to a loopback port that is not 443: the test's configuration allows both.
    tls = fetch("-x", proxy, "--cacert", str(nginx.ca), f"https://127.0.0.1:{nginx.https_port}/index.html")
    assert tls.stdout == "200", tls.stderr


def icp_query(port, url, number):
    """One ICP query to 127.0.0.1:port; the reply's opcode, request number and URL."""
    payload = b"\0\0\0\0" + url.encode() + b"\0"
    packet = struct.pack("!BBHIIII", 1, 2, 20 + len(payload), number, 0, 0, 0) + payload
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(packet, ("127.0.0.1", port))
        reply = s.recv(65536)
    opcode, _, length, got_number = struct.unpack("!BBHI", reply[:8])
    return opcode, got_number, reply[20:length].rstrip(b"\0").decode()


def test_squid_answers_icp_miss_then_hit(squid, nginx):
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    assert icp_query(squid.icp_port, url, 7) == (3, 7, url)  # ICP_OP_MISS
    assert fetch("-x", f"http://127.0.0.1:{squid.port}", url).stdout == "200"
    assert icp_query(squid.icp_port, url, 8) == (2, 8, url)  # ICP_OP_HIT


def test_squid_sibling_hit(squid, nginx):
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    assert fetch("-x", f"http://127.0.0.1:{squid.port}", url).stdout == "200"
    child = Squid(sibling=("127.0.0.1", squid.port, squid.icp_port))
    try:
        assert fetch("-x", f"http://127.0.0.1:{child.port}", url).stdout == "200"
        assert "SIBLING_HIT/127.0.0.1 " in child.access_text()
    finally:
        child.stop()


def test_squid_basic_auth(nginx):
    server = Squid(users={"alice": "s3cret pass"})
    try:
        proxy = f"http://127.0.0.1:{server.port}"
        plain = f"http://127.0.0.1:{nginx.http_port}/index.html"
        tls = ("--cacert", str(nginx.ca), f"https://127.0.0.1:{nginx.https_port}/index.html")
        cases = [  # credentials, request, "status of the request  status of the CONNECT"
            ((), (plain,), "407 000"),
            (("-U", "alice:wrong"), (plain,), "407 000"),
            (("-U", "alice:s3cret pass"), (plain,), "200 000"),
            ((), tls, "000 407"),
            (("-U", "alice:s3cret pass"), tls, "200 200"),
        ]
        for credentials, request, want in cases:
            got = fetch("-x", proxy, *credentials, *request, out="%{http_code} %{http_connect}").stdout
            assert got == want, (credentials, request)
    finally:
        server.stop()


@pytest.mark.parametrize("flag", ["--socks4", "--socks5", "--socks5-hostname"])
def test_dante_without_credentials(nginx, flag):
    server = Dante()
    try:
        got = fetch(flag, f"127.0.0.1:{server.port}", f"http://127.0.0.1:{nginx.http_port}/index.html")
        assert got.stdout == "200", got.stderr
    finally:
        server.stop()


def test_dante_with_credentials(nginx):
    server = Dante(users={"bob": "pa55word"})
    try:
        url = f"http://127.0.0.1:{nginx.http_port}/index.html"
        good = fetch("--socks5-hostname", f"bob:pa55word@127.0.0.1:{server.port}", url)
        assert good.stdout == "200", good.stderr + server.log_text()
        for proxy in (f"bob:wrong@127.0.0.1:{server.port}", f"127.0.0.1:{server.port}"):
            assert fetch("--socks5-hostname", proxy, url).stdout == "000", proxy
    finally:
        server.stop()
