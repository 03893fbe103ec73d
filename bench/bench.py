#!/usr/bin/python3
"""Benchmarks: Korvane against nginx direct, Squid and tinyproxy, all on loopback in the same run.

Usage: bench/bench.py [RUNS] [BINARY]   (default 3 runs of 5 seconds per figure, build/release/korvane)
Installs wrk, squid and tinyproxy with apt-get when they are missing (and stops the services the
packages may start), then starts its own nginx origin, Korvane, Squid (memory cache, one process)
and tinyproxy with private configurations on free loopback ports. Each scenario runs against every
server; each figure is the median of RUNS runs and is also given as a ratio to nginx direct.
Writes bench/results/<date>.md and bench/results/<date>.csv.
"""
import asyncio
import csv
import datetime
import os
import re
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
SERVERS = ["nginx direct", "Korvane", "Squid", "tinyproxy"]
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
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 1024; }}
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


def start_squid(work):
    """Squid in the foreground (-N: one process), memory cache only, no access log."""
    d = work / "squid"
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
workers 1
shutdown_lifetime 1 seconds
http_access allow all
""")
    return Server("Squid", ["squid", "-N", "-f", str(d / "squid.conf")], port)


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


async def one_tunnel(proxy_port, target_port, request, latencies):
    """A new connection, CONNECT (unless direct), one GET of 1 KiB over it, close."""
    start = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port or target_port)
    try:
        if proxy_port:
            writer.write(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n"
                         .encode())
            head = await reader.readuntil(b"\r\n\r\n")
            if b" 200" not in head.split(b"\r\n", 1)[0]:
                return False
        writer.write(request)
        data = await reader.read(-1)
        ok = data.startswith(b"HTTP/1.1 200") and len(data) > 1024
    finally:
        writer.close()
    latencies.append((time.monotonic() - start) * 1000)
    return ok


async def tunnel_load(proxy_port, target_port, concurrency):
    request = "GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
    deadline = time.monotonic() + SECONDS
    done, failed, latencies = 0, 0, []

    async def worker():
        nonlocal done, failed
        while time.monotonic() < deadline:
            try:
                ok = await asyncio.wait_for(one_tunnel(proxy_port, target_port, request, latencies), 10)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                ok = False
            done += ok
            failed += not ok

    start = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return done, failed, time.monotonic() - start, latencies


def run_tunnels(work, server, nginx, path, connections):
    """Short CONNECT tunnels (a plain GET of 1 KiB inside each); direct: short connections."""
    cpu0 = cpu_seconds(server.pid())
    done, failed, elapsed, latencies = asyncio.run(
        tunnel_load(None if server is nginx else server.port, nginx.port, connections))
    cpu1 = cpu_seconds(server.pid())
    latencies.sort()
    figures = {
        "req_s": done / elapsed,
        "p50_ms": latencies[len(latencies) // 2] if latencies else None,
        "p99_ms": latencies[len(latencies) * 99 // 100] if latencies else None,
        "cpu_us_per_req": (cpu1 - cpu0) * 1e6 / done if done else None,
        "mib_s": None,
    }
    return figures, f"{failed} failed" if failed else ""


def run_big_tunnel(work, server, nginx, path, connections):
    """One download of `path` over HTTPS with curl, through a CONNECT tunnel (direct: no proxy)."""
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", "-m", "300",
            "--cacert", str(nginx.ca), f"https://127.0.0.1:{nginx.https_port}{path}"]
    if server is not nginx:
        args += ["-p", "-x", f"http://127.0.0.1:{server.port}"]
    cpu0 = cpu_seconds(server.pid())
    result = subprocess.run(args, capture_output=True, text=True, timeout=330)
    cpu1 = cpu_seconds(server.pid())
    speed, size = (float(v) for v in result.stdout.split())
    figures = dict.fromkeys(METRICS)
    figures["cpu_us_per_req"] = (cpu1 - cpu0) * 1e6
    figures["mib_s"] = speed / 1024 ** 2
    return figures, "" if size == 64 * 1024 ** 2 else f"{size:.0f} bytes received; {result.stderr.strip()}"


def warm_up(server, nginx, path):
    if server is nginx:
        return
    for _ in range(3):
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-x", f"http://127.0.0.1:{server.port}",
                        f"http://127.0.0.1:{nginx.port}{path}"], capture_output=True, timeout=30)


# ---- scenarios -------------------------------------------------------------------------------------

# (name, driver, path, connections, note per server when it cannot be measured as meant)
SCENARIOS = [
    ("1 KiB uncacheable, keep-alive, 50 conns", run_wrk, "/1k.bin", 50, {}),
    ("1 KiB cacheable after warm-up, 50 conns", run_wrk, "/1k-cache.bin", 50,
     {"Korvane": "no cache yet: every request goes to the origin"}),
    ("1 MiB download, 4 conns", run_wrk, "/1m.bin", 4, {}),
    ("CONNECT: short tunnels, 1 GET each, 20 conns (direct: short connections)", run_tunnels, "/1k.bin", 20, {}),
    ("CONNECT: one 64 MiB HTTPS download through one tunnel (curl; CPU per download)", run_big_tunnel,
     "/64m.bin", 1, {}),
]
# tinyproxy closes the client connection after each response (without saying so in the header);
# wrk then counts each reconnection as a read error.
CLOSE_NOTE = "no client keep-alive: read errors are wrk's reconnections"


def measure(work, runs, servers, nginx):
    rows = []
    for name, driver, path, connections, notes in SCENARIOS:
        for server in servers:
            if "warm-up" in name:
                warm_up(server, nginx, path)
            samples = []
            for _ in range(runs):
                figures, error = driver(work, server, nginx, path, connections)  # the last run's errors
                samples.append(figures)
            median = {k: (statistics.median(v) if (v := [s[k] for s in samples if s[k] is not None]) else None)
                      for k in METRICS}
            if server.name == "tinyproxy" and driver is run_wrk:
                error = CLOSE_NOTE
            note = "; ".join(n for n in (notes.get(server.name), error) if n)
            rows.append({"scenario": name, "server": server.name, **median, "note": note})
            print(rows[-1], flush=True)
    return rows


def idle_clients_row(binary, clients=10000):
    """Korvane only: bench/idle_clients.py (its own proxy instance); CPU is per client taken in."""
    row = {"scenario": f"idle clients: {clients:,} silent keep-alive connections", "server": "Korvane",
           **dict.fromkeys(METRICS)}
    result = subprocess.run([sys.executable, str(ROOT / "bench/idle_clients.py"), binary, str(clients)],
                            capture_output=True, text=True, timeout=300)
    per_client = re.search(r"(-?\d+) bytes per idle client", result.stdout)
    take_in = re.search(r"\((\d+) us per client\)", result.stdout)
    idle_cpu = re.search(r"over 10 idle seconds: ([\d.]+) s", result.stdout)
    if not (per_client and take_in and idle_cpu):
        row["note"] = "n/a: bench/idle_clients.py failed: " + (result.stderr.strip().splitlines() or [""])[-1]
        return row
    row["cpu_us_per_req"] = float(take_in.group(1))
    row["note"] = (f"{per_client.group(1)} bytes resident per idle client; {idle_cpu.group(1)} s CPU "
                   "over 10 idle seconds for all; CPU column: per client taken in")
    return row


def add_ratios(rows):
    base = {r["scenario"]: r for r in rows if r["server"] == "nginx direct"}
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
    binary = sys.argv[2] if len(sys.argv) > 2 else str(ROOT / "build/release/korvane")
    ensure_tools()
    work = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    work.chmod(0o755)
    servers = []
    try:
        nginx = start_nginx(work)
        servers.append(nginx)
        for start in (lambda: start_korvane(work, binary, nginx), lambda: start_squid(work),
                      lambda: start_tinyproxy(work)):
            servers.append(start())
        rows = measure(work, runs, servers, nginx)
    finally:
        for server in reversed(servers):
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    rows.append(idle_clients_row(binary))
    add_ratios(rows)
    write_results(rows, runs)


if __name__ == "__main__":
    main()
