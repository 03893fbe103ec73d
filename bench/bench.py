#!/usr/bin/python3
"""Benchmarks: Korvane against nginx direct, Squid and tinyproxy, all on loopback in the same run.

Usage: bench/bench.py [RUNS] [BINARY]   (default 3 runs of 5 seconds per figure, build/release/korvane)
BENCH_SCENARIO=text runs only the scenarios whose name holds that text (a quick look at one).
Installs wrk, squid and tinyproxy with apt-get when they are missing (and stops the services the
packages may start), then starts its own nginx origin, Korvane, Squid (memory cache; one worker,
and two workers) and tinyproxy with private configurations on free loopback ports. Each scenario
runs against every server; each figure is the median of RUNS runs and is also given as a ratio to
nginx direct.
Writes bench/results/<date>.md and bench/results/<date>.csv.
"""
import asyncio
import csv
import datetime
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from origins import _free_port as free_port, _wait_listening as wait_listening, make_ca  # noqa: E402

SECONDS = 5
TUNNEL_LOAD = ROOT / "build/release/tunnel_load"
IDLE_CLIENTS = 5000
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


def ensure_tools():
    """Installs wrk, squid and tinyproxy when missing; stops any service the packages started."""
    missing = [p for p in ("wrk", "squid", "tinyproxy")
               if "install ok installed" not in subprocess.run(
                   ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if not missing:
        return
    print("installing", " ".join(missing), flush=True)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    for service in ("squid", "tinyproxy"):
        if Path(f"/etc/init.d/{service}").exists():
            subprocess.run([f"/etc/init.d/{service}", "stop"], capture_output=True)


# ---- the servers -----------------------------------------------------------------------------------

class Server:
    """A process we started, listening on loopback `port` (for nginx: its HTTP port)."""

    def __init__(self, name, args, port):
        self.name, self.port = name, port
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port)

    def pid(self):
        return self.proc.pid

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_nginx(work):
    """nginx with a 1 KiB uncacheable file, a 1 KiB cacheable one, 1 MiB and 64 MiB files."""
    d = work / "nginx"
    root = d / "www"
    root.mkdir(parents=True)
    ca = make_ca(d)
    (root / "1k.bin").write_bytes(b"k" * 1024)
    (root / "1k-cache.bin").write_bytes(b"c" * 1024)
    (root / "1m.bin").write_bytes(bytes(range(256)) * 4096)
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
        location = /1k-cache.bin {{ expires 1h; }}
    }}
}}
""")
    server = Server("nginx direct", ["nginx", "-c", str(d / "nginx.conf"), "-p", str(d)], http)
    server.https_port, server.ca = https, ca
    wait_listening(https)
    return server


def start_korvane(work, binary, nginx):
    d = work / "korvane"
    d.mkdir()
    port = free_port()
    shutil.copy(ROOT / "etc/section.xml", d / "section.xml")
    config = (ROOT / "etc/config.xml").read_text().replace("<port>8080</port>", f"<port>{port}</port>")
    config = config.replace("<cportrange>443</cportrange>",
                            f"<cportrange>{nginx.https_port},{nginx.port}</cportrange>")
    config = config.replace("<cafile></cafile>", f"<cafile>{nginx.ca}</cafile>")
    (d / "config.xml").write_text(config)
    return Server("Korvane", [binary, "-f", "-c", str(d / "config.xml"), "-s", str(d / "section.xml"),
                              "-l", str(d / "korvane.log"), "-a", str(d / "access.log"),
                              "-e", str(d / "extended.log"), "-d", "0", "-r", ""], port)


def start_squid(work, workers=1):
    """Squid in the foreground, memory cache only, no access log: one process (-N) for one worker,
    a master with its workers and coordinator (--foreground) for more."""
    d = work / f"squid{workers}"
    d.mkdir()
    d.chmod(0o777)  # squid drops to its own user
    port = free_port()
    (d / "squid.conf").write_text(f"""
http_port 127.0.0.1:{port}
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log none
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
    if workers == 1:
        return Server("Squid", ["squid", "-N", "-f", str(d / "squid.conf")], port)
    return Server(f"Squid, {workers} workers", ["squid", "--foreground", "-f", str(d / "squid.conf")], port)


