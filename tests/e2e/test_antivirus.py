"""The antivirus against Debian's real clamd (one home-made signature over a marker string, nothing
downloaded) and against a small fake clamd that speaks the STREAM and PORT exchange and misbehaves on
request."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import curl, entry, free_port, listening, set_field, set_general, set_section, stop_process, wait_for

CLAMD = Path("/usr/sbin/clamd")
MARKER = b"KORVANE-TEST-VIRUS-MARKER"
SIGNATURE = "KorvaneTest.Marker"  # clamd adds ".UNOFFICIAL" to the names of home-made signatures
ENTRY_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "template"]
START_SECONDS = 60.0


class Clamd:
    """Debian's clamd in the foreground with a configuration of its own: a local socket and a TCP
    port on loopback, a database of one .ndb signature over MARKER, streams up to 1 MiB. Its files
    live in a directory under /tmp (pytest's tmp_path is private to root, clamd may drop to its
    user); stopped by its PID."""

    def __init__(self):
        if not CLAMD.exists():
            pytest.fail("clamd is not installed (scripts/install-deps.sh --test installs clamav-daemon)")
        self.dir = Path(tempfile.mkdtemp(prefix="korvane-clamd-"))
        self.dir.chmod(0o755)
        database = self.dir / "db"
        database.mkdir()
        (database / "korvane.ndb").write_text(f"{SIGNATURE}:0:*:{MARKER.hex()}\n")
        self.socket = str(self.dir / "clamd.sock")
        self.port = free_port()
        self.log = self.dir / "clamd.log"
        conf = self.dir / "clamd.conf"
        conf.write_text(f"""LocalSocket {self.socket}
TCPSocket {self.port}
TCPAddr 127.0.0.1
DatabaseDirectory {database}
LogFile {self.log}
PidFile {self.dir}/clamd.pid
Foreground yes
User root
StreamMaxLength 1M
SelfCheck 0
""")
        for p in [self.dir, database, *database.iterdir(), conf]:
            p.chmod(p.stat().st_mode | 0o044)
        with open(self.dir / "stdout.txt", "w") as out:
            self.proc = subprocess.Popen([str(CLAMD), "-c", str(conf)], stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, cwd=self.dir)
        deadline = time.monotonic() + START_SECONDS
        while not (os.path.exists(self.socket) and listening(self.port)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                text = (self.dir / "stdout.txt").read_text(errors="replace")
                self.stop()
                pytest.fail(f"clamd did not start:\n{text[-3000:]}")
            time.sleep(0.05)

    def stop(self):
        stop_process(self.proc, timeout=15)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def clamd():
    server = Clamd()
    yield server
    server.stop()


class FakeClamd:
    """Speaks clamd's STREAM exchange on a TCP port (and on a local socket when `unix_path` is
    given): "PORT <n>" for STREAM, the body read from the data connection until it closes, then the
    answer of `mode`. Anything but STREAM gets "UNKNOWN COMMAND". Modes: clean, infected, silent
    (never answers), garbage, long (a line past 1,024 bytes), badport (PORT 0), close (closes without
    an answer). `bodies` holds what each scan received."""

    ANSWERS = {"clean": b"stream: OK\n", "infected": b"stream: Fake.Virus-7 FOUND\n",
               "garbage": b"\x1b[31m?? \x00\x01 stream\n", "long": b"stream: " + b"A" * 2000 + b" FOUND\n"}

    def __init__(self, mode="clean", unix_path=None):
        self.mode = mode
        self.bodies = []
        self.listeners = []
        tcp = socket.socket()
        tcp.bind(("127.0.0.1", 0))
        self.port = tcp.getsockname()[1]
        self.listeners.append(tcp)
        if unix_path:
            local = socket.socket(socket.AF_UNIX)
            local.bind(unix_path)
            self.listeners.append(local)
        for listener in self.listeners:
            listener.listen(16)
            threading.Thread(target=self._serve, args=(listener,), daemon=True).start()

    def _serve(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                command = conn.recv(64)
                if command != b"STREAM\n":
                    conn.sendall(b"UNKNOWN COMMAND\n")
                    return
                if self.mode == "badport":
                    conn.sendall(b"PORT 0\n")
                    return
                data = socket.socket()
                data.bind(("127.0.0.1", 0))
                data.listen(1)
                data.settimeout(30)
                conn.sendall(b"PORT %d\n" % data.getsockname()[1])
                stream, _ = data.accept()
                data.close()
                body = b""
                with stream:
                    stream.settimeout(30)
                    while chunk := stream.recv(65536):
                        body += chunk
                self.bodies.append(body)
                if self.mode == "silent":
                    conn.recv(1)  # until the proxy gives up
                elif self.mode in self.ANSWERS:
                    conn.sendall(self.ANSWERS[self.mode])
            except OSError:
                pass

    def stop(self):
        for listener in self.listeners:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()


def scanning(instance, address, port=3310, template=""):
    """The instance's antivirus on, asking clamd at address (and port), one entry for every request."""
    set_section(instance, "clamav", f"<enabled>true</enabled><address>{address}</address><port>{port}</port>"
                f"<template>{template}</template>" +
                entry("clamav", ENTRY_FIELDS, {"enabled": "true", "comment": "everyone"}))


