"""Hostile clients: slow ones must not keep a normal client from being served."""
import socket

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
