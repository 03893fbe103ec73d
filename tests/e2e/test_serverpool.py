"""The server connection pool end to end: which clients share an upstream connection (nginx logs
the connection number of every request), connections that stopped being idle, and expiry."""
import pytest

from conftest import curl, raw_exchange, set_general, trust_ca, wait_for
from origins import IdleOrigin


@pytest.fixture
def proxy(instance, nginx):
    trust_ca(instance, nginx.ca)
    instance.start(*instance.access_logs())
    return instance


def connection_of(nginx, tag):
    """nginx's number for the connection that served the request whose URL carries `tag`."""
    for line in (nginx.dir / "access.log").read_text().splitlines():
        number, _, request = line.partition(" ")
        if f"?{tag} " in request:
            return number
    pytest.fail(f"nginx served no request tagged {tag}")


def shared_connection_pooled(proxy):
    """Waits until the pool holds a shared connection: a worker gives its upstream connection back
    after the client has its answer, so the next client can come first."""
    request = b"GET http://korvane/pool HTTP/1.1\r\nHost: korvane\r\nConnection: close\r\n\r\n"
    wait_for(lambda: b"<td>common</td>" in raw_exchange(proxy.port, request), what="the shared connection in the pool")


def fetch(proxy, url, *headers):
    result = curl(proxy, *[arg for h in headers for arg in ("-H", h)], "-o", "/dev/null", "-w", "%{http_code}", url)
    assert result.stdout == b"200", result.stderr


def test_shared_and_private_connections(proxy, nginx, tmp_path):
    url = f"http://127.0.0.1:{nginx.http_port}/index.html?{tmp_path.name}-"
    fetch(proxy, url + "plain1")
    shared_connection_pooled(proxy)
    fetch(proxy, url + "plain2")
    shared = connection_of(nginx, f"{tmp_path.name}-plain1")
    assert connection_of(nginx, f"{tmp_path.name}-plain2") == shared, "another client takes the pooled connection"

    # Credentials make a client's connections its own: reused by that client, never by another.
    alice = "Authorization: Basic YWxpY2U6c2VjcmV0"
    result = curl(proxy, "-H", alice, "-o", "/dev/null", "-o", "/dev/null", url + "alice1", url + "alice2")
    assert result.returncode == 0, result.stderr
    fetch(proxy, url + "carol", "Authorization: Basic Y2Fyb2w6c2VjcmV0")
    shared_connection_pooled(proxy)
    fetch(proxy, url + "plain3")
    mine = connection_of(nginx, f"{tmp_path.name}-alice1")
    assert connection_of(nginx, f"{tmp_path.name}-alice2") == mine
    assert mine != shared, "a client with credentials does not take a shared connection"
    assert connection_of(nginx, f"{tmp_path.name}-carol") not in (mine, shared)
    assert connection_of(nginx, f"{tmp_path.name}-plain3") == shared


@pytest.mark.parametrize("after", ["close", "stray"])
def test_a_pooled_connection_that_is_no_longer_idle_is_replaced(proxy, after):
    origin = IdleOrigin(after)
    try:
        url = f"http://127.0.0.1:{origin.port}/"
        first = curl(proxy, url)
        assert first.stdout == b"conn 1", first
        assert origin.acted.wait(5), "the origin did not act on the idle connection"
        second = curl(proxy, "-w", " %{http_code}", url)
        assert second.stdout == b"conn 2 200", second
        proxy.wait_log("server pool returned an unusable socket")
    finally:
        origin.stop()


def test_an_idle_shared_connection_expires(instance):
    set_general(instance, "pooltimeout", 1)
    instance.start()
    origin = IdleOrigin("keep")
    try:
        assert curl(instance, f"http://127.0.0.1:{origin.port}/").stdout == b"conn 1"
        # Cleaned every 10 seconds: closed by the first cleaning after its second of idleness.
        wait_for(lambda: 1 in origin.closed, timeout=15, what="the proxy to close the idle connection")
    finally:
        origin.stop()
