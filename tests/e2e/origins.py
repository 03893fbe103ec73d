"""Test origins: a real nginx on loopback (HTTP and HTTPS, certificate from a CA made here), and a
small raw-socket origin for answers no real server would give (malformed, truncated, stalled)."""
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port, wait_listening


def make_ca(directory: Path):
    """A test CA and a certificate for localhost and 127.0.0.1 signed by it."""
    script = (
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KorvaneTestCA -keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
        "-out server.pem")
    subprocess.run(script, shell=True, cwd=directory, check=True, capture_output=True)
    return directory / "ca.pem"


class Nginx:
    """nginx serving `root` over HTTP and HTTPS on free loopback ports."""

    def __init__(self, directory: Path, namespace=None):
        """`namespace`: a dnsns.Namespace to run in instead of the host's network."""
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not Path(binary).exists():
            pytest.fail("nginx is not installed (make test installs it)")
        self.dir = directory
        self.root = directory / "www"
        self.root.mkdir()
        self.ca = make_ca(directory)
        self.http_port, self.https_port = free_port(), free_port()
        (self.root / "index.html").write_text("<html><body>" + "k" * 1000 + "</body></html>\n")
        (self.root / "big.bin").write_bytes(bytes(range(256)) * 4096 * 5)  # 5 MiB
        conf = directory / "nginx.conf"
        conf.write_text(f"""
daemon off;
user root;
pid {directory}/nginx.pid;
error_log {directory}/error.log;
events {{ worker_connections 256; }}
http {{
    log_format conn '$connection $request';
    access_log {directory}/access.log conn;
    client_body_temp_path {directory}/body;
    proxy_temp_path {directory}/proxy;
    fastcgi_temp_path {directory}/fastcgi;
    uwsgi_temp_path {directory}/uwsgi;
    scgi_temp_path {directory}/scgi;
    default_type application/octet-stream;
    gzip on;
    gzip_types text/html;
    gzip_proxied any;  # the proxy says Via: compress for it too
    types {{ text/html html; }}
    server {{
        listen 127.0.0.1:{self.http_port};
        listen 127.0.0.1:{self.https_port} ssl;
        listen 127.0.0.2:{self.https_port} ssl;  # an address the certificate does not name
        ssl_certificate {directory}/server.pem;
        ssl_certificate_key {directory}/server.key;
        root {self.root};
        keepalive_requests 1000;
        location /status/ {{ return 404 "missing\\n"; }}
        # The request target as nginx received it, cacheable: which URL reached the origin and
        # which object the proxy answered from.
        location /echo/ {{ add_header Cache-Control "max-age=3600"; return 200 "$request_uri\\n"; }}
        location = /markup.html {{ add_header X-Markup "<script>alert(1)</script>"; }}
        # Sent at 96 KiB a second, as over a slow link: a page of a few hundred KiB takes seconds.
        location /slow/ {{ limit_rate 96k; }}
        # Stored bodies sent as they are with the coding their folder names, as a server with
        # precompressed files does: /coded/gzip, gzip/page.html says "Content-Encoding: gzip, gzip".
        location ~ ^/coded/(?<coding>[^/]+)/ {{
            gzip off;
            types {{ }}
            default_type text/html;
            add_header Content-Encoding $coding;
        }}
        location = /cookies {{
            add_header Set-Cookie "sid=a1b2; Path=/; Secure; HttpOnly; SameSite=Strict";
            add_header Set-Cookie "pref=blue; Max-Age=3600; Path=/cookies; SameSite=Lax";
            add_header Set-Cookie "track=9; Domain=.ads.test; Expires=Wed, 01 Mar 2034 10:00:00 GMT";
            return 200 "cookies\\n";
        }}
    }}
}}
""")
        prefix = namespace.prefix if namespace else []
        self.proc = subprocess.Popen([*prefix, binary, "-c", str(conf), "-p", str(directory)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait = namespace.wait_listening if namespace else wait_listening
        wait(self.http_port)
        wait(self.https_port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class _LoopbackServer:
    """Listens on a free loopback port and serves each connection on a thread of its own with
    `_handle(conn)`; `stop` closes the listener."""

    def _listen(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def stop(self):
        # A thread blocked in accept() keeps a closed socket listening: wake it first.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class RawOrigin(_LoopbackServer):
    """Accepts connections and answers each with the bytes `respond(request_bytes)` returns
    (None: close without answering; a callable may also sleep). Records what it received."""

    def __init__(self, respond, refuse_expect=False, linger=0):
        self.respond = respond
        self.refuse_expect = refuse_expect
        self.linger = linger  # seconds to keep the connection open after answering
        self.received = []
        self._listen()

    def _handle(self, conn):
        conn.settimeout(5)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            length, chunked = 0, False
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
                if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
                    chunked = True
            # A client that expects "100 Continue" sends its body only once told to: a server that
            # refuses the expectation answers at once, one that accepts says so first.
            if b"expect: 100-continue" in head.lower():
                if self.refuse_expect:
                    length, chunked = 0, False
                else:
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            while (len(rest) < length) if not chunked else not rest.endswith(b"0\r\n\r\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
            self.received.append(head + b"\r\n\r\n" + rest)
            answer = self.respond(head + b"\r\n\r\n" + rest)
            if answer:
                conn.sendall(answer)
            if self.linger:
                time.sleep(self.linger)
        except OSError:
            pass
        finally:
            conn.close()


class RecordingOrigin(_LoopbackServer):
    """A strict HTTP/1.1 origin that serves every request on every connection (keep-alive) with
    "ok" and records each request it read, framed as a careful server frames it. What it records
    is what a server behind the proxy would take as separate requests."""

    def __init__(self):
        self.requests = []
        self._listen()

    def _handle(self, conn):
        conn.settimeout(5)
        data = b""

        def need(n):
            nonlocal data
            while len(data) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    raise EOFError
                data += chunk

        def line():
            nonlocal data
            while b"\r\n" not in data:
                need(len(data) + 1)
            text, _, data = data.partition(b"\r\n")
            return text

        try:
            while True:
                while b"\r\n\r\n" not in data:
                    need(len(data) + 1)
                head, _, data = data.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                fields = [l.partition(b":") for l in lines[1:]]
                lengths = [v.strip() for n, _, v in fields if n.lower() == b"content-length"]
                chunked = any(n.lower() == b"transfer-encoding" for n, _, v in fields)
                body = b""
                if chunked:
                    while True:
                        size = int(line().split(b";")[0], 16)
                        if size == 0:
                            while line():
                                pass
                            break
                        need(size + 2)
                        body, data = body + data[:size], data[size + 2:]
                elif lengths:
                    need(int(lengths[0]))
                    body, data = data[:int(lengths[0])], data[int(lengths[0]):]
                self.requests.append((lines[0], head, body))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except (OSError, EOFError, ValueError):
            pass
        finally:
            conn.close()

    def request_lines(self):
        return [first for first, _, _ in self.requests]


class IdleOrigin(_LoopbackServer):
    """A keep-alive HTTP/1.1 origin for bodiless GETs that numbers its connections: each answer's
    body is "conn N". After each answer it does `after` to the idle connection: "keep" it open,
    "close" it or write a "stray" 408 no request asked for (`acted` is set once it did). `closed`
    collects the numbers of the connections whose client closed them."""

    def __init__(self, after="keep"):
        self.after = after
        self.connections = 0
        self.closed = []
        self.acted = threading.Event()
        self._lock = threading.Lock()
        self._listen()

    def _handle(self, conn):
        with self._lock:
            self.connections += 1
            number = self.connections
        conn.settimeout(60)
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        self.closed.append(number)
                        return
                    data += chunk
                _, _, data = data.partition(b"\r\n\r\n")
                body = f"conn {number}".encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                if self.after == "keep":
                    continue
                time.sleep(0.3)  # the proxy has pooled the connection by now
                if self.after == "close":
                    conn.close()
                else:
                    conn.sendall(b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n")
                self.acted.set()
                if self.after == "close":
                    return
        except OSError:
            self.closed.append(number)
        finally:
            conn.close()


class RawFtp(_LoopbackServer):
    """A scripted FTP server for what real servers will not do. Defaults answer a plain session
    (USER 331, PASS 230, TYPE 200, CWD 250 for the paths in `dirs` and 550 for others, PASV and PORT
    with a data connection, LIST with `listing`, RETR with `files[name]`); `replies` overrides a verb
    with bytes, or with a callable (argument) -> bytes, None for silence, or an iterable of bytes
    sent one by one (a generator may sleep between them). `data` bytes may be a callable (socket)
    that writes by itself (an endless listing). `pasv_host` is the address the 227 reply names;
    `port_from` the address an active data connection comes from; `transfer_end` the reply after a
    LIST or RETR. Records every command line (`commands`) and counts control connections
    (`sessions`)."""

    def __init__(self, greeting=b"220 raw ftp\r\n", replies=None, dirs=("/",), listing=b"", files=None,
                 pasv_host="127,0,0,1", port_from="127.0.0.1", transfer_end=b"226 done\r\n"):
        self.greeting = greeting
        self.replies = replies or {}
        self.dirs = set(dirs)
        self.listing = listing
        self.files = files or {}
        self.pasv_host = pasv_host
        self.port_from = port_from
        self.transfer_end = transfer_end
        self.commands = []
        self.sessions = 0
        self._listen()

    def _data(self, conn_state, content):
        listener, target = conn_state.get("listener"), conn_state.get("target")
        if listener:
            listener.settimeout(10)
            data, _ = listener.accept()
            listener.close()
        else:
            data = socket.socket()
            data.bind((self.port_from, 0))
            data.settimeout(10)
            data.connect(target)
        try:
            content(data) if callable(content) else data.sendall(content)
        except OSError:
            pass
        data.close()

    def _reply(self, conn, state, verb, arg):
        if verb in self.replies:
            answer = self.replies[verb]
            return answer(arg) if callable(answer) else answer
        if verb == "USER":
            return b"331 password please\r\n"
        if verb == "PASS":
            return b"230 logged in\r\n"
        if verb == "TYPE":
            return b"200 binary\r\n"
        if verb == "CWD":
            return b"250 ok\r\n" if arg.rstrip("/") + "/" in self.dirs or arg in self.dirs else b"550 no\r\n"
        if verb == "PASV":
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            state["listener"] = listener
            port = listener.getsockname()[1]
            return f"227 Entering Passive Mode ({self.pasv_host},{port >> 8},{port & 255})\r\n".encode()
        if verb == "PORT":
            n = [int(x) for x in arg.split(",")]
            state["target"] = (".".join(map(str, n[:4])), n[4] * 256 + n[5])
            state.pop("listener", None)
            return b"200 port ok\r\n"
        if verb in ("LIST", "RETR"):
            content = self.listing if verb == "LIST" else self.files.get(arg)
            if content is None:
                return b"550 no such file\r\n"
            conn.sendall(b"150 here it comes\r\n")
            self._data(state, content)
            return self.transfer_end
        if verb == "QUIT":
            return b"221 bye\r\n"
        return b"500 unknown\r\n"

    def _handle(self, conn):
        self.sessions += 1
        conn.settimeout(30)
        state = {}
        try:
            conn.sendall(self.greeting)
            reader = conn.makefile("rb")
            for raw in reader:
                line = raw.decode(errors="replace").rstrip("\r\n")
                self.commands.append(line)
                verb, _, arg = line.partition(" ")
                answer = self._reply(conn, state, verb.upper(), arg)
                for piece in [answer] if isinstance(answer, bytes) else answer or ():
                    conn.sendall(piece)
        except OSError:
            pass
        finally:
            conn.close()
