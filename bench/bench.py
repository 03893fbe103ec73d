#!/usr/bin/python3
"""Benchmarks: Korvane against nginx direct, Squid, tinyproxy, Traffic Server, Privoxy and (for
the content filters) e2guardian, all on loopback in the same run.

Usage: bench/bench.py [RUNS] [BINARY]   (default 3 runs of 5 seconds per figure, build/release/korvane)
BENCH_SCENARIO=text runs only the scenarios whose name holds that text (a quick look at one);
several texts separated by "|" run the scenarios of each.
BENCH_SERVERS=Korvane,squid runs only the servers whose names start with one of these (any letter
case); nginx direct always runs, as the base of the ratios.
BENCH_TAG=name writes bench/results/<date>-name.* instead (a partial run beside the day's full one).
BENCH_PAGE_GAP=seconds sets the pause between the page loads of the interface scenario (0.1; 0: none).
BENCH_BASELINE=/path/to/korvane adds "Korvane (baseline)", started from that binary exactly as
Korvane is (a directory and a port of its own), to compare two builds side by side.
Installs wrk, squid, tinyproxy, trafficserver, privoxy and e2guardian with apt-get when they are
missing (and stops the services the packages may start), then starts its own nginx origin,
Korvane, Squid (memory cache; one worker, and two workers), tinyproxy, Traffic Server (forward
proxy, RAM cache) and Privoxy (no actions or filters) with private configurations on free loopback
ports. Each
scenario runs against every server; each figure is the median of RUNS runs and is also given as a
ratio to nginx direct. A peer that does not start, or a scenario that fails on one, gives a row
"n/a: <why>" instead of stopping the run.
The restart scenario asks for 10,000 distinct cacheable URLs once each through the proxy, stops it
with SIGTERM (an orderly stop, which rewrites the disk store's journal), starts it again on the same
store and then asks wrk for each URL once more (every thread stops after its share): first hits,
each object mapped from its file (which the page cache still holds: no disk reads are measured).
The note counts the access log's codes when they are not all TCP_HIT. Korvane's store is an
absolute directory inside its own directory, so runs and builds never share one. Squid's row comes
from a Squid of its own with a 256 MB aufs cache_dir (its other rows stay memory-only); the other
peers have no disk store here. nginx direct: the same URLs once each.
The filtering scenario has servers of its own, started for it and stopped after it: a 100 KiB
HTML page with something for every filter to find (bench/filtering.py), a new URL each request,
through the bench's Korvane (no content filters on: "unfiltered"), Korvane with 100 keyword
entries and 20 rewrite rules on, Privoxy with Debian's configuration, default actions and filters,
and e2guardian with Debian's configuration and default filter group (weighted phrase lists). Each
row's note says whether the page arrived changed; a block page instead of the page is "n/a".
The rules scenario has servers of its own too: the bench's Korvane as shipped and Korvane with 50
redirect rules (none of which the requests match) and 20 cookie entries (none of which the three
cookies the page sets match), on a 1 KiB page.
The URL blacklist scenario runs the bench's Korvane as shipped beside a Korvane of its own that
loads 1,000,000 generated domains and 200,000 URLs in 10 categories (bench/urlblacklist.py) with a
block entry naming all ten, on the 1 KiB page; the row's note gives the load time, the resident
memory after loading and the share of the shipped Korvane's requests/s in the same run.
Writes bench/results/<date>.md and bench/results/<date>.csv.
bench/cache_memory.py [BINARY] reports Korvane's resident memory per cached object (see there).
"""
import asyncio
import csv
import dataclasses
import datetime
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import free_port  # noqa: E402
from origins import make_ca  # noqa: E402
import filtering  # noqa: E402  (beside this file)
import urlblacklist  # noqa: E402  (beside this file)

SECONDS = 5
TUNNEL_LOAD = ROOT / "build/release/tunnel_load"
IDLE_CLIENTS = 5000
WRK_THREADS = 2
METRICS = ["req_s", "p50_ms", "p99_ms", "cpu_us_per_req", "mib_s"]


# ---- helpers ---------------------------------------------------------------------------------------

