#!/usr/bin/python3
"""FTP downloads through the proxy against curl fetching straight from the server.

Usage: bench/ftp.py [BINARY] [RUNS]   (default build/release/korvane, 5)
Starts vsftpd (the test fixture, anonymous, passive mode) serving a 256 MiB file and the proxy with
the shipped configuration, then fetches the file RUNS times each way, alternating, into /dev/null.
Prints the median seconds and MiB/s of each way, their ratio (proxy over direct), and the proxy's
peak resident memory, which stays flat when nothing is buffered. For comparison the same file is
fetched over HTTP from nginx, directly and through the proxy.

BENCH_CACHE replaces the cache section's first line ("<enabled>true</enabled>" and the line after
it): the shipped cache would store the file (its largest object is 256 MiB, the file with its header
is just over it, so it is stored and then dropped), which measures the store, not the relay.
"""
import os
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
from origins import Nginx  # noqa: E402
from peers import Vsftpd  # noqa: E402

SIZE = 256 << 20


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def pair(direct_url, proxy, runs):
    """Median seconds of RUNS fetches each way, alternating."""
    direct, proxied = [], []
    for _ in range(runs):
        direct.append(fetch_seconds([direct_url]))
        proxied.append(fetch_seconds(["-x", proxy, direct_url]))
    return statistics.median(direct), statistics.median(proxied)


def report(name, d, p):
    mib = SIZE / (1 << 20)
    print(f"{name}: direct {d:.3f} s ({mib / d:.0f} MiB/s), proxied {p:.3f} s ({mib / p:.0f} MiB/s), "
          f"ratio {d / p:.2f}")


def fetch_seconds(args):
    started = time.monotonic()
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", *args],
                         capture_output=True, text=True, timeout=300)
    seconds = time.monotonic() - started
    if out.returncode != 0 or int(out.stdout) != SIZE:
        raise SystemExit(f"curl failed: {out.stderr} ({out.stdout} bytes)")
    return seconds


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build/release/korvane")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ftp = Vsftpd({"big.bin": os.urandom(1 << 20) * (SIZE >> 20)})
    work = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    shutil.copy(ROOT / "etc/section.xml", work / "section.xml")
    (work / "config.xml").write_text((ROOT / "etc/config.xml").read_text().replace(
        "<port>8080</port>", f"<port>{port}</port>").replace(
        "<enabled>true</enabled>\n    <serve_uncacheable>", os.environ.get("BENCH_CACHE", "<enabled>true</enabled>\n    <serve_uncacheable>"), 1))
    proc = subprocess.Popen([binary, "-f", "-c", str(work / "config.xml"), "-s", str(work / "section.xml"),
                             "-l", str(work / "korvane.log"), "-r", "", "-d", "0"], stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        proxy = f"http://127.0.0.1:{port}"
        report("ftp", *pair(f"ftp://127.0.0.1:{ftp.port}/big.bin", proxy, runs))
        print(f"proxy peak resident memory {peak_rss_mib(proc.pid):.1f} MiB")
        nginx_dir = work / "nginx"
        nginx_dir.mkdir()
        nginx = Nginx(nginx_dir)
        try:
            (nginx.root / "big.bin").write_bytes((ftp.root / "big.bin").read_bytes())
            report("http", *pair(f"http://127.0.0.1:{nginx.http_port}/big.bin", proxy, runs))
        finally:
            nginx.stop()
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        ftp.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
