"""Login peers for the end-to-end tests: a throw-away Kerberos realm (MIT krb5kdc) and a small
authentication service that checks NTLM logins; and the proxy's side of a login test (an access
rule that asks for logins, a raw kept-alive client).

Kdc: a realm KORVANE.TEST in a private directory, its KDC on a free loopback port (TCP and UDP),
users with passwords, `HTTP/localhost` (and `HTTP/elsewhere`, which the proxy has no key for) with
the proxy's key in a keytab. `env` holds what the proxy and the clients need (KRB5_CONFIG,
KRB5_KTNAME, KRB5CCNAME); `kinit(user)` gets the user a ticket in that cache.

    kdc = Kdc(users={"alice": "secret"})
    kdc.kinit("alice")
    ... env=kdc.env ...
    kdc.stop()

NtlmService: speaks the proxy's exchange with an authentication service on (address, 8080): a
"GET http://<host>/authenticate" with the client's Proxy-Authorization; 407 with the next challenge
in Proxy-Authenticate while the handshake goes on, 200 with the user name in Proxy-Authenticate
once the client's NTLM type 3 message proves the password. No Debian program speaks this exchange;
the check of the type 3 message (NTLMv2, which curl sends: HMAC-MD5 over the NT hash) is done here
against the fixture's passwords. (Samba's ntlm_auth with a standalone winbindd would check a real
tdbsam account, but Debian's libwbclient reaches winbindd only at /run/samba/winbindd, which a test
cannot keep private; and hashlib has lost MD4 with OpenSSL 3, so MD4 is written out below.) `mode` makes it hostile: "no_user", "long_user", "close_407", "silent".
"""
import base64
import hashlib
import hmac
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import entry, free_port, set_section, stop_process

REALM = "KORVANE.TEST"
START_SECONDS = 20.0


# ---- Kerberos -------------------------------------------------------------------------------------