def cpu_seconds(pid):
    """User plus system CPU time of `pid` and all its descendants (Squid and nginx have children)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append((int(entry), int(fields[11]) + int(fields[12])))
    total, todo = 0, [pid]
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    total += int(fields[11]) + int(fields[12])
    while todo:
        for child, ticks in children.get(todo.pop(), []):
            total += ticks
            todo.append(child)
    return total / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """`pid` and every process below it."""
    parent_of = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parent_of[int(entry)] = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
    found, todo = [pid], [pid]
    while todo:
        parent = todo.pop()
        kids = [p for p, pp in parent_of.items() if pp == parent]
        found += kids
        todo += kids
    return found


def rss_kib(pid):
    """Resident memory of `pid` and its descendants (shared pages of Squid's workers count twice)."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
        except OSError:
            pass
    return total


PEER_PACKAGES = ("squid", "tinyproxy", "trafficserver", "privoxy", "e2guardian")
# Services the peers' packages may start: the peers themselves, and the virus scanner e2guardian
# depends on (whose updater would otherwise download signatures during the runs).
PEER_SERVICES = PEER_PACKAGES + ("clamav-daemon", "clamav-freshclam")


def ensure_tools():
    """Installs wrk and the peers when missing; stops any service the packages started, so that
    only the private instances below listen and nothing else competes for the cores."""
    missing = [p for p in ("wrk", *PEER_PACKAGES)
               if "install ok installed" not in subprocess.run(
                   ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if not missing:
        return
    print("installing", " ".join(missing), flush=True)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    for service in PEER_SERVICES:
        if Path(f"/etc/init.d/{service}").exists():
            subprocess.run([f"/etc/init.d/{service}", "stop"], capture_output=True)


# ---- the servers -----------------------------------------------------------------------------------

class Unavailable(Exception):
    """A server that could not be started, or a scenario that could not be measured on one; the
    message is the row's "n/a: <why>"."""


class Server:
    """A process we started in `directory`, listening on loopback `port` (for nginx: its HTTP
    port). Its standard error goes to a file there, whose last line says why when it did not start."""

    def __init__(self, name, args, port, directory, ready_seconds=30, ready=None, stop_seconds=15):
        """`ready`: called once the port listens, for what else a start must finish; raises
        Unavailable when it does not. `stop_seconds`: how long a stop waits after SIGTERM before
        SIGKILL."""
        self.name, self.port, self.stop_seconds = name, port, stop_seconds
        self.args, self.ready_seconds, self.ready = args, ready_seconds, ready
        self.stderr = directory / "stderr.txt"
        self.stderr.write_bytes(b"")
        self.start()

    def start(self):
        with open(self.stderr, "ab") as err:
            self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=err)
        try:
            self.wait_listening(self.port, self.ready_seconds)
            if self.ready:
                self.ready()
        except Unavailable:
            self.stop()
            raise

    def restart(self):
        """Stops the process with SIGTERM (an orderly stop) and starts the same command again, on
        the same port and in the same directory; raises Unavailable when the stop was not clean."""
        self.stop()
        if self.proc.returncode != 0:
            raise Unavailable(f"stopped with status {self.proc.returncode} before the restart")
        self.start()

    def wait_listening(self, port, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.check_running()
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise Unavailable(f"nothing listens on port {port} after {seconds} s")

    def check_running(self):
        """Raises Unavailable when the process has ended."""
        code = self.proc.poll()
        if code is not None:
            lines = self.stderr.read_text(errors="replace").strip().splitlines() if self.stderr.exists() else []
            raise Unavailable(f"exited with status {code}" + (f": {lines[-1].strip()}" if lines else ""))

    def pid(self):
        return self.proc.pid

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=self.stop_seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


PAGE_TITLE = "Network notes: caching and filtering"


def html_page(size, extras=()):
    """A text/html page of exactly `size` bytes that reads like a real one: a head with styles, a
    navigation list, articles of paragraphs of varied words with links, a footer. Seeded, so that
    every run serves the same page. `extras`: HTML blocks placed after every third article in
    turn (the articles themselves stay those of the page without them)."""
    rng = random.Random(42)
    words = ("proxy cache request header origin client server network filter policy session "
             "browser content page update release support account report service traffic address "
             "secure connection response access rule profile domain timeout latency bandwidth the "
             "and of to in for with on by from that this which when each every new old fast").split()

    def sentence(low, high):
        text = " ".join(rng.choice(words) for _ in range(rng.randint(low, high)))
        return text[0].upper() + text[1:] + "."

    head = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{PAGE_TITLE}</title>\n<style>\n"
            "body { font-family: sans-serif; margin: 0 auto; max-width: 60em; }\n"
            "nav li { display: inline; margin-right: 1em; }\n"
            "article { border-bottom: 1px solid #ccc; padding: 1em 0; }\n</style>\n</head>\n<body>\n"
            "<nav><ul>" + "".join(f"<li><a href=\"/section/{i}\">{rng.choice(words).title()}</a></li>"
                                  for i in range(12)) + "</ul></nav>\n<main>\n")
    tail = "</main>\n<footer><p>All pages served by the benchmark origin.</p></footer>\n</body>\n</html>\n"
    parts, length, n = [head], len(head) + len(tail), 0
    while True:
        n += 1
        paragraphs = "".join(
            f"<p>{sentence(8, 20)} {sentence(5, 15)} <a href=\"/article/{n}/{k}\">{sentence(2, 4)}</a> "
            f"{sentence(6, 18)}</p>\n" for k in range(rng.randint(2, 5)))
        article = f"<article id=\"a{n}\">\n<h2>{sentence(3, 7)}</h2>\n{paragraphs}</article>\n"
        if extras and n % 3 == 0:
            article += extras[(n // 3 - 1) % len(extras)]
        if length + len(article) > size:
            break
        parts.append(article)
        length += len(article)
    # A comment fills the last bytes, so the size is exact.
    filler = size - length
    parts.append("<!--" + " " * (filler - 8) + "-->\n" if filler >= 8 else "\n" * filler)
    page = ("".join(parts) + tail).encode()
    assert len(page) == size, len(page)
    return page


def start_nginx(work):
    """nginx with a 1 KiB uncacheable file, a 1 KiB cacheable one, two 100 KiB uncacheable HTML
    pages (the second with something for the filters to find, and a charset), 1 MiB files (one
    cacheable), 16 and 64 MiB files."""
    d = work / "nginx"
    root = d / "www"
    root.mkdir(parents=True)
    ca = make_ca(d)
    (root / "1k.bin").write_bytes(b"k" * 1024)
    (root / "1k-cache.bin").write_bytes(b"c" * 1024)
    (root / "1k-cookies.bin").write_bytes(b"k" * 1024)
    (root / "100k.html").write_bytes(html_page(100 * 1024))
    (root / "filtering.html").write_bytes(html_page(100 * 1024, filtering.PAGE_SNIPPETS))
    (root / "1m.bin").write_bytes(bytes(range(256)) * 4096)
    (root / "1m-cache.bin").write_bytes(bytes(range(256)) * 4096)
    (root / "16m.bin").write_bytes(bytes(range(256)) * 4096 * 16)
    (root / "64m.bin").write_bytes(bytes(range(256)) * 4096 * 64)
    http, https = free_port(), free_port()
    (d / "nginx.conf").write_text(f"""
daemon off;
user root;
worker_processes 1;
worker_rlimit_nofile 65536;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 32768; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    default_type application/octet-stream;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{http};
        listen 127.0.0.1:{https} ssl;
        ssl_certificate {d}/server.pem;
        ssl_certificate_key {d}/server.key;
        root {root};
        location = /1k.bin {{ add_header Cache-Control no-store; }}
        location = /nginx_status {{ stub_status; access_log off; }}
        location = /1k-cache.bin {{ expires 1h; }}
        location = /1k-cookies.bin {{
            add_header Cache-Control no-store;
            add_header Set-Cookie "session=8f3a9c2e; Path=/; HttpOnly; SameSite=Lax";
            add_header Set-Cookie "theme=dark; Path=/; Max-Age=31536000";
            add_header Set-Cookie "consent=yes; Path=/; Expires=Wed, 01 Jan 2031 00:00:00 GMT; Secure";
        }}
        location = /1m-cache.bin {{ expires 1h; }}
        location = /100k.html {{
            types {{ text/html html; }}
            add_header Cache-Control no-store;
        }}
        location = /filtering.html {{
            types {{ text/html html; }}
            charset utf-8;
            add_header Cache-Control no-store;
        }}
    }}
}}
""")
    server = Server("nginx direct", ["nginx", "-c", str(d / "nginx.conf"), "-p", str(d)], http, d)
    server.https_port, server.ca, server.root = https, ca, root
    server.wait_listening(https, 10)
    return server


def start_korvane(work, nginx, binary, name="Korvane", edits=(), log_bits="0", ready=None):
    """Korvane from `binary` with the shipped configuration on a port of its own; the directory is
    named after the server, so that a baseline build runs beside the build under test. `edits`:
    further (shipped text, replacement) pairs for the copied configuration; `log_bits`: the log
    categories (-d); `ready(directory)`: what else a start must wait for once the port listens."""
    d = work / re.sub(r"\W+", "-", name.lower()).strip("-")
    d.mkdir()
    port = free_port()
    shutil.copy(ROOT / "etc/section.xml", d / "section.xml")
    # The shipped disk store is relative to the working directory, which is the caller's here: an
    # absolute one inside the server's directory keeps runs and servers from sharing a store.
    store = d / "var/cache"
    store.mkdir(parents=True)
    edits = [("<port>8080</port>", f"<port>{port}</port>"),
             ("<cportrange>443</cportrange>", f"<cportrange>{nginx.https_port},{nginx.port}</cportrange>"),
             ("<cafile></cafile>", f"<cafile>{nginx.ca}</cafile>"),
             ("<directory>var/cache</directory>", f"<directory>{store}</directory>"), *edits]
    config = (ROOT / "etc/config.xml").read_text()
    for shipped, replacement in edits:
        if shipped not in config:
            raise Unavailable(f"etc/config.xml no longer holds {shipped}")
        config = config.replace(shipped, replacement)
    (d / "config.xml").write_text(config)
    # -a before -l: the host feed written at start-up is named after the access log seen so far,
    # and would otherwise land in the caller's working directory.
    server = Server(name, [binary, "-f", "-c", str(d / "config.xml"), "-s", str(d / "section.xml"),
                           "-a", str(d / "access.log"), "-l", str(d / "korvane.log"),
                           "-e", str(d / "extended.log"), "-d", log_bits, "-r", ""], port, d,
                    ready=(lambda: ready(d)) if ready else None)
    server.access_log, server.store = d / "access.log", store
    return server


def start_squid(work, nginx, workers=1, disk_store=False):
    """Squid in the foreground, memory cache only, no access log: one process (-N) for one worker,
    a master with its workers and coordinator (--foreground) for more. With `disk_store` (one
    worker only): a 256 MB aufs cache_dir and an access log besides, and a start counts only once
    the store has been rebuilt from its swap.state."""
    d = work / (f"squid{workers}" + ("-disk" if disk_store else ""))
    d.mkdir()
    d.chmod(0o777)  # squid drops to its own user
    port = free_port()
    store = f"cache_dir aufs {d}/cache 256 16 256\naccess_log stdio:{d}/access.log squid" if disk_store else \
        "access_log none"
    (d / "squid.conf").write_text(f"""
http_port 127.0.0.1:{port}
pid_filename {d}/squid.pid
cache_log {d}/cache.log
{store}
cache_store_log none
coredump_dir {d}
netdb_filename none
pinger_enable off
cache_mem 128 MB
maximum_object_size_in_memory 2 MB
workers {workers}
max_filedescriptors 65536
shutdown_lifetime 1 seconds
http_access allow all
""")
    if disk_store:
        made = subprocess.run(["squid", "-N", "-z", "-f", str(d / "squid.conf")], capture_output=True, text=True,
                              timeout=60)
        if made.returncode != 0:
            raise Unavailable(f"squid -z: {(made.stderr.strip().splitlines() or ['status ' + str(made.returncode)])[-1]}")
        server = Server("Squid (disk store)", ["squid", "-N", "-f", str(d / "squid.conf")], port, d,
                        ready=lambda: squid_store_rebuilt(d / "cache.log"))
        server.access_log = d / "access.log"
        return server
    if workers == 1:
        return Server("Squid", ["squid", "-N", "-f", str(d / "squid.conf")], port, d)
    return Server(f"Squid, {workers} workers", ["squid", "--foreground", "-f", str(d / "squid.conf")], port, d)


def squid_store_rebuilt(cache_log, seconds=60):
    """Waits until Squid's last start has rebuilt its disk store index (it serves while rebuilding,
    with misses for what it has not read yet); raises Unavailable after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        text = cache_log.read_text(errors="replace") if cache_log.exists() else ""
        last_start = text.rfind("Starting Squid Cache")
        if last_start >= 0 and "Finished rebuilding storage from disk" in text[last_start:]:
            return
        time.sleep(0.05)
    raise Unavailable(f"store not rebuilt after {seconds} s")


def start_tinyproxy(work, nginx):
    d = work / "tinyproxy"
    d.mkdir()
    d.chmod(0o777)
    port = free_port()
    (d / "tinyproxy.conf").write_text(f"""
User nobody
Group nogroup
Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients 1000
PidFile "{d}/tinyproxy.pid"
LogFile "{d}/tinyproxy.log"
LogLevel Critical
Allow 127.0.0.1
""")
    return Server("tinyproxy", ["tinyproxy", "-d", "-c", str(d / "tinyproxy.conf")], port, d)


def start_trafficserver(work, nginx):
    """Traffic Server in the foreground from a private runroot: every directory it reads or writes
    (configuration, cache, logs, runtime state) is under `work`, so the service the package set up
    in /etc/trafficserver is never touched. A forward proxy: no remap rules required, a 256 MiB
    cache file with a 128 MiB RAM cache in front (objects up to 2 MiB, as Squid's memory cache),
    CONNECT to the origin's two ports, no transaction logs. It drops to its own user, which must
    be able to write there."""
    d = work / "trafficserver"
    for sub in ("etc", "cache", "log", "run"):
        (d / sub).mkdir(parents=True)
        (d / sub).chmod(0o777)
    d.chmod(0o777)
    port = free_port()
    (d / "runroot.yaml").write_text(f"""prefix: /usr
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
sysconfdir: {d}/etc
datadir: {d}/cache
cachedir: {d}/cache
localstatedir: {d}
runtimedir: {d}/run
logdir: {d}/log
""")
    (d / "etc/records.config").write_text(f"""
CONFIG proxy.config.http.server_ports STRING {port}:ipv4:ip-in=127.0.0.1
CONFIG proxy.config.admin.user_id STRING trafficserver
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.http.connect_ports STRING {nginx.https_port} {nginx.port}
CONFIG proxy.config.cache.ram_cache.size INT {128 * 1024 ** 2}
CONFIG proxy.config.cache.ram_cache_cutoff INT {2 * 1024 ** 2}
CONFIG proxy.config.log.logging_enabled INT 0
CONFIG proxy.config.body_factory.template_sets_dir STRING /etc/trafficserver/body_factory
""")
    (d / "etc/storage.config").write_text(f"{d}/cache 256M\n")
    (d / "etc/ip_allow.yaml").write_text("""ip_allow:
  - apply: in
    ip_addrs: 127.0.0.1
    action: allow
    methods: ALL
""")
    # It reads each of these at start-up; empty ones mean "none".
    for name in ("remap.config", "plugin.config", "cache.config", "hosting.config", "parent.config",
                 "socks.config", "splitdns.config", "ssl_multicert.config", "volume.config", "logging.yaml",
                 "sni.yaml", "strategies.yaml"):
        (d / "etc" / name).touch()
    return Server("Traffic Server", ["traffic_server", f"--run-root={d}/runroot.yaml"], port, d)


def start_privoxy(work, nginx):
    """Privoxy in the foreground with no actions and no filter files (it forwards and lets CONNECT
    through to any port), no log file and only fatal errors reported. Client keep-alive needs a
    keep-alive timeout; server connections are shared between clients; the connection limit is
    raised above the idle clients of the idle-clients scenario, since it runs a thread for each."""
    d = work / "privoxy"
    d.mkdir()
    port = free_port()
    (d / "config").write_text(f"""
confdir {d}
logdir {d}
listen-address 127.0.0.1:{port}
keep-alive-timeout 60
socket-timeout 300
connection-sharing 1
tolerate-pipelining 1
max-client-connections {IDLE_CLIENTS + 1000}
""")
    return Server("Privoxy", ["privoxy", "--no-daemon", str(d / "config")], port, d)


def start_korvane_filtering(work, nginx, binary):
    """Korvane as the bench runs it, with the keyword filter and the rewrite rules of
    bench/filtering.py on."""
    config = (ROOT / "etc/config.xml").read_text()
    server = start_korvane(work, nginx, binary, FILTERING_KORVANE, edits=filtering.korvane_edits(config))
    server.rewrites = True
    return server


def start_privoxy_debian(work, nginx, binary=None):
    """Privoxy in the foreground with Debian's configuration, default actions and filters (their
    private copies, bench/filtering.py), on a loopback port of its own, no log file."""
    d = work / "privoxy-debian"
    d.mkdir()
    port = free_port()
    try:
        config = filtering.privoxy_files(d, port)
    except (OSError, ValueError) as e:
        raise Unavailable(f"Debian's configuration: {e}")
    server = Server(FILTERING_PRIVOXY, ["privoxy", "--no-daemon", str(config)], port, d)
    server.rewrites = True  # its default filters replace the page's banners and drop its web bugs
    return server


def start_e2guardian(work, nginx, binary=None):
    """e2guardian in the foreground (-N) with Debian's configuration and default filter group,
    copied with their lists and every path rewritten (bench/filtering.py), on a loopback port of
    its own. It runs as its own user, so its directory is open to it. In the foreground it does
    not end on SIGTERM, so its stop is a kill after a short wait."""
    d = work / "e2guardian"
    d.mkdir()
    d.chmod(0o755)
    port = free_port()
    try:
        conf = filtering.e2guardian_files(d, port)
    except (OSError, ValueError) as e:
        raise Unavailable(f"Debian's configuration: {e}")
    return Server(FILTERING_E2GUARDIAN, ["e2guardian", "-N", "-c", str(conf)], port, d, stop_seconds=2)


def start_korvane_rules(work, nginx, binary):
    """Korvane as the bench runs it, with the redirect rules and cookie entries of
    bench/filtering.py on."""
    config = (ROOT / "etc/config.xml").read_text()
    return start_korvane(work, nginx, binary, RULES_KORVANE, edits=filtering.rules_edits(config))


def start_korvane_urlbl(work, nginx, binary):
    """Korvane as the bench runs it, with the URL blacklist of bench/urlblacklist.py on; ready once
    the lists are loaded (which happens after the port opens). The note's figures are kept on the
    server."""
    lists = work / "urlbl-lists"
    if not lists.exists():
        urlblacklist.write_lists(lists)
    config = (ROOT / "etc/config.xml").read_text()
    figures = []

    def lists_loaded(d):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            log = d / "korvane.log"
            found = urlblacklist.loaded(log.read_text(errors="replace")) if log.exists() else None
            if found:
                figures.append(found)
                return
            time.sleep(0.05)
        raise Unavailable("the lists were not loaded within 60 s")

    server = start_korvane(work, nginx, binary, URLBL_KORVANE, edits=urlblacklist.korvane_edits(config, lists),
                           log_bits="1048576", ready=lists_loaded)
    domains, paths, ms = figures[-1]
    server.urlbl_note = (f"{domains:,} domains and {paths:,} paths loaded in {ms / 1000:.2f} s, "
                         f"{rss_kib(server.pid()) / 1024:.0f} MiB resident after loading")
    return server


def urlbl_servers(work, nginx, servers, binary):
    """The URL blacklist scenario's servers: nginx direct, the bench's Korvane (and baseline) as
    shipped, and Korvane with the lists, started here."""
    chosen = [("nginx direct", nginx)]
    chosen += [(s.name, s) for s in servers if s.name in ("Korvane", "Korvane (baseline)")]
    return chosen + started_servers(work, nginx, binary, [(URLBL_KORVANE, start_korvane_urlbl)])


def run_urlbl_page(work, server, nginx, path, connections):
    """wrk on the 1 KiB page, after one fetch that checks it is not blocked; the lists' figures go
    into the note."""
    if server is not nginx:
        got = subprocess.run(["curl", "-sS", "-o", "-", "-x", f"http://127.0.0.1:{server.port}",
                              f"http://127.0.0.1:{nginx.port}{path}"], capture_output=True, timeout=30)
        if b"blacklisted" in got.stdout or len(got.stdout) != 1024:
            raise Unavailable("the page did not arrive")
    figures, note = run_wrk(work, server, nginx, path, connections)
    extra = getattr(server, "urlbl_note", "")
    return figures, "; ".join(n for n in (extra, note) if n)


def rules_servers(work, nginx, servers, binary):
    """The rules scenario's servers: nginx direct, the bench's Korvane (and baseline) as shipped,
    and Korvane with the rules, started here."""
    chosen = [("nginx direct", nginx)]
    chosen += [(s.name, s) for s in servers if s.name in ("Korvane", "Korvane (baseline)")]
    return chosen + started_servers(work, nginx, binary, [(RULES_KORVANE, start_korvane_rules)])


def started_servers(work, nginx, binary, peers):
    """[(name, server)] for each (name, start) of `peers`, started here; a server that does not
    start stands as its Unavailable, named."""
    chosen = []
    for name, start in peers:
        try:
            server = start(work, nginx, binary)
        except Exception as e:  # noqa: BLE001
            server = e if isinstance(e, Unavailable) else Unavailable(f"{type(e).__name__}: {e}")
            server.name = name
            print(f"{name}: n/a: {server}", flush=True)
        chosen.append((name, server))
    return chosen


def run_cookie_page(work, server, nginx, path, connections):
    """wrk on the page that sets three cookies, after one fetch that checks all three arrive (a
    cookie filter that dropped them would be measured doing less)."""
    if server is not nginx:
        got = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-x", f"http://127.0.0.1:{server.port}",
                              f"http://127.0.0.1:{nginx.port}{path}"], capture_output=True, timeout=30)
        if got.stdout.lower().count(b"\nset-cookie:") != 3:
            raise Unavailable("the three cookies did not arrive")
    return run_wrk(work, server, nginx, path, connections)


def interface_servers(work, nginx, servers, binary):
    """The interface scenario's servers: nginx direct and the bench's Korvane (and baseline)."""
    return [("nginx direct", nginx)] + [(s.name, s) for s in servers if s.name in ("Korvane", "Korvane (baseline)")]


INTERFACE_PAGES = ("/connections", "/log", "/stats")
# Seconds between two pages: a browser reloading in a loop, which draws each page before it asks
# again. Without a pause (0) the loop draws some 1,800 pages a second on two cores, and the figure
# then measures the CPU the Python client and the drawing take from wrk and the proxy, not what the
# pages' locks cost the traffic.
INTERFACE_PAGE_GAP = float(os.environ.get("BENCH_PAGE_GAP", "0.1"))


def reload_pages(port, stop, counts):
    """Loads the interface pages one after the other on one keep-alive connection until `stop` is
    set, INTERFACE_PAGE_GAP seconds apart; counts pages and bytes."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    pending = b""
    try:
        while not stop.is_set():
            for page in INTERFACE_PAGES:
                sock.sendall(f"GET http://korvane{page} HTTP/1.1\r\nHost: korvane\r\n\r\n".encode())
                while b"\r\n\r\n" not in pending:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise ConnectionError(page)
                    pending += chunk
                head, _, pending = pending.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
                while len(pending) < length:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise ConnectionError(page)
                    pending += chunk
                if not head.startswith(b"HTTP/1.1 200") or b"Top Menu" not in pending[:length]:
                    raise ConnectionError(f"{page}: {head[:40]!r}")
                pending = pending[length:]
                counts["pages"] += 1
                counts["bytes"] += length
                if INTERFACE_PAGE_GAP and stop.wait(INTERFACE_PAGE_GAP):
                    break
    finally:
        sock.close()


def run_interface_reload(work, server, nginx, path, connections):
    """Paired runs: wrk alone, then wrk while one client reloads the interface's pages in a loop.
    Returns the second run's figures; the note gives the share of the first run's requests/s over
    all pairs so far (the last run's note is the row's) and how many pages were drawn."""
    if server is nginx:
        return run_wrk(work, server, nginx, path, connections)
    alone, _ = run_wrk(work, server, nginx, path, connections)
    stop, counts, failure = threading.Event(), {"pages": 0, "bytes": 0}, []

    def loop():
        try:
            reload_pages(server.port, stop, counts)
        except Exception as e:  # noqa: BLE001
            failure.append(e)

    reloader = threading.Thread(target=loop)
    reloader.start()
    try:
        figures, note = run_wrk(work, server, nginx, path, connections)
    finally:
        stop.set()
        reloader.join()
    if failure:
        raise Unavailable(f"the pages did not load: {failure[0]}")
    pairs = server.__dict__.setdefault("interface_pairs", [])
    pairs.append((alone["req_s"], figures["req_s"], counts["pages"], counts["bytes"]))
    share = statistics.median(w for _, w, _, _ in pairs) / statistics.median(a for a, _, _, _ in pairs)
    pages = statistics.median(p for _, _, p, _ in pairs) / SECONDS
    size = statistics.median(b / max(p, 1) for _, _, p, b in pairs)
    summary = (f"{share:.3f} of its requests/s without the page loads (paired runs, medians); "
               f"{pages:,.0f} pages/s of {size / 1024:,.0f} KiB on average")
    return figures, "; ".join(n for n in (summary, note) if n)


RULES_KORVANE = "Korvane, 50 redirect rules and 20 cookie entries"
URLBL_KORVANE = "Korvane, URL blacklist of 1,000,000 domains and 200,000 URLs"
FILTERING_KORVANE = "Korvane, filtering"
FILTERING_PRIVOXY = "Privoxy, Debian's actions and filters"
FILTERING_E2GUARDIAN = "e2guardian, Debian's phrase lists"
FILTERING_PEERS = [(FILTERING_KORVANE, start_korvane_filtering),
                   (FILTERING_PRIVOXY, start_privoxy_debian),
                   (FILTERING_E2GUARDIAN, start_e2guardian)]


def filtering_servers(work, nginx, servers, binary):
    """The filtering scenario's servers: nginx direct, the bench's Korvane (and baseline), whose
    shipped configuration has no content filters on, and the filtering servers, started here (a
    server that does not start stands as its Unavailable, named)."""
    chosen = [("nginx direct", nginx)]
    chosen += [(s.name + ", unfiltered", s) for s in servers if s.name in ("Korvane", "Korvane (baseline)")]
    return chosen + started_servers(work, nginx, binary, wanted_servers(FILTERING_PEERS))


# ---- drivers ---------------------------------------------------------------------------------------

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}
SIZES = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}


# Gives each wrk thread its number (`id`) in its own Lua state.
LUA_THREAD_IDS = [
    "local threads = 0",
    "function setup(thread)",
    "    thread:set(\"id\", threads)",
    "    threads = threads + 1",
    "end",
]


def wrk_script(server, nginx, path, new_url):
    """The Lua of a wrk run, or None when plain wrk does. A proxy is asked for the absolute URL with
    the origin's Host; with `new_url` each request gets a query string of its own (a counter, unique
    across wrk's threads), so no two requests ask for the same URL."""
    origin = f"127.0.0.1:{nginx.port}"
    target = path if server is nginx else f"http://{origin}{path}"
    lines = [] if server is nginx else [f'wrk.headers["Host"] = "{origin}"']
    if not new_url:
        return "\n".join(lines + [f'wrk.path = "{target}"']) + "\n" if lines else None
    return "\n".join(lines + LUA_THREAD_IDS + [
        "function request()",
        f"    counter = (counter or id) + {WRK_THREADS}",
        f'    return wrk.format(nil, "{target}?" .. counter)',
        "end",
    ]) + "\n"


def each_once_script(server, nginx, path, objects, first=0):
    """The Lua of a wrk run that asks for `path`?<first> up to `path`?<first + objects - 1> once
    each (through a proxy: the absolute URL with the origin's Host). Thread i takes every
    WRK_THREADS-th number from first + i and stops once every answer to what it asked is in; a
    connection with nothing left to ask sends an empty request, that is nothing, and waits for
    that stop."""
    origin = f"127.0.0.1:{nginx.port}"
    target = path if server is nginx else f"http://{origin}{path}"
    lines = [] if server is nginx else [f'wrk.headers["Host"] = "{origin}"']
    return "\n".join(lines + LUA_THREAD_IDS + [
        "function init(args)",
        f"    n, asked, answers = {first} + id, 0, 0",
        "    -- wrk builds thread 0's first request once to check it before any is sent: that one",
        "    -- must not use up a number",
        "    checked = id ~= 0",
        "end",
        "function request()",
        "    if not checked then",
        "        checked = true",
        f'        return wrk.format(nil, "{target}?" .. n)',
        "    end",
        f"    if n >= {first + objects} then",
        '        return ""',
        "    end",
        f'    local r = wrk.format(nil, "{target}?" .. n)',
        f"    n, asked = n + {WRK_THREADS}, asked + 1",
        "    return r",
        "end",
        "function response(status, headers, body)",
        "    answers = answers + 1",
        f"    if n >= {first + objects} and answers >= asked then",
        "        wrk.thread:stop()",
        "    end",
        "end",
    ]) + "\n"


def run_wrk(work, server, nginx, path, connections, new_url=False):
    """One wrk run of SECONDS; returns the figures and a note on errors."""
    args = ["wrk", f"-t{WRK_THREADS}", f"-c{connections}", f"-d{SECONDS}s", "--latency"]
    lua = wrk_script(server, nginx, path, new_url)
    if lua:
        script = work / "wrk.lua"
        script.write_text(lua)
        args += ["-s", str(script)]
    args.append(f"http://127.0.0.1:{server.port}" + (path if server is nginx else ""))
    figures, note, _ = wrk_measure(server, args, SECONDS + 60)
    return figures, note


def run_until_threads_end(args, timeout):
    """Runs wrk to the end of its threads rather than of its duration: its main thread sleeps the
    whole duration even when every thread stopped itself (each_once_script), and counts that time.
    Once the main thread is the only one left, SIGINT (which only it can take then) ends the sleep,
    and wrk reports as at the end of the duration. Returns wrk's standard output."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    tasks = Path(f"/proc/{proc.pid}/task")
    deadline = time.monotonic() + timeout
    started = False  # wrk's threads exist
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            count = len(os.listdir(tasks))
        except OSError:
            break
        started = started or count > 1
        if started and count == 1:
            proc.send_signal(signal.SIGINT)
            break
        time.sleep(0.001)
    try:
        out, _ = proc.communicate(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return out


def wrk_measure(server, args, timeout, until_threads_end=False):
    """Runs wrk with `args`, taking the server's CPU time around it; returns the figures, a note on
    errors and the number of answers wrk counted."""
    cpu0 = cpu_seconds(server.pid())
    if until_threads_end:
        out = run_until_threads_end(args, timeout)
    else:
        out = subprocess.run(args, capture_output=True, text=True, timeout=timeout).stdout
    cpu1 = cpu_seconds(server.pid())
    requests = int(re.search(r"(\d+) requests in", out).group(1))

    def latency(pct):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
        return float(m.group(1)) * UNITS[m.group(2)] if m else None

    m = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)", out)
    figures = {
        "req_s": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50_ms": latency(50), "p99_ms": latency(99),
        "cpu_us_per_req": (cpu1 - cpu0) * 1e6 / requests if requests else None,
        "mib_s": float(m.group(1)) * SIZES[m.group(2)] / 1024 ** 2 if m else None,
    }
    note = []
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        note.append(f"{bad.group(1)} non-2xx")
    errors = re.search(r"Socket errors: (.*)", out)
    if errors:
        note.append("socket errors: " + errors.group(1).strip())
    return figures, "; ".join(note), requests


def wrk_each_once(work, server, nginx, path, connections, objects, first=0):
    """One wrk pass over `path`?<first> .. `path`?<first + objects - 1>, each asked for once
    (each_once_script); returns the figures and a note that also says when not every URL was
    answered. The duration is only a bound: the threads stop when their share is done."""
    script = work / "wrk-once.lua"
    script.write_text(each_once_script(server, nginx, path, objects, first))
    bound = 120
    args = ["wrk", f"-t{WRK_THREADS}", f"-c{connections}", f"-d{bound}s", "--latency", "-s", str(script),
            f"http://127.0.0.1:{server.port}" + (path if server is nginx else "")]
    started = time.monotonic()
    figures, note, answers = wrk_measure(server, args, bound + 60, until_threads_end=True)
    short = []
    if answers != objects:
        short.append(f"{answers:,} answers for {objects:,} URLs")
    if time.monotonic() - started >= bound:
        short.append(f"still waiting for answers after {bound} s")
    return figures, "; ".join(short + ([note] if note else []))


def access_codes(log, offset):
    """How often each cache code (TCP_HIT, TCP_MISS, ...) stands in the access log past `offset`
    (Korvane's and Squid's native format: the code is the fourth field). Squid's NONE_NONE records
    are connections that asked nothing: the bench's own checks that the port listens."""
    codes = {}
    with open(log, "rb") as f:
        f.seek(offset)
        for line in f.read().decode(errors="replace").splitlines():
            fields = line.split()
            if len(fields) > 3 and not line.startswith("#"):
                code = fields[3].split("/")[0]
                if code != "NONE_NONE":
                    codes[code] = codes.get(code, 0) + 1
    return codes


RESTART_OBJECTS = 10_000


def run_restart_hits(work, server, nginx, path, connections, objects=RESTART_OBJECTS):
    """`objects` distinct cacheable URLs (`path`?<n>) asked for once each through the proxy, which
    is then stopped in order (SIGTERM: its journals are rewritten) and started again on the same
    store; the measured pass asks for each URL once more, so every answer is a first hit after the
    restart, mapped from its file. nginx direct: the same URLs once each. The note counts the
    access log's codes of the measured pass unless all of them are hits."""
    if server is nginx:
        return wrk_each_once(work, server, nginx, path, connections, objects)
    if server.name == "Squid":
        # Squid's own rows keep their memory-only configuration; this one has a store of its own.
        if not hasattr(server, "with_store"):
            try:
                server.with_store = start_squid(work, nginx, disk_store=True)
            except Unavailable as e:
                server.with_store = e
        if isinstance(server.with_store, Unavailable):
            raise server.with_store
        figures, note = run_restart_hits(work, server.with_store, nginx, path, connections, objects)
        return figures, "; ".join(n for n in ("a Squid of its own with a 256 MB aufs cache_dir", note) if n)
    if not getattr(server, "access_log", None):
        raise Unavailable("no disk store in this bench")
    _, warm_note = wrk_each_once(work, server, nginx, path, connections, objects)
    server.restart()
    offset = server.access_log.stat().st_size
    figures, note = wrk_each_once(work, server, nginx, path, connections, objects)
    time.sleep(0.2)  # the last records may follow the last answers
    codes = access_codes(server.access_log, offset)
    notes = [f"warm-up: {warm_note}"] if warm_note else []
    if codes != {"TCP_HIT": objects}:
        notes.append("access log: " + ", ".join(f"{n:,} {code}" for code, n in sorted(codes.items())))
    return figures, "; ".join(notes + ([note] if note else []))


def run_tunnels(work, server, nginx, path, connections, tls=False):
    """Short CONNECT tunnels (a GET of 1 KiB inside each, plain or after a full TLS handshake with
    the origin's HTTPS port) by bench/tunnel_load.cpp; direct: short connections."""
    args = [str(TUNNEL_LOAD), str(0 if server is nginx else server.port),
            str(nginx.https_port if tls else nginx.port), str(connections), str(SECONDS)] + (["tls"] if tls else [])
    cpu0 = cpu_seconds(server.pid())
    out = subprocess.run(args, capture_output=True, text=True, timeout=SECONDS + 60)
    cpu1 = cpu_seconds(server.pid())
    if out.returncode != 0:
        raise Unavailable(f"tunnel_load failed: {out.stderr.strip()}")
    done, failed, elapsed, p50, p99 = out.stdout.split()
    done, failed = int(done), int(failed)
    figures = {
        "req_s": done / float(elapsed),
        "p50_ms": float(p50) if done else None,
        "p99_ms": float(p99) if done else None,
        "cpu_us_per_req": (cpu1 - cpu0) * 1e6 / done if done else None,
        "mib_s": None,
    }
    return figures, f"{failed} failed" if failed else ""


def https_download(server, nginx, path, write_out):
    """The curl command of one HTTPS download of `path`, through a CONNECT tunnel (direct: no
    proxy), printing `write_out`."""
    args = ["curl", "-sS", "-o", "/dev/null", "-w", write_out, "-m", "300",
            "--cacert", str(nginx.ca), f"https://127.0.0.1:{nginx.https_port}{path}"]
    if server is not nginx:
        args += ["-p", "-x", f"http://127.0.0.1:{server.port}"]
    return args


def run_big_tunnel(work, server, nginx, path, connections, downloads=3):
    """Downloads of `path` over HTTPS with curl, through a CONNECT tunnel (direct: no proxy); the
    median speed of `downloads` in a row, since one download is at the mercy of the scheduler."""
    args = https_download(server, nginx, path, "%{speed_download} %{size_download}")
    expected = (nginx.root / path.lstrip("/")).stat().st_size
    speeds, note = [], ""
    cpu0 = cpu_seconds(server.pid())
    for _ in range(downloads):
        result = subprocess.run(args, capture_output=True, text=True, timeout=330)
        speed, size = (float(v) for v in result.stdout.split())
        speeds.append(speed)
        if size != expected:
            note = f"{size:.0f} bytes received; {result.stderr.strip()}"
    cpu1 = cpu_seconds(server.pid())
    figures = dict.fromkeys(METRICS)
    figures["cpu_us_per_req"] = (cpu1 - cpu0) * 1e6 / downloads
    figures["mib_s"] = statistics.median(speeds) / 1024 ** 2
    return figures, note


def run_parallel_downloads(work, server, nginx, path, connections, rounds=5):
    """`connections` curl downloads of `path` over HTTPS at once, each through a CONNECT tunnel of
    its own (direct: no proxy), `rounds` times. MiB/s: all the bytes over the rounds' time, a round
    lasting as long as its slowest download by curl's own clock (the curl processes' start-up is
    not the proxy's work). CPU per download in the CPU column, per MiB in the note."""
    args = https_download(server, nginx, path, "%{size_download} %{time_total}")
    expected = (nginx.root / path.lstrip("/")).stat().st_size
    moved, busy, short = 0, 0.0, ""
    cpu0 = cpu_seconds(server.pid())
    for _ in range(rounds):
        procs = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(connections)]
        slowest = 0.0
        for proc in procs:
            out, err = proc.communicate(timeout=330)
            size, seconds = (float(v) for v in out.split())
            moved += size
            slowest = max(slowest, seconds)
            if size != expected:
                short = f"{size:.0f} bytes received; {err.strip()}"
        busy += slowest
    cpu1 = cpu_seconds(server.pid())
    figures = dict.fromkeys(METRICS)
    figures["cpu_us_per_req"] = (cpu1 - cpu0) * 1e6 / (rounds * connections)
    figures["mib_s"] = moved / busy / 1024 ** 2 if busy else None
    per_mib = (cpu1 - cpu0) * 1e6 / (moved / 1024 ** 2) if moved else None
    note = f"{per_mib:,.0f} µs CPU per MiB" if per_mib is not None else ""
    return figures, "; ".join(n for n in (note, short) if n)


async def open_idle_clients(proxy_port, target_port, count):
    """`count` keep-alive connections to the proxy, each after one GET of 1 KiB whose answer was
    read whole; returns the writers of those still open."""
    request = (f"GET http://127.0.0.1:{target_port}/1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n"
               .encode())
    gate = asyncio.Semaphore(200)

    async def one():
        async with gate:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", proxy_port), 10)
                writer.write(request)
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                await asyncio.wait_for(reader.readexactly(length), 10)
                return reader, writer
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, AttributeError):
                return None

    opened = [c for c in await asyncio.gather(*(one() for _ in range(count))) if c]
    await asyncio.sleep(2)  # servers that close after each answer have done so by now
    return [w for r, w in opened if not r.at_eof()]


