"""Fixtures for end-to-end tests: the real korvane binary started from a temporary configuration,
and the helpers every test module shares (ports, waiting, clients, logs)."""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def korvane_binary() -> str:
    path = os.environ.get("KORVANE_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("KORVANE_BIN must name the korvane binary under test (run through `make test`)")
    return path


# ---- waiting and ports ----------------------------------------------------------------------------

def wait_for(condition, timeout=10.0, what="condition"):
    """Polls until condition() is true; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def free_port() -> int:
    """A loopback port nothing listens on right now (the system's choice)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port) -> bool:
    """True when something accepts connections on 127.0.0.1:port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_listening(port, timeout=10.0):
    wait_for(lambda: listening(port), timeout, f"something to listen on port {port}")


# ---- clients --------------------------------------------------------------------------------------

def curl(instance, *args, input=None):
    """curl through the instance (`input`: bytes on its standard input); the completed process, its
    output as bytes."""
    return subprocess.run(["curl", "-sS", "-m", "20", "-x", f"http://127.0.0.1:{instance.port}", *args],
                          input=input, capture_output=True, timeout=30)


def raw_exchange(port, data, wait=3.0):
    """Sends `data` on one connection and returns everything received until the peer closes or goes
    quiet for `wait` seconds."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(data)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    s.close()
    return got


# ---- the proxy under test -------------------------------------------------------------------------

class Instance:
    """One korvane process, the files of its private configuration and the logs it writes."""

    def __init__(self, workdir: Path, binary: str):
        self.dir = workdir
        self.binary = binary
        self.config = workdir / "config.xml"
        self.section = workdir / "section.xml"
        self.log = workdir / "korvane.log"
        self.access_log = workdir / "access.log"
        self.extended_log = workdir / "extended.log"
        self.performance_log = workdir / "performance.log"
        self.pidfile = workdir / "korvane.pid"
        shutil.copy(ROOT / "etc" / "section.xml", self.section)
        # A port of its own, so that a test never meets another proxy (or `make run`) on 8080.
        self.port = free_port()
        text = (ROOT / "etc" / "config.xml").read_text()
        self.config.write_text(text.replace("<port>8080</port>", f"<port>{self.port}</port>"))
        self.proc = None

    def args(self, *extra):
        return [self.binary, "-c", str(self.config), "-s", str(self.section), "-l", str(self.log),
                "-r", str(self.performance_log), *extra]

    def access_logs(self, extended=True):
        """The options that write the access log (and the extended log) into the instance's directory."""
        return ("-a", str(self.access_log), *(("-e", str(self.extended_log)) if extended else ()))

    def run(self, *extra, timeout=30):
        """Runs to completion (options that exit, daemon launchers)."""
        return subprocess.run(self.args(*extra), capture_output=True, text=True, timeout=timeout)

    def start(self, *extra, preexec_fn=None):
        """Starts in the foreground and waits until start-up has finished; `preexec_fn` runs in the
        child before the binary (resource limits)."""
        # Into files, not pipes: nobody reads a pipe while the test runs, and a full pipe would
        # block the proxy's foreground log writes.
        self.stdout_path = self.dir / "stdout.txt"
        with open(self.stdout_path, "w") as out, open(self.dir / "stderr.txt", "w") as err:
            self.proc = subprocess.Popen(self.args("-f", *extra), stdout=out, stderr=err, text=True,
                                         preexec_fn=preexec_fn)
        self.wait_log("proxy hostname")
        # The listeners open just after that line; a port that could not be bound is logged.
        wait_for(lambda: listening(self.port) or "failed to bind" in self.log_text(), what="the listener")
        return self.proc

    def log_text(self) -> str:
        """The native log so far ("" before its first line)."""
        return _text(self.log)

    def wait_log(self, text, timeout=10.0):
        def seen():
            if self.proc is not None and self.proc.poll() is not None and text not in self.log_text():
                pytest.fail(f"korvane exited ({self.proc.returncode}) before logging {text!r}:\n"
                            f"{self.log_text()}")
            return text in self.log_text()
        wait_for(seen, timeout, f"log line {text!r}")

    def access_text(self) -> str:
        return _text(self.access_log)

    def extended_text(self) -> str:
        return _text(self.extended_log)

    def access_records(self):
        """The records of the access log, oldest first, without its header lines."""
        return self.access_text().splitlines()[2:]

    def rotated(self, name):
        """The rotated copies of the log file `name` ("<time stamp>-<name>") in the instance's directory."""
        return [p for p in self.dir.iterdir() if p.name.endswith("-" + name)]

    def stop(self, sig=signal.SIGTERM, timeout=15):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def _text(path) -> str:
    return path.read_text(errors="replace") if path.exists() else ""


@pytest.fixture
def instance(tmp_path):
    inst = Instance(tmp_path, korvane_binary())
    yield inst
    inst.kill()


def performance_row(path):
    """The latest complete row of a performance log as {column name: text}, or None."""
    if not path.exists():
        return None
    lines = path.read_text().split("\n")
    if len(lines) < 4:
        return None  # legend, empty line, and a row followed by one that may be half written
    names = [name.strip() for name in lines[0].split(",")]
    return dict(zip(names, lines[-2].split(",")))


def performance_value(instance, column, path=None):
    """The named column of the latest complete row of the instance's performance log (or of the one
    at `path`), or None."""
    row = performance_row(path or instance.performance_log)
    return None if row is None else int(row[column])


def set_general(instance, field, value):
    """Sets a field of the general section's first entry in the instance's config.xml."""
    import re
    text = instance.config.read_text()
    text, n = re.subn(f"<{field}>[^<]*</{field}>", f"<{field}>{value}</{field}>", text, count=1)
    assert n == 1, field
    instance.config.write_text(text)


def listen_on(instance, port):
    """Points the instance's listening entry at `port` on 127.0.0.1."""
    text = instance.config.read_text().replace(f"<port>{instance.port}</port>", f"<port>{port}</port>")
    instance.config.write_text(text)
    instance.port = port


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    from origins import Nginx
    server = Nginx(tmp_path_factory.mktemp("nginx"))
    yield server
    server.stop()


def trust_ca(instance, ca_path):
    """Gives the instance's network section the test CA for TLS towards origins."""
    text = instance.config.read_text().replace("<cafile></cafile>", f"<cafile>{ca_path}</cafile>")
    instance.config.write_text(text)
