"""The Debian package as an administrator meets it, on this machine (which `make test` treats as
throwaway): built and checked by lintian and systemd-analyze, installed with dpkg, the unit's
ExecStart run as the unit would run it (its user, groups, umask, no new privileges, no
capabilities), a PAM login, the daily rotation run by hand, an upgrade that keeps the settings
saved through the web interface, and a purge that leaves nothing behind.

No systemd runs here, so what systemd would do for the unit is done by the test: the runtime
folder, the user switch and the signal at stop."""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import listening, raw_exchange, wait_for, wait_listening  # noqa: E402
from origins import Nginx  # noqa: E402

UNIT = Path("/lib/systemd/system/korvane.service")
CONFIG = Path("/etc/korvane/config.xml")
LOGS = Path("/var/log/korvane")
PORT = 8080  # the shipped configuration's
TOKEN = re.compile(r'<input type="hidden" name="token" value="([0-9a-f]{64})">')
TEST_USER, TEST_PASSWORD = "korvtest", "Tr0ub4dor&3"
PACKAGE_PATHS = ["/etc/korvane", "/var/log/korvane", "/var/cache/korvane", "/var/lib/korvane", "/usr/sbin/korvane",
                 "/usr/share/korvane", "/usr/libexec/korvane", "/etc/pam.d/korvane", str(UNIT),
                 "/lib/systemd/system/korvane-rotate.service", "/lib/systemd/system/korvane-rotate.timer",
                 "/usr/share/doc/korvane", "/usr/share/man/man8/korvane.8.gz"]

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs a package: root only")


def deb():
    found = sorted(glob.glob(str(ROOT / "dist" / "korvane_*.deb")))
    assert found, "make package builds dist/korvane_*.deb first"
    return found[-1]


def run(*args, check=True, **kw):
    result = subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)
    if check:
        assert result.returncode == 0, f"{args}: {result.stdout}\n{result.stderr}"
    return result


def unit_settings():
    """The unit's ExecStart (continuation lines joined) and its other settings."""
    text = UNIT.read_text().replace("\\\n", " ")
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), value.strip())
    return settings