def origin_status(nginx):
    """nginx's own counts (stub_status): the connections open now and those accepted so far, the
    one asking included in both."""
    with socket.create_connection(("127.0.0.1", nginx.port), timeout=10) as s:
        s.sendall(b"GET /nginx_status HTTP/1.0\r\n\r\n")
        text = b""
        while chunk := s.recv(4096):
            text += chunk
    active = int(re.search(rb"Active connections:\s*(\d+)", text).group(1))
    accepts = int(re.search(rb"requests\s+(\d+)", text).group(1))
    return active, accepts


def run_idle(work, server, nginx, path, connections):
    """Scenario 1 while IDLE_CLIENTS clients that made one request each stay connected and silent.
    The note gives the origin connections the server holds for them (nginx's count)."""
    loop = asyncio.new_event_loop()
    try:
        before = rss_kib(server.pid())
        held = loop.run_until_complete(open_idle_clients(server.port, nginx.port, IDLE_CLIENTS))
        per_client = (rss_kib(server.pid()) - before) * 1024 / len(held) if held else None
        origin_held = origin_status(nginx)[0] - 1
        figures, note = run_wrk(work, server, nginx, path, connections)
        for writer in held:
            writer.close()
    finally:
        loop.close()
    idle = (f"{len(held):,} of {IDLE_CLIENTS:,} clients held" +
            (f", {per_client:,.0f} bytes resident per idle client" if per_client is not None else "") +
            f", {origin_held:,} origin connections held")
    return figures, "; ".join(n for n in (idle, note) if n)