class Kdc:
    def __init__(self, users):
        for program in ("krb5kdc", "kdb5_util", "kadmin.local"):
            if not shutil.which(program, path="/usr/sbin:/usr/bin"):
                pytest.fail(f"{program} is not installed (scripts/install-deps.sh --test installs it)")
        self.dir = Path(tempfile.mkdtemp(prefix="korvane-kdc-"))
        self.port = free_port()
        self.keytab = self.dir / "http.keytab"
        (self.dir / "krb5.conf").write_text(
            "[libdefaults]\n"
            f" default_realm = {REALM}\n"
            " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
            " rdns = false\n dns_canonicalize_hostname = false\n"
            " udp_preference_limit = 1\n"
            "[realms]\n"
            f" {REALM} = {{\n  kdc = 127.0.0.1:{self.port}\n }}\n"
            "[domain_realm]\n"
            f" localhost = {REALM}\n elsewhere = {REALM}\n")
        (self.dir / "kdc.conf").write_text(
            "[kdcdefaults]\n"
            f" kdc_listen = 127.0.0.1:{self.port}\n kdc_tcp_listen = 127.0.0.1:{self.port}\n"
            "[realms]\n"
            f" {REALM} = {{\n"
            f"  database_name = {self.dir}/principal\n"
            f"  key_stash_file = {self.dir}/stash\n"
            f"  acl_file = {self.dir}/kadm5.acl\n"
            "  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n }\n"
            "[logging]\n"
            f" kdc = FILE:{self.dir}/kdc.log\n")
        (self.dir / "kadm5.acl").write_text("")
        self.env = dict(os.environ,
                        KRB5_CONFIG=str(self.dir / "krb5.conf"),
                        KRB5_KDC_PROFILE=str(self.dir / "kdc.conf"),
                        KRB5_KTNAME=f"FILE:{self.keytab}",
                        KRB5CCNAME=f"FILE:{self.dir}/ccache",
                        KRB5RCACHEDIR=str(self.dir))
        self.proc = None
        self._run("kdb5_util", "create", "-s", "-r", REALM, "-P", "master-key-of-the-test")
        for user, password in users.items():
            self._admin(f"addprinc -pw {password} {user}")
        for service in ("HTTP/localhost", "HTTP/elsewhere"):
            self._admin(f"addprinc -randkey {service}")
        self._admin(f"ktadd -k {self.keytab} HTTP/localhost")
        with open(self.dir / "stdout.txt", "w") as out:
            self.proc = subprocess.Popen(["krb5kdc", "-n"], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, cwd=self.dir)
        deadline = time.monotonic() + START_SECONDS
        while not self._answers():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                text = (self.dir / "stdout.txt").read_text(errors="replace")
                self.stop()
                pytest.fail(f"krb5kdc did not start:\n{text}")
            time.sleep(0.05)

    def _run(self, *argv, input=None):
        done = subprocess.run(argv, env=self.env, input=input, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            pytest.fail(f"{' '.join(argv)} failed: {done.stdout}{done.stderr}")
        return done

    def _admin(self, query):
        self._run("kadmin.local", "-r", REALM, "-q", query)

    def _answers(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def kinit(self, user, password):
        self._run("kinit", user, input=password + "\n")

    def apply(self, monkeypatch):
        """Makes the test process (python-gssapi, the proxy it starts) use this realm."""
        for name in ("KRB5_CONFIG", "KRB5_KTNAME", "KRB5CCNAME", "KRB5RCACHEDIR"):
            monkeypatch.setenv(name, self.env[name])

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- NTLM -----------------------------------------------------------------------------------------

def md4(data: bytes) -> bytes:
    """MD4 (RFC 1320): the NT password hash. hashlib's OpenSSL no longer offers it."""
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rot(v, s):
        v &= 0xFFFFFFFF
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF
    msg = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            if i % 4 == 0: a = rot(a + f(b, c, d) + x[k], s)
            elif i % 4 == 1: d = rot(d + f(a, b, c) + x[k], s)
            elif i % 4 == 2: c = rot(c + f(d, a, b) + x[k], s)
            else: b = rot(b + f(c, d, a) + x[k], s)
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            if i % 4 == 0: a = rot(a + g(b, c, d) + x[k] + 0x5A827999, s)
            elif i % 4 == 1: d = rot(d + g(a, b, c) + x[k] + 0x5A827999, s)
            elif i % 4 == 2: c = rot(c + g(d, a, b) + x[k] + 0x5A827999, s)
            else: b = rot(b + g(c, d, a) + x[k] + 0x5A827999, s)
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k, s = order[i], (3, 9, 11, 15)[i % 4]
            if i % 4 == 0: a = rot(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 1: d = rot(d + h(a, b, c) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 2: c = rot(c + h(d, a, b) + x[k] + 0x6ED9EBA1, s)
            else: b = rot(b + h(c, d, a) + x[k] + 0x6ED9EBA1, s)
        a, b, c, d = [(v + w) & 0xFFFFFFFF for v, w in ((a, aa), (b, bb), (c, cc), (d, dd))]
    return struct.pack("<4I", a, b, c, d)


def ntlm_type2(challenge: bytes, target="KORVANE") -> bytes:
    """A challenge message with target information, which makes clients answer with NTLMv2."""
    name = target.encode("utf-16-le")
    info = struct.pack("<HH", 2, len(name)) + name + struct.pack("<HH", 0, 0)
    flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | 0x00800000
    header_len = 48
    return (b"NTLMSSP\x00" + struct.pack("<I", 2)
            + struct.pack("<HHI", len(name), len(name), header_len)
            + struct.pack("<I", flags) + challenge + b"\x00" * 8
            + struct.pack("<HHI", len(info), len(info), header_len + len(name))
            + name + info)


def ntlm_type3_user(message: bytes, challenge: bytes, passwords) -> str:
    """The user a type 3 message proves, or "" when it proves nobody (NTLMv2 responses only)."""
    if len(message) < 52 or message[:8] != b"NTLMSSP\x00" or struct.unpack("<I", message[8:12])[0] != 3:
        return ""

    def field(offset):
        length, _, at = struct.unpack("<HHI", message[offset:offset + 8])
        return message[at:at + length]
    nt = field(20)
    domain = field(28).decode("utf-16-le", "replace")
    user = field(36).decode("utf-16-le", "replace")
    password = passwords.get(user)
    if password is None or len(nt) <= 24:
        return ""
    owf = hmac.new(md4(password.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"),
                   hashlib.md5).digest()
    proof = hmac.new(owf, challenge + nt[16:], hashlib.md5).digest()
    return user if hmac.compare_digest(proof, nt[:16]) else ""


def ntlm_type1() -> bytes:
    flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00080000
    return b"NTLMSSP\x00" + struct.pack("<II", 1, flags) + b"\x00" * 16


def ntlm_type3(type2: bytes, user, password, domain="") -> bytes:
    """A client's NTLMv2 answer to the challenge message `type2`."""
    challenge = type2[24:32]
    info_len, _, info_at = struct.unpack("<HHI", type2[40:48])
    info = type2[info_at:info_at + info_len]
    owf = hmac.new(md4(password.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"),
                   hashlib.md5).digest()
    client = os.urandom(8)
    stamp = struct.pack("<Q", (int(time.time()) + 11644473600) * 10_000_000)
    blob = b"\x01\x01\x00\x00\x00\x00\x00\x00" + stamp + client + b"\x00" * 4 + info + b"\x00" * 4
    nt = hmac.new(owf, challenge + blob, hashlib.md5).digest() + blob
    lm = hmac.new(owf, challenge + client, hashlib.md5).digest() + client
    parts = [lm, nt, domain.encode("utf-16-le"), user.encode("utf-16-le"), b"", b""]
    at, fields, payload = 64, b"", b""
    for part in parts:
        fields += struct.pack("<HHI", len(part), len(part), at)
        at += len(part)
        payload += part
    flags = 0x00000001 | 0x00000200 | 0x00080000
    return b"NTLMSSP\x00" + struct.pack("<I", 3) + fields + struct.pack("<I", flags) + payload


class NtlmService:
    """The authentication service on (address, 8080); `requests` keeps each request it read."""

    def __init__(self, address, users, mode="normal"):
        self.address = address
        self.users = users
        self.mode = mode
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 8080))
        self.sock.listen(16)
        self.stopping = False
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        challenge = os.urandom(8)
        data = b""
        conn.settimeout(30)
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                text = head.decode("latin-1")
                self.requests.append(text)
                if self.mode == "silent":
                    time.sleep(60)
                    return
                lines = text.split("\r\n")
                fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
                value = fields.get("proxy-authorization", "")
                scheme, _, token = value.partition(" ")
                message = base64.b64decode(token + "==") if token else b""
                kind = struct.unpack("<I", message[8:12])[0] if message[:8] == b"NTLMSSP\x00" else 0
                if kind == 1:
                    next_token = base64.b64encode(ntlm_type2(challenge)).decode()
                    close = self.mode == "close_407"
                    conn.sendall((f"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  f"Proxy-Authenticate: {scheme} {next_token}\r\nContent-Length: 0\r\n"
                                  + ("Connection: close\r\n" if close else "") + "\r\n").encode())
                    if close:
                        return
                    continue
                user = ntlm_type3_user(message, challenge, self.users) if kind == 3 else ""
                if not user:
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    continue
                if self.mode == "no_user":
                    named = ""
                elif self.mode == "long_user":
                    named = "Proxy-Authenticate: " + "u" * 600 + "\r\n"
                else:
                    named = f"Proxy-Authenticate: {user}\r\n"
                conn.sendall(f"HTTP/1.1 200 OK\r\n{named}Content-Length: 0\r\n\r\n".encode())
        except OSError:
            return
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        # A thread blocked in accept() keeps the socket listening through close(); shutdown() wakes it.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for conn in self.connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


# ---- the proxy's side ------------------------------------------------------------------------------

RULE_FIELDS = ["enabled", "comment", "verbose", "ldapprofiles", "interfaces", "addresses", "external_auth",
               "username", "password", "permissions", "bypass", "interface_username", "interface_password",
               "profiles"]


def logins_required(instance, service="", ntlm=True):
    """Loopback clients must log in; any user the checks name is admitted."""
    set_section(instance, "access",
                f"<allow_first>true</allow_first><ntlm>{'true' if ntlm else 'false'}</ntlm>"
                f"<trusted_forwarders></trusted_forwarders><auth_service>{service}</auth_service>"
                + entry("allow", RULE_FIELDS, {
                    "enabled": "true", "comment": "logins", "verbose": "false",
                    "addresses": "127.0.0.0-127.255.255.255", "external_auth": "true",
                    "permissions": "proxy,transparent,hostheader,connect,commands"}))


class Client:
    """One kept-alive connection to the proxy; request() returns (status, head, body)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def request(self, url, *headers):
        lines = [f"GET {url} HTTP/1.1", "Host: o", *headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return 0, "", b""
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        text = head.decode(errors="replace")
        length = 0
        for line in text.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        while len(self.buffer) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return int(text.split(" ", 2)[1]), text, body

    def closed(self):
        """Whether the proxy ends the connection (waits up to 3 seconds for it to)."""
        self.sock.settimeout(3)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:
            return True

    def close(self):
        self.sock.close()


def challenges(head):
    return [line.split(":", 1)[1].strip() for line in head.split("\r\n")
            if line.lower().startswith("proxy-authenticate:")]
