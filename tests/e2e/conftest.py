"""Fixtures for end-to-end tests: the real korvane binary started from a temporary configuration,
and the helpers every test module shares (ports, waiting, clients, configuration edits, logs)."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import xml.parsers.expat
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


def stop_process(proc, timeout=10):
    """SIGTERM to a peer started by a test, then SIGKILL when it has not gone within `timeout`."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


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
    prefix = instance.namespace.prefix if instance.namespace else []
    return subprocess.run([*prefix, "curl", "-sS", "-m", "20", "-x", f"http://127.0.0.1:{instance.port}", *args],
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
        shutil.copy(ROOT / "etc" / "config.xml", self.config)
        # A port of its own, so that a test never meets another proxy (or `make run`) on 8080.
        self.port = free_port()
        set_field(self, "network", "port", self.port)
        # The shipped disk store lies under the working directory: each instance gets its own.
        self.cache_dir = workdir / "cache"
        edit_config(self, "<directory>var/cache</directory>", f"<directory>{self.cache_dir}</directory>")
        # The shipped working-hours profile would make the profiles a test sees depend on the clock.
        edit_config(self, "<enabled>true</enabled>\n      <comment>Working hours</comment>",
                    "<enabled>false</enabled>\n      <comment>Working hours</comment>")
        self.proc = None
        # Set to a dnsns.Namespace to run the proxy inside it.
        self.namespace = None

    def args(self, *extra):
        prefix = self.namespace.prefix if self.namespace else []
        return [*prefix, self.binary, "-c", str(self.config), "-s", str(self.section), "-l", str(self.log),
                "-r", str(self.performance_log), *extra]

    def access_logs(self, extended=True):
        """The options that write the access log (and the extended log) into the instance's directory."""
        return ("-a", str(self.access_log), *(("-e", str(self.extended_log)) if extended else ()))

    def run(self, *extra, timeout=30):
        """Runs to completion (options that exit, daemon launchers)."""
        return subprocess.run(self.args(*extra), capture_output=True, text=True, timeout=timeout, cwd=self.dir)

    def start(self, *extra, preexec_fn=None):
        """Starts in the foreground and waits until start-up has finished; `preexec_fn` runs in the
        child before the binary (resource limits)."""
        # Into files, not pipes: nobody reads a pipe while the test runs, and a full pipe would
        # block the proxy's foreground log writes.
        self.stdout_path = self.dir / "stdout.txt"
        with open(self.stdout_path, "w") as out, open(self.dir / "stderr.txt", "w") as err:
            # In its own directory: whatever it writes beside its working directory stays there.
            self.proc = subprocess.Popen(self.args("-f", *extra), stdout=out, stderr=err, text=True,
                                         preexec_fn=preexec_fn, cwd=self.dir)
        self.wait_log("proxy hostname")
        # The listeners open just after that line; a port that could not be bound is logged.
        reachable = self.namespace.listening if self.namespace else listening
        wait_for(lambda: reachable(self.port) or "failed to bind" in self.log_text(), what="the listener")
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
        """The complete records of the access log, oldest first, without its header line."""
        return _records(self.access_text())

    def extended_records(self):
        """The complete records of the extended log, oldest first, without its header line."""
        return _records(self.extended_text())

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


def _records(text):
    # Every record ends its line when written: text after the last newline is one still being written.
    return [line for line in text.split("\n")[:-1] if line and not line.startswith("#")]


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


# ---- the instance's configuration -----------------------------------------------------------------
# The tests edit the text of the shipped config.xml: one element per section under the root, one
# child per global field and one element per entry, fields in the schema's order.

def entry(kind, fields, values, attributes=None):
    """An entry of kind `kind` with one element per name of `fields`, in that order, holding its text
    from `values` (empty when absent) and its attributes from `attributes` ('active="true"')."""
    attributes = attributes or {}
    return (f"<{kind}>" +
            "".join(f"<{f}{' ' + attributes[f] if f in attributes else ''}>{values.get(f, '')}</{f}>"
                    for f in fields) +
            f"</{kind}>")


def _section_span(text, section):
    """Where the section element sits in text: the end of its start tag and the start of its end tag."""
    data = text.encode()
    parser = xml.parsers.expat.ParserCreate()
    depth, span = 0, []

    def start(name, attributes):
        nonlocal depth
        depth += 1
        if depth == 2 and name == section and not span:
            span.append(data.index(b">", parser.CurrentByteIndex) + 1)

    def end(name):
        nonlocal depth
        if depth == 2 and name == section and len(span) == 1:
            span.append(parser.CurrentByteIndex)
        depth -= 1

    parser.StartElementHandler, parser.EndElementHandler = start, end
    # The proxy takes a bare "&" as text (a test password has one), expat does not; the span only
    # needs the tags, and "_" keeps every offset.
    parser.Parse(data.replace(b"&", b"_"), True)
    assert len(span) == 2, f"config.xml has no section {section}"
    return len(data[:span[0]].decode()), len(data[:span[1]].decode())


def edit_config(instance, old, new, regex=False):
    """Replaces the first `old` (a literal, or a regular expression when `regex`) in the instance's
    config.xml with `new`; fails when it is not there, so that no test runs on a configuration it did
    not ask for."""
    text = instance.config.read_text()
    pattern = old if regex else re.escape(old)
    text, n = re.subn(pattern, lambda match: match.expand(new) if regex else new, text, count=1, flags=re.S)
    assert n == 1, f"config.xml has no {old!r}"
    instance.config.write_text(text)


def set_section(instance, section, body):
    """Replaces everything inside a section's element (its globals and entries) with `body`."""
    text = instance.config.read_text()
    start, end = _section_span(text, section)
    instance.config.write_text(text[:start] + body + text[end:])


def add_entry(instance, section, xml):
    """Appends an entry (see `entry`) to a section."""
    text = instance.config.read_text()
    _, end = _section_span(text, section)
    instance.config.write_text(text[:end] + xml + text[end:])


def set_field(instance, section, field, value):
    """Sets the first `field` of a section: a global field, or else its first entry's."""
    text = instance.config.read_text()
    start, end = _section_span(text, section)
    inner, n = re.subn(rf"<{field}(\s[^>]*)?>[^<]*</{field}>",
                       lambda m: f"<{field}{m.group(1) or ''}>{value}</{field}>", text[start:end], count=1)
    assert n == 1, f"section {section} has no field {field}"
    instance.config.write_text(text[:start] + inner + text[end:])


def set_general(instance, field, value):
    """Sets a field of the general section's first entry (or one of its globals)."""
    set_field(instance, "general", field, value)


def listen_on(instance, port):
    """Points the instance's listening entry at `port` on 127.0.0.1."""
    set_field(instance, "network", "port", port)
    instance.port = port


def trust_ca(instance, ca_path):
    """Gives the instance's network section the test CA for TLS towards origins."""
    set_field(instance, "network", "cafile", ca_path)


PROFILE_RULE_FIELDS = ["enabled", "comment", "log", "ldapprofiles", "profiles", "protocol", "host", "file",
                       "mime", "ports", "urlcommands", "proxyhost", "requestheader", "responseheader", "months",
                       "days", "weekdays", "hours", "minutes", "timemode", "addprofiles", "removeprofiles"]
TIME_FIELDS = ["months", "days", "weekdays", "hours", "minutes"]
FILTER_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "host", "file", "ip", "template"]


def guard_private_paths(instance, template=""):
    """A profile rule gives requests for /private... the profile "guarded", and a deny entry of the URL
    filter (with `template` as its page) blocks that profile."""
    add_entry(instance, "profiles", entry("rule", PROFILE_RULE_FIELDS, {
        "enabled": "true", "comment": "private paths", "log": "false", "file": "^/private",
        "timemode": "true", "addprofiles": "guarded"}, {f: 'active="false"' for f in TIME_FIELDS}))
    add_entry(instance, "url-filtering", entry("deny", FILTER_FIELDS, {
        "enabled": "true", "comment": "guarded requests", "profiles": "guarded", "template": template}))


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    from origins import Nginx
    server = Nginx(tmp_path_factory.mktemp("nginx"))
    yield server
    server.stop()