def run_new_clients(work, server, nginx, path, connections):
    """wrk asking "Connection: close": every request comes on a client connection of its own. The
    note gives the connections the origin accepted per 1,000 requests (nginx's own count)."""
    origin = f"127.0.0.1:{nginx.port}"
    lines = ['wrk.headers["Connection"] = "close"']
    if server is not nginx:
        lines += [f'wrk.headers["Host"] = "{origin}"', f'wrk.path = "http://{origin}{path}"']
    script = work / "wrk-close.lua"
    script.write_text("\n".join(lines) + "\n")
    args = ["wrk", f"-t{WRK_THREADS}", f"-c{connections}", f"-d{SECONDS}s", "--latency", "-s", str(script),
            f"http://127.0.0.1:{server.port}" + (path if server is nginx else "")]
    _, accepted_before = origin_status(nginx)
    figures, note, requests = wrk_measure(server, args, SECONDS + 60)
    _, accepted_after = origin_status(nginx)
    connects = accepted_after - accepted_before - 1  # the second status request's own connection
    per_1000 = f"{connects * 1000 / requests:,.1f} origin connects per 1,000 requests" if requests else ""
    # wrk counts each close it was told of as a read error when the next request finds it.
    return figures, "; ".join(n for n in (per_1000, note) if n)


