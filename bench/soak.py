#!/usr/bin/python3
"""Soak: mixed traffic through the proxy for a long time; resident memory and threads must stay flat.

Usage: bench/soak.py [MINUTES] [BINARY]   (default 10 minutes, build/release/korvane; at most 240)
Starts nginx and the proxy on free loopback ports, drives keep-alive GETs (wrk), large downloads,
POSTs and CONNECT tunnels (curl) in rounds, samples the proxy's resident memory and thread count
after every round, and fails (exit status 1) when, after the warm-up round, memory grew by more
than half or threads kept growing past the load.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from origins import Nginx  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def round_of_traffic(proxy, nginx, work):
    url = f"http://127.0.0.1:{nginx.http_port}"
    subprocess.run(["wrk", "-t2", "-c50", "-d10s", "-s", str(work / "proxy.lua"), f"http://127.0.0.1:{proxy}"],
                   capture_output=True, timeout=60)
    curl = ["curl", "-sS", "-m", "30", "-o", "/dev/null", "-x", f"http://127.0.0.1:{proxy}"]
    for _ in range(5):
        subprocess.run(curl + [f"{url}/big.bin"], capture_output=True, timeout=60)
        subprocess.run(curl + ["--data-binary", "@" + str(work / "post.bin"), f"{url}/index.html"],
                       capture_output=True, timeout=60)
        subprocess.run(curl + ["--cacert", str(nginx.ca), f"https://localhost:{nginx.https_port}/index.html"],
                       capture_output=True, timeout=60)


def main():
    minutes = min(float(sys.argv[1]) if len(sys.argv) > 1 else 10, 240)
    binary = sys.argv[2] if len(sys.argv) > 2 else str(ROOT / "build/release/korvane")
    work = Path(tempfile.mkdtemp(prefix="korvane-soak-"))
    (work / "nginx").mkdir()
    nginx = Nginx(work / "nginx")
    port = free_port()
    shutil.copy(ROOT / "etc/section.xml", work / "section.xml")
    config = (ROOT / "etc/config.xml").read_text().replace("<port>8080</port>", f"<port>{port}</port>")
    config = config.replace("<cportrange>443</cportrange>", f"<cportrange>{nginx.https_port}</cportrange>")
    config = config.replace("<cafile></cafile>", f"<cafile>{nginx.ca}</cafile>")
    (work / "config.xml").write_text(config)
    (work / "proxy.lua").write_text(f'wrk.path = "http://127.0.0.1:{nginx.http_port}/index.html"\n')
    (work / "post.bin").write_bytes(os.urandom(200000))
    proc = subprocess.Popen([binary, "-f", "-c", str(work / "config.xml"), "-s", str(work / "section.xml"),
                             "-d", "0", "-r", ""], stdout=subprocess.DEVNULL)
    failed = False
    try:
        time.sleep(1)
        deadline = time.monotonic() + minutes * 60
        samples = []
        while time.monotonic() < deadline:
            round_of_traffic(port, nginx, work)
            time.sleep(3)  # idle workers leave after their timeout
            rss, threads = status_of(proc.pid)
            samples.append((rss, threads))
            print(f"round {len(samples)}: {rss} KiB resident, {threads} threads", flush=True)
        if len(samples) >= 2:
            base_rss = samples[0][0]
            final_rss, final_threads = samples[-1]
            if final_rss > base_rss * 1.5:
                print(f"FAIL: resident memory grew from {base_rss} to {final_rss} KiB")
                failed = True
            if final_threads > max(t for _, t in samples[:2]) + 50:
                print(f"FAIL: threads grew to {final_threads}")
                failed = True
        if proc.poll() is not None:
            print(f"FAIL: the proxy exited with {proc.returncode}")
            failed = True
    finally:
        proc.terminate()
        proc.wait()
        nginx.stop()
        shutil.rmtree(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
