#!/usr/bin/python3
"""Korvane's resident memory per cached 1 KiB object, mapped and disk-only.

Usage: bench/cache_memory.py [BINARY]   (default build/release/korvane)

Starts the bench's nginx origin and, for each kind below, a Korvane of its own from the shipped
configuration (its disk store in its own directory). Each kind first gets as many uncacheable
requests as it will get cacheable ones (/1k.bin?<n>, no-store), with the same wrk shape, so that
the worker threads, their stacks and malloc arenas and the request path's buffers have grown
before the first reading. Then it fills distinct cacheable URLs (/1k-cache.bin?<n>, `expires 1h`:
keys "http://127.0.0.1:<port>/1k-cache.bin?<n>", 38 to 43 bytes) and reads VmRSS (and its anonymous
and file-backed parts) from /proc/<pid>/status again. Both readings are taken when the proxy is
idle, after its workers have exited (they wait one second for work).

- mapped: 1,500 objects, below the 2,000 mappings the cache keeps, in the shipped 64M memory cache;
  each is a mapping of its store file besides its index entry and parsed header.
- memory only: the same with the disk store disabled (anonymous mappings).
- disk-only: 20,000 objects with memory_size 1M and a cleaning interval of 1 s (the shipped 30 s
  would leave a burst mapped until the next cleaning), filled in chunks of 1,000 a second apart
  so that cleaning keeps up as with objects that arrive over time; then one more cleaning. The
  objects still mapped at the end (counted from /proc/<pid>/maps) are charged at the mapped figure
  and taken off; the rest is what an index entry costs.

Prints a table; writes nothing into the repository.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402

CONNECTIONS = 50
MAPPED_OBJECTS = 1_500
DISK_OBJECTS = 20_000
CHUNK = 1_000
IDLE_SECONDS = 2.5  # workers exit after one second without work
PATH = "/1k-cache.bin"


def status_kib(pid):
    """VmRSS, RssAnon and RssFile of `pid` in KiB."""
    wanted = {"VmRSS:": 0, "RssAnon:": 0, "RssFile:": 0}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, *rest = line.split()
            if name in wanted:
                wanted[name] = int(rest[0])
    return wanted["VmRSS:"], wanted["RssAnon:"], wanted["RssFile:"]


def mapped_files(pid, directory):
    """How many mappings of files under `directory` the process holds."""
    prefix = str(directory) + "/"
    with open(f"/proc/{pid}/maps") as f:
        return sum(1 for line in f if line.rstrip().split(" ")[-1].startswith(prefix))


def fill(work, server, nginx, path, objects, chunk=None, pause=0.0):
    """Asks for `path`?0 .. ?<objects - 1> once each through the proxy, in chunks of `chunk` with
    `pause` seconds after each; raises when an answer is missing."""
    chunk = chunk or objects
    for first in range(0, objects, chunk):
        _, note = bench.wrk_each_once(work, server, nginx, path, CONNECTIONS, min(chunk, objects - first), first)
        if note:
            raise bench.Unavailable(f"{path}: {note}")
        time.sleep(pause)


def one_request(server, nginx, url_path):
    subprocess.run(["curl", "-sS", "-o", "/dev/null", "-x", f"http://127.0.0.1:{server.port}",
                    f"http://127.0.0.1:{nginx.port}{url_path}"], check=True, capture_output=True, timeout=30)


def hits(server, offset):
    """The access log's cache codes past `offset`, as text."""
    codes = bench.access_codes(server.access_log, offset)
    return ", ".join(f"{n:,} {code}" for code, n in sorted(codes.items()))


def measure(work, nginx, binary, name, objects, edits=(), chunk=None, pause=0.0, settle=None):
    """Starts a Korvane, grows it with uncacheable requests, fills `objects` cacheable ones and
    returns (RSS growth in KiB as (total, anon, file), objects still mapped from the store, the
    access log's codes of the fill)."""
    server = bench.start_korvane(work, nginx, binary, name, edits)
    try:
        fill(work, server, nginx, "/1k.bin", objects, chunk, pause)
        time.sleep(IDLE_SECONDS)
        before = status_kib(server.pid())
        offset = server.access_log.stat().st_size
        fill(work, server, nginx, PATH, objects, chunk, pause)
        codes = hits(server, offset)
        if settle:
            settle(server)
        time.sleep(IDLE_SECONDS)
        after = status_kib(server.pid())
        mapped = mapped_files(server.pid(), server.store)
        server.check_running()
    finally:
        server.stop()
    return tuple(a - b for a, b in zip(after, before)), mapped, codes


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(bench.ROOT / "build/release/korvane")
    if not os.access(binary, os.X_OK):
        sys.exit(f"cache_memory: {binary} is not an executable")
    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="korvane-cache-memory-"))
    work.chmod(0o755)
    nginx = bench.start_nginx(work)
    key = f"http://127.0.0.1:{nginx.port}{PATH}?{DISK_OBJECTS // 2}"
    rows = []
    try:
        grown, mapped, codes = measure(work, nginx, binary, "mapped", MAPPED_OBJECTS)
        per_mapped = grown[0] * 1024 / MAPPED_OBJECTS
        rows.append(("mapped (store file and memory)", MAPPED_OBJECTS, mapped, grown, per_mapped, codes))

        memory_only = [("<enabled>true</enabled>\n      <comment>Disk store</comment>",
                        "<enabled>false</enabled>\n      <comment>Disk store</comment>")]
        grown, _, codes = measure(work, nginx, binary, "memory-only", MAPPED_OBJECTS, memory_only)
        rows.append(("mapped, memory only (no store)", MAPPED_OBJECTS, MAPPED_OBJECTS, grown,
                     grown[0] * 1024 / MAPPED_OBJECTS, codes))

        # One more request after the last pause: a cleaning is due, and it unmaps what is unused.
        small = [("<memory_size>64M</memory_size>", "<memory_size>1M</memory_size>"),
                 ("<clean_interval>0</clean_interval>", "<clean_interval>1</clean_interval>")]
        grown, mapped, codes = measure(work, nginx, binary, "disk-only", DISK_OBJECTS, small, CHUNK, 1.1,
                                       settle=lambda server: one_request(server, nginx, f"{PATH}?0"))
        per_disk = (grown[0] * 1024 - mapped * per_mapped) / (DISK_OBJECTS - mapped)
        rows.append(("disk-only (index entry)", DISK_OBJECTS, mapped, grown, per_disk, codes))
    finally:
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"Korvane {binary}: resident memory per cached 1 KiB object; keys like {key} ({len(key)} bytes)")
    print()
    print("| objects | filled | mapped at the end | VmRSS growth KiB (anon, file) | bytes per object | "
          "less the key | fill's access log |")
    print("|---|---|---|---|---|---|---|")
    for label, n, mapped, (total, anon, file), per, codes in rows:
        print(f"| {label} | {n:,} | {mapped:,} | {total:,} ({anon:,}, {file:,}) | {per:,.0f} | "
              f"{per - len(key):,.0f} | {codes} |")
    print()
    print("disk-only: the growth less the objects still mapped, each at the mapped row's figure, over the "
          "unmapped ones.")
    print(f"{time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
