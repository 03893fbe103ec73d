#!/usr/bin/python3
"""Cost of idle keep-alive clients: resident memory and CPU time of the proxy per idle connection.

Usage: bench/idle_clients.py [BINARY] [CLIENTS]   (default build/release/korvane, 10000)
Starts the proxy on a free loopback port with the shipped configuration (the read timeout set to
one second, so that a silent new client is parked in the client pool after a second instead of
holding a worker for a minute), opens CLIENTS connections that stay silent, and reports the
proxy's resident memory and CPU time before and after, and its CPU time over 10 idle seconds.
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build/release/korvane")
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    shutil.copy(ROOT / "etc/section.xml", work / "section.xml")
    (work / "config.xml").write_text((ROOT / "etc/config.xml").read_text().replace(
        "<port>8080</port>", f"<port>{port}</port>").replace("<timeout>60</timeout>", "<timeout>1</timeout>", 1))
    proc = subprocess.Popen([binary, "-f", "-c", str(work / "config.xml"), "-s", str(work / "section.xml"),
                             "-l", str(work / "korvane.log"), "-d", "0"], stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        rss0, cpu0 = rss_kib(proc.pid), cpu_seconds(proc.pid)
        conns = []
        for _ in range(clients):
            c = socket.create_connection(("127.0.0.1", port))
            conns.append(c)
        time.sleep(4)
        rss1, cpu1 = rss_kib(proc.pid), cpu_seconds(proc.pid)
        time.sleep(10)
        cpu2 = cpu_seconds(proc.pid)
        alive = sum(1 for c in conns if c.fileno() >= 0)
        print(f"clients: {clients} (open: {alive})")
        print(f"resident memory: {rss0} KiB idle, {rss1} KiB with the clients: "
              f"{(rss1 - rss0) * 1024 / clients:.0f} bytes per idle client")
        print(f"CPU time to take them in: {cpu1 - cpu0:.2f} s ({(cpu1 - cpu0) * 1e6 / clients:.0f} us per client)")
        print(f"CPU time over 10 idle seconds: {cpu2 - cpu1:.3f} s")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