def warm_up(server, nginx, path):
    if server is nginx:
        return
    for _ in range(3):
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-x", f"http://127.0.0.1:{server.port}",
                        f"http://127.0.0.1:{nginx.port}{path}"], capture_output=True, timeout=30)


def page_check(server, nginx, path):
    """Fetches `path` once through `server` and says how it arrived: unchanged, or changed (by a
    filter) from the origin's size to the size received. Raises Unavailable when what arrived is
    not the page (a block page, say, which wrk would count as an answer like any other), or when
    a server that should rewrite it (`rewrites`) left it as it was: a build that does not know the
    filters' sections ignores them, and would be measured unfiltered under the filtering name."""
    sent = (nginx.root / path.lstrip("/")).read_bytes()
    got = subprocess.run(["curl", "-sS", "-x", f"http://127.0.0.1:{server.port}",
                          f"http://127.0.0.1:{nginx.port}{path}?check"], capture_output=True, timeout=30)
    if got.returncode != 0 or PAGE_TITLE.encode() not in got.stdout:
        why = (got.stderr.decode(errors="replace").strip()
               or f"{len(got.stdout):,} bytes without the page's title")
        raise Unavailable(f"the page did not arrive: {why}")
    if got.stdout == sent:
        if getattr(server, "rewrites", False):
            raise Unavailable("the page arrives unchanged: its rewrite rules are not in force")
        return "page arrives unchanged"
    return f"page arrives changed, {len(sent):,} -> {len(got.stdout):,} bytes"


