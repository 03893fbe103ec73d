"""A private mount and network namespace with a DNS server of the test's own.

The namespace's /etc/resolv.conf (bind-mounted) names 127.0.0.1 with a one-second timeout and one
attempt, so the proxy, nginx and curl started in it (through `prefix`) ask the DNS server the test
runs there, and a silent server costs a look-up one second. Python code reaches the namespace's
loopback through `inside`, which runs a function on a thread that has entered the network namespace:
sockets made there live in the namespace.

    ns = Namespace(tmp_path)
    dns = ns.dnsmasq(["--host-record=site.test,127.0.0.1"])
    ... subprocess.run([*ns.prefix, "curl", ...]) ...
    ns.stop()
"""
import ctypes
import os
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import wait_for

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class Namespace:
    def __init__(self, directory: Path):
        self.dir = directory
        resolv = directory / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--propagation", "private", "--", "sh", "-c",
             f"ip link set lo up && mount --bind {resolv} /etc/resolv.conf && echo ready && exec sleep 86400"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            self.holder.kill()
            pytest.fail(f"no private namespace: {self.holder.stderr.read()}")
        self.prefix = ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--"]
        self.procs = []

    def inside(self, fn):
        """fn() on a thread inside the network namespace; its result (or its exception)."""
        result = {}

        def run():
            fd = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
                result["value"] = fn()
            except BaseException as e:  # handed to the caller
                result["error"] = e
            finally:
                os.close(fd)

        t = threading.Thread(target=run)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def listening(self, port) -> bool:
        def probe():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        return self.inside(probe)

    def wait_listening(self, port, timeout=10.0):
        wait_for(lambda: self.listening(port), timeout, f"something to listen on port {port} in the namespace")

    def dnsmasq(self, options):
        """dnsmasq on 127.0.0.1:53, answering only from `options` (authoritative for .test), every query
        logged to the file it returns."""
        log = self.dir / "dnsmasq.log"
        proc = subprocess.Popen(
            [*self.prefix, "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--local=/test/",
             "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root", "--pid-file=",
             "--log-queries", f"--log-facility={log}", *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        wait_for(lambda: log.exists() and "started" in log.read_text() or proc.poll() is not None, 10, "dnsmasq")
        if proc.poll() is not None:
            pytest.fail(f"dnsmasq exited: {proc.stderr.read()}")
        return log

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.holder.kill()
        self.holder.wait()


def queries(log: Path, kind: str, name: str) -> int:
    """How many queries of `kind` (A, MX) for `name` dnsmasq has logged."""
    return log.read_text().count(f"query[{kind}] {name} from")


class FakeDns:
    """A DNS server on the namespace's 127.0.0.1:53 (UDP) that answers every query with what `answer`
    makes of it (bytes; None: no answer at all)."""

    def __init__(self, namespace: Namespace, answer):
        self.answer = answer
        self.sock = namespace.inside(lambda: self._bind())
        self.queries = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 53))
        s.settimeout(0.2)
        return s

    def _serve(self):
        while self.sock is not None:
            try:
                query, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries += 1
            reply = self.answer(query)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def stop(self):
        sock, self.sock = self.sock, None
        sock.close()
        self.thread.join(timeout=5)


def question_end(query: bytes) -> int:
    """Offset just past the question of a query."""
    i = 12
    while query[i]:
        i += query[i] + 1
    return i + 5


def reply_header(query: bytes, answers: int) -> bytes:
    """The header of an answer to `query` (its id, a response with recursion available, one question)."""
    return query[:2] + struct.pack(">HHHHH", 0x8180, 1, answers, 0, 0)


def mx_record(preference: int, exchange: bytes) -> bytes:
    """An MX record owned by the question's name (a pointer to offset 12)."""
    data = struct.pack(">H", preference) + exchange
    return struct.pack(">HHHIH", 0xC00C, 15, 1, 60, len(data)) + data