def fetch(instance, url, *args):
    out = curl(instance, "-s", "-o", "-", "-w", "\n%{http_code}", *args, url)
    assert out.returncode == 0, out.stderr
    body, _, status = out.stdout.rpartition(b"\n")
    return int(status), body


def pages(nginx, name, size=20000):
    """A clean page and one carrying the marker in its middle, both of `size` bytes or so, as
    nginx serves them (HTML gzipped: the scan sees the decoded body)."""
    filler = b"<p>an ordinary paragraph</p>\n" * (size // 29)
    (nginx.root / f"{name}-clean.html").write_bytes(filler + filler)
    (nginx.root / f"{name}-marked.html").write_bytes(filler + MARKER + filler)
    base = f"http://127.0.0.1:{nginx.http_port}/{name}"
    return f"{base}-clean.html", f"{base}-marked.html"


@pytest.mark.parametrize("over", ["socket", "tcp"])
def test_real_clamd_blocks_marked_bodies(instance, nginx, clamd, over):
    clean, marked = pages(nginx, over)
    scanning(instance, clamd.socket if over == "socket" else "127.0.0.1", clamd.port)
    set_general(instance, "compressin", "true")
    instance.start(*instance.access_logs())
    for args in ((), ("--compressed",)):
        status, page = fetch(instance, marked, *args)
        assert status == 403, "the block page is a refusal: no client may take it for the file"
        assert b"Virus" in page and f"{SIGNATURE}.UNOFFICIAL".encode() in page, page[:500]
        assert MARKER not in page
        assert fetch(instance, clean, *args) == (200, (nginx.root / f"{over}-clean.html").read_bytes())
    wait_for(lambda: len(instance.access_records()) == 4, what="the records")
    records = instance.access_records()
    assert " TCP_DENIED/403 " in records[0] and f"{over}-marked.html" in records[0], records
    assert "/403 " not in records[1], records
    assert "failed to check" not in instance.log_text()


def test_a_body_over_clamds_stream_limit_passes_unscanned(instance, nginx, clamd):
    big = MARKER + b"x" * (1536 * 1024)
    (nginx.root / "big-marked.bin").write_bytes(big)
    scanning(instance, clamd.socket)
    instance.start()
    assert fetch(instance, f"http://127.0.0.1:{nginx.http_port}/big-marked.bin") == (200, big)
    instance.wait_log("failed to check file for viruses")
    assert "over clamd's stream limit: passed unscanned" in instance.log_text()


# The fake's misbehaviour, whether the body passes, and what the log must say about it.
FAKE_CASES = [
    ("clean", True, None),
    ("infected", False, None),
    ("silent", True, "no answer within 2 s"),
    ("garbage", True, "clamd answered"),
    ("long", True, "longer than 1024 bytes"),
    ("badport", True, "no usable port"),
    ("close", True, "without an answer"),
]


@pytest.mark.parametrize("mode,passes,problem", FAKE_CASES, ids=[c[0] for c in FAKE_CASES])
def test_fake_clamd_stream_exchange(instance, nginx, mode, passes, problem):
    clean, marked = pages(nginx, f"fake-{mode}", size=200000)
    fake = FakeClamd(mode)
    try:
        scanning(instance, "127.0.0.1", fake.port, template="virus")
        set_general(instance, "timeout", 2)
        instance.start(*instance.access_logs())
        status, page = fetch(instance, marked)
        expected = (nginx.root / f"fake-{mode}-marked.html").read_bytes()
        if passes:
            assert (status, page) == (200, expected)
        else:
            assert status == 403 and b"Fake.Virus-7" in page and MARKER not in page, page[:500]
        if mode != "badport":
            assert fake.bodies and fake.bodies[0] == expected, "the whole body went over the data connection"
        log = instance.log_text()
        if problem:
            assert "ClamAV: failed to check file for viruses" in log and problem in log, log[-2000:]
            assert "\x1b" not in log, "control bytes are escaped"
        else:
            assert "failed to check" not in log
    finally:
        fake.stop()


def test_socket_path_sends_the_stream_to_loopback(instance, nginx):
    """With a local socket for the commands, the data connection goes to 127.0.0.1."""
    path = Path(tempfile.mkdtemp(prefix="korvane-fake-")) / "clamd.sock"
    fake = FakeClamd("infected", unix_path=str(path))
    try:
        _, marked = pages(nginx, "fake-unix")
        scanning(instance, path)
        instance.start()
        status, page = fetch(instance, marked)
        assert status == 403 and b"Fake.Virus-7" in page
    finally:
        fake.stop()
        shutil.rmtree(path.parent, ignore_errors=True)


def test_without_clamd_bodies_pass_and_the_failure_is_logged(instance, nginx):
    _, marked = pages(nginx, "nobody")
    scanning(instance, "/nonexistent/clamd.ctl")
    instance.start()
    assert fetch(instance, marked) == (200, (nginx.root / "nobody-marked.html").read_bytes())
    instance.wait_log("ClamAV: failed to check file for viruses")
    assert "ClamAV: Please Verify that ClamAV is listening on /nonexistent/clamd.ctl" in instance.log_text()


def test_only_a_clean_verdict_spares_a_cached_copy_its_scan(instance, nginx):
    """A copy stored after a failed scan is scanned when it is served; one clamd found clean is not."""
    clean, marked = pages(nginx, "cached")
    for name in ("cached-clean.html", "cached-marked.html"):
        os.utime(nginx.root / name, (time.time() - 365 * 86400,) * 2)  # fresh for weeks
    fake = FakeClamd("garbage")
    try:
        scanning(instance, "127.0.0.1", fake.port)
        instance.start(*instance.access_logs())
        assert fetch(instance, marked)[0] == 200 and len(fake.bodies) == 1  # failed: passed and stored
        fake.mode = "clean"
        assert fetch(instance, clean)[0] == 200 and len(fake.bodies) == 2   # clean: stored as checked
        fake.mode = "infected"
        status, page = fetch(instance, marked)
        assert status == 403 and b"Fake.Virus-7" in page, "the copy stored after the failure was scanned"
        assert fetch(instance, clean) == (200, (nginx.root / "cached-clean.html").read_bytes())
        assert len(fake.bodies) == 3, "the copy clamd found clean was not sent again"
        wait_for(lambda: len(instance.access_records()) == 4, what="the records")
        records = instance.access_records()
        assert " TCP_DENIED/403 " in records[2] and " TCP_HIT/200 " in records[3], records
    finally:
        fake.stop()


def test_an_access_rule_that_bypasses_the_antivirus_skips_the_scan(instance, nginx):
    _, marked = pages(nginx, "bypass")
    fake = FakeClamd("infected")
    try:
        scanning(instance, "127.0.0.1", fake.port)
        set_field(instance, "access", "bypass", "antivirus")
        instance.start()
        status, page = fetch(instance, marked)
        assert (status, fake.bodies) == (200, []), page[:300]
    finally:
        fake.stop()