def start_tinyproxy(work):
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
    return Server("tinyproxy", ["tinyproxy", "-d", "-c", str(d / "tinyproxy.conf")], port)


# ---- drivers ---------------------------------------------------------------------------------------

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}
SIZES = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}


def run_wrk(work, server, nginx, path, connections):
    """One wrk run of SECONDS; returns the figures and a note on errors."""
    url = f"http://127.0.0.1:{nginx.port}{path}"
    args = ["wrk", "-t2", f"-c{connections}", f"-d{SECONDS}s", "--latency"]
    if server is nginx:
        args.append(url)
    else:
        script = work / "proxy.lua"
        script.write_text(f'wrk.path = "{url}"\n')
        args += ["-s", str(script), f"http://127.0.0.1:{server.port}"]
    cpu0 = cpu_seconds(server.pid())
    out = subprocess.run(args, capture_output=True, text=True, timeout=SECONDS + 60).stdout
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
    return figures, "; ".join(note)


def run_tunnels(work, server, nginx, path, connections):
    """Short CONNECT tunnels (a plain GET of 1 KiB inside each) by bench/tunnel_load.cpp; direct:
    short connections."""
    cpu0 = cpu_seconds(server.pid())
    out = subprocess.run([str(TUNNEL_LOAD), str(0 if server is nginx else server.port), str(nginx.port),
                          str(connections), str(SECONDS)], capture_output=True, text=True, timeout=SECONDS + 60)
    cpu1 = cpu_seconds(server.pid())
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


def run_big_tunnel(work, server, nginx, path, connections, downloads=3):
    """Downloads of `path` over HTTPS with curl, through a CONNECT tunnel (direct: no proxy); the
    median speed of `downloads` in a row, since one download is at the mercy of the scheduler."""
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", "-m", "300",
            "--cacert", str(nginx.ca), f"https://127.0.0.1:{nginx.https_port}{path}"]
    if server is not nginx:
        args += ["-p", "-x", f"http://127.0.0.1:{server.port}"]
    speeds, note = [], ""
    cpu0 = cpu_seconds(server.pid())
    for _ in range(downloads):
        result = subprocess.run(args, capture_output=True, text=True, timeout=330)
        speed, size = (float(v) for v in result.stdout.split())
        speeds.append(speed)
        if size != 64 * 1024 ** 2:
            note = f"{size:.0f} bytes received; {result.stderr.strip()}"
    cpu1 = cpu_seconds(server.pid())
    figures = dict.fromkeys(METRICS)
    figures["cpu_us_per_req"] = (cpu1 - cpu0) * 1e6 / downloads
    figures["mib_s"] = statistics.median(speeds) / 1024 ** 2
    return figures, note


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


def run_idle(work, server, nginx, path, connections):
    """Scenario 1 while IDLE_CLIENTS clients that made one request each stay connected and silent."""
    loop = asyncio.new_event_loop()
    try:
        before = rss_kib(server.pid())
        held = loop.run_until_complete(open_idle_clients(server.port, nginx.port, IDLE_CLIENTS))
        per_client = (rss_kib(server.pid()) - before) * 1024 / len(held) if held else None
        figures, note = run_wrk(work, server, nginx, path, connections)
        for writer in held:
            writer.close()
    finally:
        loop.close()
    idle = (f"{len(held):,} of {IDLE_CLIENTS:,} clients held" +
            (f", {per_client:,.0f} bytes resident per idle client" if per_client is not None else ""))
    return figures, "; ".join(n for n in (idle, note) if n)


def warm_up(server, nginx, path):
    if server is nginx:
        return
    for _ in range(3):
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-x", f"http://127.0.0.1:{server.port}",
                        f"http://127.0.0.1:{nginx.port}{path}"], capture_output=True, timeout=30)


# ---- scenarios -------------------------------------------------------------------------------------