def run_filtered_page(work, server, nginx, path, connections):
    """wrk with a new URL each request, after one fetch that checks what the filters do to the
    page (page_check)."""
    checked = "" if server is nginx else page_check(server, nginx, path)
    figures, note = run_wrk(work, server, nginx, path, connections, new_url=True)
    return figures, "; ".join(n for n in (checked, note) if n)


# ---- scenarios -------------------------------------------------------------------------------------

@dataclasses.dataclass
class Scenario:
    name: str
    driver: object
    path: str
    connections: int
    notes: dict = dataclasses.field(default_factory=dict)    # server name prefix -> what its row means
    options: dict = dataclasses.field(default_factory=dict)  # further arguments of the driver
    # (work, nginx, servers, binary) -> [(row name, server)]: the servers measured instead of the
    # common ones; those it starts are stopped after the scenario
    own_servers: object = None


SCENARIO_1 = "1 KiB uncacheable, keep-alive, 50 conns"
FILTERING_SCENARIO = ("filtering: 100 KiB HTML no-store through 100 keyword entries and 20 rewrite rules, "
                      "50 conns, a new URL each request")
RULES_SCENARIO = ("rules: 1 KiB no-store setting three cookies, keep-alive, 50 conns, through 50 redirect rules "
                  "(none matching) and 20 cookie entries")