class Service:
    """The unit's ExecStart, run as the unit would run it."""

    def __init__(self):
        settings = unit_settings()
        assert not listening(PORT), f"something else listens on {PORT}"
        runtime = Path("/run") / settings["RuntimeDirectory"]
        runtime.mkdir(exist_ok=True)
        shutil.chown(runtime, settings["User"], settings["Group"])
        umask = int(settings["UMask"], 8)
        self.output = open(Path("/tmp/korvane-package-test.out"), "w")
        # NoNewPrivileges and an empty capability set, as the unit has them; the user, group and
        # supplementary groups from the unit.
        command = ["setpriv", f"--reuid={settings['User']}", f"--regid={settings['Group']}",
                   f"--groups={settings['SupplementaryGroups']}", "--no-new-privs", "--inh-caps=-all",
                   "--bounding-set=-all", "--", *settings["ExecStart"].split()]
        self.proc = subprocess.Popen(command, cwd="/", env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"},
                                     stdout=self.output, stderr=subprocess.STDOUT, preexec_fn=lambda: os.umask(umask))
        try:
            wait_listening(PORT, timeout=20)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """SIGTERM, the unit's KillSignal; the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.output.close()


def proxied(url, *extra):
    return run("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-x", f"http://127.0.0.1:{PORT}", *extra, url,
               check=False).stdout


def interface(path, pairs=None):
    """An interface page asked from the interface's own pages, through the proxy."""
    body = urllib.parse.urlencode(pairs).encode() if pairs is not None else b""
    method = "POST" if pairs is not None else "GET"
    head = (f"{method} http://korvane{path} HTTP/1.1\r\nHost: korvane\r\nConnection: close\r\n"
            f"Referer: http://korvane/config\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    answer = raw_exchange(PORT, head + body)
    assert answer.startswith(b"HTTP/1.1 200"), answer[:300]
    return answer.decode(errors="replace")


@pytest.fixture(scope="module")
def installed():
    """The package installed for the module's tests; purged after them, whatever happened."""
    run("dpkg", "-i", deb(), env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    yield
    run("dpkg", "--purge", "korvane", check=False)


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    server = Nginx(tmp_path_factory.mktemp("nginx"))
    yield server
    server.stop()


def test_lintian_finds_nothing_to_report():
    result = run("lintian", "--fail-on", "none", deb())
    # Warnings that are accepted are overridden in debian/, each with the reason beside it.
    assert not [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")], result.stdout


def test_unit_verifies_and_is_confined(installed):
    verify = run("systemd-analyze", "verify", str(UNIT), check=False)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    security = run("systemd-analyze", "security", "--offline=true", str(UNIT), check=False)
    found = re.search(r"Overall exposure level for korvane.service: ([0-9.]+)", security.stdout)
    assert found, security.stdout + security.stderr
    assert float(found.group(1)) <= 3.5, security.stdout
    # A "reload" would send SIGHUP, which closes the listeners.
    assert "ExecReload" not in unit_settings()
    # Started only once the listeners accept (the proxy notifies), failed when none can be opened.
    assert unit_settings()["Type"] == "notify"


def test_service_serves_through_the_shipped_configuration(installed, origin):
    stat = os.stat(CONFIG)
    assert (stat.st_mode & 0o777, Path(CONFIG).owner()) == (0o640, "korvane")
    service = Service()
    try:
        assert proxied(f"http://127.0.0.1:{origin.http_port}/index.html") == "200"
        wait_for(lambda: (LOGS / "access.log").exists() and "/index.html" in (LOGS / "access.log").read_text(),
                 what="the access record")
        assert (LOGS / "access.log").owner() == "korvane"
        assert oct((LOGS / "access.log").stat().st_mode & 0o777) == oct(0o640), "the unit's umask"
    finally:
        assert service.stop() == 0, Path("/tmp/korvane-package-test.out").read_text()[-3000:]
    # The orderly stop wrote the cache store's journal where the package put the store.
    assert any(Path("/var/cache/korvane").iterdir())


def test_pam_login_under_the_service_user(installed, origin):
    run("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", TEST_USER)
    saved = CONFIG.read_text()
    try:
        run("chpasswd", input=f"{TEST_USER}:{TEST_PASSWORD}\n")
        CONFIG.write_text(saved.replace("<external_auth>false</external_auth>", "<external_auth>true</external_auth>", 1)
                          .replace("<username></username>", f"<username>^{TEST_USER}$</username>", 1))
        service = Service()
        try:
            url = f"http://127.0.0.1:{origin.http_port}/index.html"
            assert proxied(url) == "407"
            assert proxied(url, "-U", f"{TEST_USER}:wrong") == "407"
            assert proxied(url, "-U", f"{TEST_USER}:{TEST_PASSWORD}") == "200", "pam_unix under the unit's user"
        finally:
            assert service.stop() == 0
    finally:
        CONFIG.write_text(saved)
        run("userdel", TEST_USER, check=False)


def test_rotation_run_by_hand(installed, origin):
    service = Service()
    try:
        assert proxied(f"http://127.0.0.1:{origin.http_port}/index.html?before") == "200"
        wait_for(lambda: "?before" in (LOGS / "access.log").read_text(), what="the first record")
        run("/usr/libexec/korvane/korvane-rotate-logs")
        rotated = wait_for(lambda: glob.glob(str(LOGS / "[0-9]*-access.log.gz")), what="the compressed old log")
        assert proxied(f"http://127.0.0.1:{origin.http_port}/index.html?after") == "200"
        wait_for(lambda: (LOGS / "access.log").exists() and "?after" in (LOGS / "access.log").read_text(),
                 what="the next record in a fresh log")
        assert "?before" not in (LOGS / "access.log").read_text()
        assert b"?before" in subprocess.run(["zcat", rotated[0]], capture_output=True).stdout
    finally:
        assert service.stop() == 0


def test_settings_saved_in_the_interface_survive_an_upgrade(installed, tmp_path):
    service = Service()
    try:
        token = TOKEN.search(interface("/log")).group(1)
        interface("/config", [("section", "url-filtering"), ("subsection", "deny"), ("action", "add"),
                              ("token", token), ("F0", "true"), ("F1", "kept over upgrades"), ("F5", "^/upgrade")])
        assert "File saved" in interface("/save", [("filename", "config.xml"), ("token", token)])
    finally:
        assert service.stop() == 0
    assert "kept over upgrades" in CONFIG.read_text()

    # A newer build of the same package: its version raised, its files the same.
    tree = tmp_path / "tree"
    run("dpkg-deb", "-R", deb(), str(tree))
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"(?m)^Version: (.*)$", r"Version: \1+upgrade1", control.read_text()))
    newer = tmp_path / "newer.deb"
    run("dpkg-deb", "-b", str(tree), str(newer))
    # stdin closed: a question from dpkg would fail the install instead of waiting.
    run("dpkg", "-i", str(newer), stdin=subprocess.DEVNULL, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    assert "+upgrade1" in run("dpkg-query", "-W", "-f=${Version}", "korvane").stdout
    assert "kept over upgrades" in CONFIG.read_text()
    assert CONFIG.owner() == "korvane"


def test_remove_keeps_settings_and_purge_leaves_nothing(installed):
    run("dpkg", "--remove", "korvane")
    assert CONFIG.exists() and not Path("/usr/sbin/korvane").exists()
    run("dpkg", "--purge", "korvane")
    assert [p for p in PACKAGE_PATHS if os.path.lexists(p)] == []
    assert run("dpkg-query", "-W", "korvane", check=False).returncode != 0
