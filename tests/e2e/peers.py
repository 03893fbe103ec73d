"""Upstream peers for the end-to-end tests: a real Squid (HTTP parent, ICP peer, Basic-authenticating
parent, a cache that asks us as its sibling) and a real Dante SOCKS server (SOCKS4, SOCKS5 without or
with user name and password checked through a test PAM service).

Each runs on free loopback ports with its own configuration, PID file and logs, and is stopped by
its PID. Both drop root for a user of their own (Squid: proxy; Dante: nobody), which cannot reach
pytest's tmp_path (its parents are private to root): their files live in a directory of their own
under /tmp, made reachable, and removed by stop(). `dir` names it; a failed start shows its log.

    squid = Squid(users={"alice": "secret"}, icp=True, memory_cache=True)
    ... curl -x http://127.0.0.1:{squid.port} ...
    squid.stop()
"""
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import pamservice
from conftest import free_port, listening, stop_process

SQUID = Path("/usr/sbin/squid")
NCSA_AUTH = Path("/usr/lib/squid/basic_ncsa_auth")
NTLM_FAKE_AUTH = Path("/usr/lib/squid/ntlm_fake_auth")
DANTED = Path("/usr/sbin/danted")

START_SECONDS = 20.0


def _free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tail(path: Path, lines=30) -> str:
    if not path.exists():
        return f"({path.name} not written)"
    return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])


class _Peer:
    """A server process started in a private directory, waited for with a bounded poll on its port."""

    name = "peer"

    def _make_dir(self, prefix):
        self.dir = Path(tempfile.mkdtemp(prefix=prefix))
        self.dir.chmod(0o777)  # the server writes its logs after dropping root
        self.proc = None

    def _spawn(self, argv, log):
        with open(self.dir / "stdout.txt", "w") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         cwd=self.dir)
        deadline = time.monotonic() + START_SECONDS
        while not listening(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self._kill()
                why = "exited" if self.proc.returncode is not None else "did not listen in time"
                text = f"{self.name} {why}:\n{_tail(self.dir / 'stdout.txt')}\n{_tail(log)}"
                shutil.rmtree(self.dir, ignore_errors=True)
                pytest.fail(text)
            time.sleep(0.02)

    def _kill(self):
        stop_process(self.proc)

    def stop(self):
        self._kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Squid(_Peer):
    """Squid 5 in one process (-N) on a free loopback port, no cache directory.

    - users: {name: password} requires Basic proxy credentials (basic_ncsa_auth, a password file
      written with `openssl passwd`); others get 407.
    - icp: answer ICP queries from loopback on `icp_port`.
    - memory_cache: keep responses in memory, so that ICP queries for fetched URLs are HITs.
      Without it nothing is cached and every request goes to the origin.
    - sibling: (host, http_port, icp_port) of a cache it asks by ICP before going direct.
    - ntlm: requires NTLM proxy credentials through Squid's ntlm_fake_auth helper, which runs the
      handshake and takes any user (the access log names the user the client sent).
    Allows loopback clients, CONNECT to any port and requests to loopback origins."""

    name = "squid"

    def __init__(self, users=None, icp=False, memory_cache=False, sibling=None, ntlm=False):
        if not SQUID.exists():
            pytest.fail("squid is not installed (scripts/install-deps.sh --test installs it)")
        self._make_dir("korvane-squid-")
        self.port = free_port()
        self.icp_port = _free_udp_port() if icp or sibling else 0
        self.cache_log = self.dir / "cache.log"
        self.access_log = self.dir / "access.log"
        lines = [
            f"http_port 127.0.0.1:{self.port}",
            f"icp_port {self.icp_port}",
            # No udp_incoming_address: bound to 127.0.0.1, Squid ignores every query from that
            # address as its own. On all addresses it answers from 127.0.0.1 to loopback queriers,
            # and icp_access keeps the others out.
            "htcp_port 0",
            "snmp_port 0",
            "visible_hostname korvane-test-squid",
            f"pid_filename {self.dir}/squid.pid",
            f"cache_log {self.cache_log}",
            f"access_log stdio:{self.access_log} squid",
            # What each request announced: its method, its body's framing (Content-Length and
            # Transfer-Encoding as received, "-" when absent), the status it got and its URL.
            "logformat korvane_requests %rm %>h{Content-Length} %>h{Transfer-Encoding} %>Hs %ru",
            f"access_log stdio:{self.dir / 'requests.log'} korvane_requests",
            "logfile_rotate 0",
            "cache_store_log none",
            f"coredump_dir {self.dir}",
            "netdb_filename none",
            "pinger_enable off",
            "shutdown_lifetime 0 seconds",
            "digest_generation off",
        ]
        if memory_cache:
            # The test origin's files are seconds old: Squid's Last-Modified heuristic would call them
            # stale at once (and answer ICP MISS for a stale copy) unless the minimum age wins.
            lines += ["cache_mem 16 MB", "maximum_object_size_in_memory 1 MB",
                      "refresh_pattern . 60 20% 4320 override-lastmod"]
        elif sibling:
            # Squid asks siblings only for requests it may cache: no "cache deny" here.
            lines += ["cache_mem 0 MB"]
        else:
            lines += ["cache_mem 0 MB", "cache deny all"]
        if icp or sibling:
            lines += ["icp_access allow localhost", "icp_access deny all"]
        if sibling:
            host, http_port, icp_port = sibling
            # proxy-only: what the sibling serves is not stored again here. The origins share the
            # sibling's address: once Squid has measured a round trip to 127.0.0.1 it would call the
            # origin closer than any sibling hit, so no distance may favour going direct.
            lines += [f"cache_peer {host} sibling {http_port} {icp_port} proxy-only no-digest",
                      "icp_query_timeout 2000", "minimum_direct_rtt 0", "minimum_direct_hops 0"]
        if users:
            passwords = self.dir / "passwords"
            text = ""
            for user, password in users.items():
                hashed = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True,
                                        text=True, check=True).stdout.strip()
                text += f"{user}:{hashed}\n"
            passwords.write_text(text)
            passwords.chmod(0o644)  # the helper runs as Squid's user
            lines += [f"auth_param basic program {NCSA_AUTH} {passwords}",
                      "auth_param basic children 2 startup=1 idle=1",
                      "auth_param basic realm korvane-test",
                      "acl authenticated proxy_auth REQUIRED",
                      # The proxy_auth ACL decides the denial, so the answer is 407, not 403.
                      "http_access deny !authenticated"]
        if ntlm:
            if not NTLM_FAKE_AUTH.exists():
                pytest.fail("Squid's ntlm_fake_auth helper is missing (package squid)")
            lines += [f"auth_param ntlm program {NTLM_FAKE_AUTH}",
                      "auth_param ntlm children 2 startup=1 idle=1",
                      "acl authenticated proxy_auth REQUIRED",
                      "http_access deny !authenticated"]
        lines += ["http_access allow localhost", "http_access deny all"]
        self.conf = self.dir / "squid.conf"
        self.conf.write_text("\n".join(line for line in lines if line) + "\n")
        self._spawn([str(SQUID), "-N", "-f", str(self.conf)], self.cache_log)
        if self.icp_port:
            self._wait_cache_log("Accepting ICP messages")

    def _wait_cache_log(self, text):
        deadline = time.monotonic() + START_SECONDS
        while text not in _tail(self.cache_log, 10_000):
            if time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"squid never logged {text!r}")
            time.sleep(0.02)

    def access_text(self) -> str:
        """Squid's access log so far (native format: the result codes and hierarchy codes)."""
        return self.access_log.read_text(errors="replace") if self.access_log.exists() else ""


    def requests(self, url):
        """(method, Content-Length, Transfer-Encoding, status) of every request for `url` so far, in
        the order logged; the header values as received, "-" when absent."""
        path = self.dir / "requests.log"
        text = path.read_text(errors="replace") if path.exists() else ""
        return [(method, length, coding, int(status)) for method, length, coding, status, logged in
                (line.split(" ", 4) for line in text.splitlines() if line.count(" ") >= 4) if logged == url]