URLBL_SCENARIO = ("urlbl: 1 KiB uncacheable, keep-alive, 50 conns, through a block entry naming 10 categories "
                  "of 1,000,000 domains and 200,000 URLs (none listing the origin)")
INTERFACE_SCENARIO = ("interface: 1 KiB uncacheable, keep-alive, 50 conns, while one client reloads /connections, "
                      f"/log and /stats in a loop (a page every {INTERFACE_PAGE_GAP:g} s)")
IDLE_SCENARIO = f"1 KiB uncacheable, 50 conns, while {IDLE_CLIENTS:,} idle keep-alive clients are held"
# The idle clients come first, while every server is fresh: a heap already grown by the other
# scenarios would hide what the idle clients cost.
SCENARIOS = [
    Scenario(IDLE_SCENARIO, run_idle, "/1k.bin", 50),
    Scenario(SCENARIO_1, run_wrk, "/1k.bin", 50),
    Scenario("1 KiB uncacheable, new client connection per request, 50 conns", run_new_clients, "/1k.bin", 50),
    Scenario("1 KiB no-store, keep-alive, 50 conns, a new URL each request", run_wrk, "/1k.bin", 50,
             options={"new_url": True}),
    Scenario("1 KiB cacheable after warm-up, 50 conns", run_wrk, "/1k-cache.bin", 50),
    Scenario("100 KiB HTML no-store, keep-alive, 50 conns", run_wrk, "/100k.html", 50),
    Scenario(FILTERING_SCENARIO, run_filtered_page, "/filtering.html", 50, own_servers=filtering_servers),
    Scenario(RULES_SCENARIO, run_cookie_page, "/1k-cookies.bin", 50, own_servers=rules_servers),
    Scenario(URLBL_SCENARIO, run_urlbl_page, "/1k.bin", 50, own_servers=urlbl_servers),
    Scenario(INTERFACE_SCENARIO, run_interface_reload, "/1k.bin", 50, own_servers=interface_servers),
    Scenario("1 MiB download, 4 conns", run_wrk, "/1m.bin", 4),
    Scenario("1 MiB cacheable after warm-up, 4 conns", run_wrk, "/1m-cache.bin", 4),
    Scenario(f"1 KiB cacheable, first hits after a restart (mapped from disk), {RESTART_OBJECTS:,} objects, "
             "50 conns (direct: the same URLs once each)", run_restart_hits, "/1k-cache.bin", 50),
    Scenario("CONNECT: short tunnels, 1 GET each, 20 conns (direct: short connections)", run_tunnels,
             "/1k.bin", 20),
    Scenario("CONNECT: a full TLS handshake and 1 GET per tunnel, 50 at a time (direct: TLS connections)",
             run_tunnels, "/1k.bin", 50, options={"tls": True}),
    Scenario("CONNECT: 16 MiB HTTPS downloads, 4 at a time, each through its own tunnel (curl; CPU per "
             "download)", run_parallel_downloads, "/16m.bin", 4),
    Scenario("CONNECT: one 64 MiB HTTPS download through one tunnel (curl; CPU per download)", run_big_tunnel,
             "/64m.bin", 1),
]
# tinyproxy closes the client connection after each response (without saying so in the header);
# wrk then counts each reconnection as a read error.
CLOSE_NOTE = "no client keep-alive: read errors are wrk's reconnections"


