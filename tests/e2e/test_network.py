"""Listeners, the accept path and the client pool, seen from outside with real TCP clients."""
import signal
import socket
import time

from conftest import free_port, listen_on, performance_value, set_general, wait_for, wait_listening


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    return s


def closed_by_proxy(s, timeout=5.0):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except (socket.timeout, ConnectionResetError):
        return False


def test_listens_keeps_idle_clients_and_closes_on_hangup(instance):
    port = instance.port
    set_general(instance, "timeout", 1)  # a silent new client goes to the pool after a second
    instance.start()
    instance.wait_log(f"listening on 127.0.0.1:{port}")

    clients = [connect(port) for _ in range(500)]
    wait_for(lambda: performance_value(instance, "Client Connections in Pool") == 500, timeout=30,
             what="every client in the pool")
    for c in clients[:5]:
        c.settimeout(0.2)
        try:
            assert c.recv(1) != b"", "an idle client must stay connected"
        except socket.timeout:
            pass

    clients[0].close()
    instance.wait_log("127.0.0.1 disconnected after making ")

    instance.proc.send_signal(signal.SIGHUP)
    instance.wait_log("Received HUP Signal for cleaning cache and closing all FDs")
    instance.wait_log("client pool: emptying pool")
    assert closed_by_proxy(clients[1]), "pooled clients are closed on HUP"

    def refused():
        try:
            connect(port).close()
            return False
        except ConnectionRefusedError:
            return True
    wait_for(refused, what="the listener to close")
    assert instance.stop() == 0
    for c in clients:
        c.close()


def test_a_port_in_use_is_logged_and_start_up_goes_on_with_the_others(instance):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    listen_on(instance, busy.getsockname()[1])
    other = free_port()
    instance.start("-L", f"127.0.0.1:{other}")
    instance.wait_log(f"failed to bind to 127.0.0.1:{busy.getsockname()[1]}: Address already in use")
    wait_listening(other)
    assert instance.stop() == 0
    busy.close()
