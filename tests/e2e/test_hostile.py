"""Hostile clients: slow ones must not keep a normal client from being served."""
import socket
import time

from conftest import set_general
from origins import RawOrigin
from test_proxy import raw_exchange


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
            if name == "stall":
                assert len(body) < 100, "an incomplete body is never completed"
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