# (name, driver, path, connections, note per server when it cannot be measured as meant)
SCENARIO_1 = "1 KiB uncacheable, keep-alive, 50 conns"
IDLE_SCENARIO = f"1 KiB uncacheable, 50 conns, while {IDLE_CLIENTS:,} idle keep-alive clients are held"
# The idle clients come first, while every server is fresh: a heap already grown by the other
# scenarios would hide what the idle clients cost.
SCENARIOS = [
    (IDLE_SCENARIO, run_idle, "/1k.bin", 50, {}),
    (SCENARIO_1, run_wrk, "/1k.bin", 50, {}),
    ("1 KiB cacheable after warm-up, 50 conns", run_wrk, "/1k-cache.bin", 50,
     {"Korvane": "no cache yet: every request goes to the origin"}),
    ("1 MiB download, 4 conns", run_wrk, "/1m.bin", 4, {}),
    ("CONNECT: short tunnels, 1 GET each, 20 conns (direct: short connections)", run_tunnels, "/1k.bin", 20, {}),
    ("CONNECT: one 64 MiB HTTPS download through one tunnel (curl; CPU per download)", run_big_tunnel,
     "/64m.bin", 1, {}),
]
# Not measured until the product has what it needs; the table says so.
PENDING = [("100 KiB HTML page through 100 keyword patterns and 20 rewrite rules",
            "n/a: the keyword and rewrite filters do not exist yet")]
# tinyproxy closes the client connection after each response (without saying so in the header);
# wrk then counts each reconnection as a read error.
CLOSE_NOTE = "no client keep-alive: read errors are wrk's reconnections"


def measure(work, runs, servers, nginx):
    rows = []
    only = os.environ.get("BENCH_SCENARIO", "")  # a part of a scenario's name: run just those
    for name, driver, path, connections, notes in SCENARIOS:
        if only not in name:
            continue
        for server in servers:
            if driver is run_idle and server is nginx:
                continue  # nginx direct holds no proxy clients; its scenario-1 row is the base
            if "warm-up" in name:
                warm_up(server, nginx, path)
            samples, run_notes = [], []
            for _ in range(runs):
                figures, note = driver(work, server, nginx, path, connections)
                samples.append(figures)
                run_notes.append(note)
            # The last run's errors; but the memory the idle clients cost shows only in the first
            # run, before a previous run has grown the heap.
            error = run_notes[0] if driver is run_idle else run_notes[-1]
            median = {k: (statistics.median(v) if (v := [s[k] for s in samples if s[k] is not None]) else None)
                      for k in METRICS}
            if server.name == "tinyproxy" and driver in (run_wrk, run_idle):
                error = "; ".join(n for n in (error, CLOSE_NOTE) if n)
            note = "; ".join(n for n in (notes.get(server.name), error) if n)
            rows.append({"scenario": name, "server": server.name, **median, "note": note})
            print(rows[-1], flush=True)
    return rows


def add_ratios(rows):
    """Ratios to nginx direct; for the idle-clients scenario also the share of each server's own
    figure without the idle clients."""
    alone = {r["server"]: r["req_s"] for r in rows if r["scenario"] == SCENARIO_1}
    for r in rows:
        if r["scenario"] == IDLE_SCENARIO and r["req_s"] and alone.get(r["server"]):
            r["note"] = f"{r['req_s'] / alone[r['server']]:.2f} of its figure without them; " + r["note"]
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


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    # Thousands of idle clients, and the servers inherit the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binary = sys.argv[2] if len(sys.argv) > 2 else str(ROOT / "build/release/korvane")
    ensure_tools()
    work = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    work.chmod(0o755)
    servers = []
    try:
        nginx = start_nginx(work)
        servers.append(nginx)
        for start in (lambda: start_korvane(work, binary, nginx), lambda: start_squid(work),
                      lambda: start_squid(work, workers=2), lambda: start_tinyproxy(work)):
            servers.append(start())
        rows = measure(work, runs, servers, nginx)
    finally:
        for server in reversed(servers):
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    for name, why in PENDING:
        rows.append({"scenario": name, "server": "all", **dict.fromkeys(METRICS), "note": why})
    add_ratios(rows)
    write_results(rows, runs)


if __name__ == "__main__":
    main()
