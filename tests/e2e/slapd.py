"""A real OpenLDAP slapd for the directory tests: a throw-away database (mdb) under the schemas core,
cosine, inetorgperson and nis, the memberof overlay (groupOfNames members get memberOf), plain LDAP and
LDAPS on free loopback ports with a certificate of a test CA, filled with `ldapadd`. Stopped by its PID.

    directory = Slapd(tmp_path)
    ... ldap://127.0.0.1:{directory.port}/, ldaps://127.0.0.1:{directory.tls_port}/ (CA: directory.ca) ...
    directory.stop()

A second directory of its own suffix (`Slapd(tmp_path, base="dc=other,dc=test", users=..., groups=...)`)
has its service account `cn=proxy,<suffix>` with the same password.
"""
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port, listening, stop_process
from origins import make_ca

SLAPD = Path("/usr/sbin/slapd")
LDAPADD = shutil.which("ldapadd") or "/usr/bin/ldapadd"
LDAPMODIFY = shutil.which("ldapmodify") or "/usr/bin/ldapmodify"
BASE = "dc=example,dc=com"
ADMIN = f"cn=admin,{BASE}"
ADMIN_PASSWORD = "admin-pw-1"
SERVICE = f"cn=proxy,{BASE}"
SERVICE_PASSWORD = "svc-pw-7"
START_SECONDS = 20.0

# Users: (uid, password, extra attribute lines). carol's mail carries her realm.
USERS = [
    ("alice", "alice-pw-3", []),
    ("bob", "bob-pw-5", []),
    ("carol", "carol-pw-9", ["mail: carol@example.com"]),
    ("dave", "dave-pw-2", ["mail: dave@other.example"]),
]
# Groups: (cn, members by uid). The memberof overlay writes each member's memberOf.
GROUPS = [("staff", ["alice", "carol"]), ("admins", ["bob"])]


def user_dn(uid, base=BASE):
    return f"uid={uid},ou=people,{base}"


def _ldif(base, users, groups):
    top = base.split(",")[0].split("=")[1]
    parts = [f"dn: {base}\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: {top}\n",
             f"dn: ou=people,{base}\nobjectClass: organizationalUnit\nou: people\n",
             f"dn: ou=groups,{base}\nobjectClass: organizationalUnit\nou: groups\n",
             f"dn: cn=proxy,{base}\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: proxy\n"
             f"userPassword: {SERVICE_PASSWORD}\n"]
    for uid, password, extra in users:
        lines = [f"dn: {user_dn(uid, base)}", "objectClass: inetOrgPerson", f"uid: {uid}", f"cn: {uid}",
                 f"sn: {uid}", f"userPassword: {password}", *extra]
        parts.append("\n".join(lines) + "\n")
    for cn, members in groups:
        lines = [f"dn: cn={cn},ou=groups,{base}", "objectClass: groupOfNames", f"cn: {cn}",
                 *(f"member: {user_dn(uid, base)}" for uid in members)]
        parts.append("\n".join(lines) + "\n")
    return "\n".join(parts)


class Slapd:
    """slapd on ldap://127.0.0.1:port and ldaps://127.0.0.1:tls_port (and 127.0.0.2:tls_port, which
    its certificate does not name), its database filled."""

    def __init__(self, directory: Path, database_lines="", base=BASE, users=USERS, groups=GROUPS):
        """`database_lines`: more directives for the database (limits, indexes); `base`: its suffix;
        `users` and `groups` as USERS and GROUPS, which it holds unless told otherwise."""
        if not SLAPD.exists():
            pytest.fail("slapd is not installed (make test installs it)")
        self.dir = directory
        self.base, self.admin = base, f"cn=admin,{base}"
        (directory / "db").mkdir()
        self.ca = make_ca(directory)
        self.port, self.tls_port = free_port(), free_port()
        conf = directory / "slapd.conf"
        conf.write_text(f"""
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
pidfile {directory}/slapd.pid
argsfile {directory}/slapd.args
TLSCACertificateFile {directory}/ca.pem
TLSCertificateFile {directory}/server.pem
TLSCertificateKeyFile {directory}/server.key
database mdb
maxsize 1073741824
suffix "{base}"
rootdn "{self.admin}"
rootpw {ADMIN_PASSWORD}
directory {directory}/db
overlay memberof
{database_lines}
""")
        # LDAPS also on 127.0.0.2, a name its certificate does not carry.
        urls = (f"ldap://127.0.0.1:{self.port}/ ldaps://127.0.0.1:{self.tls_port}/ "
                f"ldaps://127.0.0.2:{self.tls_port}/")
        with open(directory / "slapd.out", "w") as out:
            self.proc = subprocess.Popen([str(SLAPD), "-h", urls, "-f", str(conf), "-d", "0"],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_SECONDS
        while not (listening(self.port) and listening(self.tls_port)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail("slapd did not start:\n" + (directory / "slapd.out").read_text(errors="replace"))
            time.sleep(0.05)
        self.add(_ldif(base, users, groups))

    def add(self, ldif):
        done = subprocess.run([LDAPADD, "-x", "-H", f"ldap://127.0.0.1:{self.port}/", "-D", self.admin,
                               "-w", ADMIN_PASSWORD], input=ldif, capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr

    def modify(self, ldif):
        done = subprocess.run([LDAPMODIFY, "-x", "-H", f"ldap://127.0.0.1:{self.port}/", "-D", self.admin,
                               "-w", ADMIN_PASSWORD], input=ldif, capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr

    def stop(self):
        stop_process(self.proc)


class SilentServer:
    """Accepts connections on a loopback port and never answers; counts what it accepted."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def stop(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()