class Dante(_Peer):
    """Dante (danted 1.4) on a free loopback port, connecting out from 127.0.0.1.

    users: {name: password} requires SOCKS5 user name and password, checked by PAM against a test
    service installed for this server (and removed by stop()); SOCKS4 then has no way in. Without
    it, SOCKS4 and SOCKS5 connect anybody from loopback. (pam_userdb, not the pam_exec checker:
    Dante reaps the checker before pam_exec can read its status.)"""

    name = "danted"

    def __init__(self, users=None):
        if not DANTED.exists():
            pytest.fail("danted is not installed (scripts/install-deps.sh --test installs it)")
        self._make_dir("korvane-dante-")
        self.port = free_port()
        self.log = self.dir / "danted.log"
        self.pam_service = None
        method = "none"
        rule_extra = ""
        if users:
            self.pam_service = f"korvane-dante-{self.port}"
            pamservice.install_userdb(self.pam_service, users, self.dir / "pam")
            method = "pam.username"
            rule_extra = f"    socksmethod: pam.username\n    pam.servicename: {self.pam_service}\n"
        self.conf = self.dir / "danted.conf"
        self.conf.write_text(f"""logoutput: {self.log}
internal: 127.0.0.1 port = {self.port}
external: 127.0.0.1
clientmethod: none
socksmethod: {method}
user.privileged: root
user.unprivileged: nobody
timeout.negotiate: 10
client pass {{
    from: 127.0.0.0/8 to: 0.0.0.0/0
    log: error
}}
socks pass {{
    from: 127.0.0.0/8 to: 0.0.0.0/0
    command: connect
{rule_extra}    log: error connect
}}
""")
        self._spawn([str(DANTED), "-f", str(self.conf), "-p", str(self.dir / "danted.pid")], self.log)

    def log_text(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        super().stop()
        if self.pam_service:
            pamservice.remove(self.pam_service)


VSFTPD = Path("/usr/sbin/vsftpd")
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-pyftpdlib


class Vsftpd(_Peer):
    """vsftpd in the foreground on a free loopback port, anonymous only, serving `files`
    ({relative path: bytes}; a path ending in "/" makes a directory) from a root that its own
    user cannot write. Passive ports come from a small range of their own; active mode is allowed
    from any port (connect_from_port_20 off), so both data modes can be tested.

        ftp = Vsftpd({"pub/a.txt": b"hello", "empty/": b""})
        ... ftp://127.0.0.1:{ftp.port}/pub/a.txt ...
        ftp.stop()
    """

    name = "vsftpd"

    def __init__(self, files):
        if not VSFTPD.exists():
            pytest.fail("vsftpd is not installed (scripts/install-deps.sh --test installs it)")
        self._make_dir("korvane-vsftpd-")
        self.root = self.dir / "root"
        self.root.mkdir()
        for name, data in files.items():
            path = self.root / name
            if name.endswith("/"):
                path.mkdir(parents=True, exist_ok=True)
                continue
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        for path in [self.root, *self.root.rglob("*")]:
            path.chmod(0o755 if path.is_dir() else 0o644)
        empty = self.dir / "empty"
        empty.mkdir()
        empty.chmod(0o755)
        self.port = free_port()
        pasv = free_port()
        self.log_path = self.dir / "vsftpd.log"
        lines = [
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", f"listen_port={self.port}",
            "background=NO", "seccomp_sandbox=NO", "run_as_launching_user=NO",
            "anonymous_enable=YES", "local_enable=NO", "write_enable=NO", "no_anon_password=YES",
            f"anon_root={self.root}", f"secure_chroot_dir={empty}", "ftp_username=ftp",
            "pasv_enable=YES", f"pasv_min_port={pasv}", f"pasv_max_port={pasv + 20}",
            "port_enable=YES", "connect_from_port_20=NO", "port_promiscuous=NO",
            "dirmessage_enable=NO", "use_localtime=NO", "hide_ids=NO",
            "xferlog_enable=YES", "vsftpd_log_file=" + str(self.log_path), "log_ftp_protocol=YES",
            "pam_service_name=vsftpd", "idle_session_timeout=60", "data_connection_timeout=30",
        ]
        self.conf = self.dir / "vsftpd.conf"
        self.conf.write_text("\n".join(lines) + "\n")
        self.conf.chmod(0o600)  # vsftpd refuses a configuration others may write
        self._spawn([str(VSFTPD), str(self.conf)], self.log_path)

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


PYFTPD_SCRIPT = r'''
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, anon, home, user, password, masquerade, passive = sys.argv[1:8]
authorizer = DummyAuthorizer()
authorizer.add_anonymous(anon)
authorizer.add_user(user, password, home, perm="elradfmwMT")
handler = FTPHandler
handler.authorizer = authorizer
handler.permit_foreign_addresses = False
if masquerade:
    handler.masquerade_address = masquerade
if passive:
    handler.passive_ports = [int(passive)]
logging.basicConfig(level=logging.INFO, stream=sys.stdout)
FTPServer(("127.0.0.1", int(port)), handler).serve_forever()
'''


class Pyftpd(_Peer):
    """pyftpdlib on a free loopback port: anonymous read-only on `anon/`, and `user` with
    `password` and every right on `home/`, both under `dir`. `masquerade` is the address its PASV
    replies name instead of its own (a server that points the data connection elsewhere), with
    every passive data connection on the one port `passive_port`."""

    name = "pyftpdlib"

    def __init__(self, user="alice", password="secret", masquerade=""):
        self.passive_port = free_port() if masquerade else 0
        self._make_dir("korvane-pyftpd-")
        self.anon = self.dir / "anon"
        self.home = self.dir / "home"
        self.anon.mkdir()
        self.home.mkdir()
        self.user, self.password = user, password
        self.port = free_port()
        script = self.dir / "server.py"
        script.write_text(PYFTPD_SCRIPT)
        self._spawn([PYTHON, str(script), str(self.port), str(self.anon), str(self.home), user, password,
                     masquerade, str(self.passive_port or "")], self.dir / "stdout.txt")

    def log_text(self) -> str:
        return (self.dir / "stdout.txt").read_text(errors="replace")