def measure_one(work, runs, scenario, server, nginx):
    """One row: the medians of `runs` runs and its note. Raises Unavailable (or whatever the driver
    raised) when the server cannot be measured in this scenario."""
    if "warm-up" in scenario.name:
        warm_up(server, nginx, scenario.path)
    samples, run_notes = [], []
    for _ in range(runs):
        server.check_running()
        figures, note = scenario.driver(work, server, nginx, scenario.path, scenario.connections,
                                        **scenario.options)
        samples.append(figures)
        run_notes.append(note)
    # The last run's errors; but the memory the idle clients cost shows only in the first
    # run, before a previous run has grown the heap.
    error = run_notes[0] if scenario.driver is run_idle else run_notes[-1]
    median = {k: (statistics.median(v) if (v := [s[k] for s in samples if s[k] is not None]) else None)
              for k in METRICS}
    if server.name == "tinyproxy" and scenario.driver in (run_wrk, run_idle):
        error = "; ".join(n for n in (error, CLOSE_NOTE) if n)
    meaning = next((n for prefix, n in scenario.notes.items() if server.name.startswith(prefix)), "")
    return median, "; ".join(n for n in (meaning, error) if n)


def measure(work, runs, servers, nginx, binary):
    """Every chosen scenario against every server (or against the scenario's own servers); a
    server may be an Unavailable (with its name in .name), whose rows say why."""
    rows = []
    only = os.environ.get("BENCH_SCENARIO", "").split("|")  # parts of scenario names: run just those
    for scenario in SCENARIOS:
        if not any(part in scenario.name for part in only):
            continue
        named = (scenario.own_servers(work, nginx, servers, binary) if scenario.own_servers
                 else [(s.name, s) for s in servers])
        try:
            for name, server in named:
                if scenario.driver is run_idle and server is nginx:
                    continue  # nginx direct holds no proxy clients; its scenario-1 row is the base
                try:
                    if isinstance(server, Unavailable):
                        raise server
                    median, note = measure_one(work, runs, scenario, server, nginx)
                except Exception as e:  # noqa: BLE001
                    # A peer that cannot do this scenario gives its row, not the end of the run.
                    median, note = dict.fromkeys(METRICS), f"n/a: {e}"
                rows.append({"scenario": scenario.name, "server": name, **median, "note": note})
                print(rows[-1], flush=True)
        finally:
            for _, server in named:
                if isinstance(server, Server) and server not in servers:
                    server.stop()
    return rows


def add_ratios(rows):
    """Ratios to nginx direct; for the idle-clients scenario also the share of each server's own
    figure without the idle clients."""
    alone = {r["server"]: r["req_s"] for r in rows if r["scenario"] == SCENARIO_1}
    for r in rows:
        if r["scenario"] == IDLE_SCENARIO and r["req_s"] and alone.get(r["server"]):
            r["note"] = f"{r['req_s'] / alone[r['server']]:.2f} of its figure without them; " + r["note"]
    shipped = next((r["req_s"] for r in rows if r["scenario"] == URLBL_SCENARIO and r["server"] == "Korvane"), None)
    for r in rows:
        if r["scenario"] == URLBL_SCENARIO and r["server"] == URLBL_KORVANE and r["req_s"] and shipped:
            r["note"] = f"{r['req_s'] / shipped:.2f} of the shipped Korvane's requests/s; " + r["note"]
    base = {r["scenario"]: r for r in rows if r["server"] == "nginx direct"}
    base[IDLE_SCENARIO] = base.get(SCENARIO_1, {})
    for r in rows:
        b = base.get(r["scenario"], {})
        for k in METRICS:
            r[k + "_x"] = r[k] / b[k] if r[k] is not None and b.get(k) else None


def cell(value, ratio):
    if value is None:
        return "n/a"
    text = f"{value:,.0f}" if value >= 100 else f"{value:.2f}"
    if ratio is None:
        return text
    return text + (f" ({ratio:.2f})" if ratio >= 0.1 else f" ({ratio:.2g})")


def write_results(rows, runs):
    out = ROOT / "bench" / "results"
    out.mkdir(parents=True, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    if os.environ.get("BENCH_TAG"):  # a partial run beside the day's full one
        stamp += "-" + re.sub(r"\W+", "-", os.environ["BENCH_TAG"])
    with open(out / f"{stamp}.csv", "w", newline="") as f:
        fields = ["scenario", "server"] + [k + s for k in METRICS for s in ("", "_x")] + ["note"]
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        w.writerows(rows)
    lines = [f"# Benchmarks, {stamp}", "",
             f"Loopback, {os.cpu_count()} cores, median of {runs} run(s) of {SECONDS} s each. "
             "In brackets: ratio to nginx direct in the same run. CPU: user+system time of the server "
             "process (and its children) per request, from /proc clock ticks (10 ms resolution).", "",
             "| scenario | server | requests/s | p50 ms | p99 ms | CPU µs/request | MiB/s | note |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| " + " | ".join([r["scenario"], r["server"]] + [cell(r[k], r[k + "_x"]) for k in METRICS]
                                       + [r["note"]]) + " |")
    (out / f"{stamp}.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {out / stamp}.md and .csv")


def chosen_servers(binary, baseline):
    """(name, start function) of the servers to measure besides nginx direct, in table order: all
    of them, or those whose names start with a prefix in BENCH_SERVERS."""
    table = [("Korvane", lambda work, nginx: start_korvane(work, nginx, binary))]
    if baseline:
        table.append(("Korvane (baseline)",
                      lambda work, nginx: start_korvane(work, nginx, baseline, "Korvane (baseline)")))
    table += [("Squid", start_squid),
              ("Squid, 2 workers", lambda work, nginx: start_squid(work, nginx, workers=2)),
              ("tinyproxy", start_tinyproxy),
              ("Traffic Server", start_trafficserver),
              ("Privoxy", start_privoxy)]
    return wanted_servers(table)


def wanted_servers(table):
    """The (name, start) pairs of `table` whose names start with a prefix in BENCH_SERVERS (all
    of them when it is not set)."""
    wanted = [w.strip().lower() for w in os.environ.get("BENCH_SERVERS", "").split(",") if w.strip()]
    return [(name, start) for name, start in table
            if not wanted or any(name.lower().startswith(w) for w in wanted)]


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    # Thousands of idle clients, and the servers inherit the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binary = sys.argv[2] if len(sys.argv) > 2 else str(ROOT / "build/release/korvane")
    baseline = os.environ.get("BENCH_BASELINE", "")
    for path in (binary, baseline):
        if path and not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is not an executable")
    ensure_tools()
    work = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    work.chmod(0o755)
    servers = []
    try:
        nginx = start_nginx(work)
        servers.append(nginx)
        for name, start in chosen_servers(binary, baseline):
            try:
                servers.append(start(work, nginx))
            except Unavailable as e:
                print(f"{name}: n/a: {e}", flush=True)
                e.name = name  # measure() gives each of its rows this reason
                servers.append(e)
        rows = measure(work, runs, servers, nginx, binary)
    finally:
        for server in reversed(servers):
            if isinstance(server, Server):
                if isinstance(getattr(server, "with_store", None), Server):
                    server.with_store.stop()
                server.stop()
        shutil.rmtree(work, ignore_errors=True)
    add_ratios(rows)
    write_results(rows, runs)


if __name__ == "__main__":
    main()
