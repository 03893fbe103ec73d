#!/usr/bin/python3
"""Logins against keep-alive traffic: scenario 1 (1 KiB no-store, keep-alive, 50 connections, wrk)
through a proxy that asks every client to log in, in paired runs against the same binary with the
shipped configuration, which asks nobody.

Usage: bench/auth.py [BINARY] [RUNS]   (default build/release/korvane, 5)

- Basic checked by a directory (the tests' slapd): every request carries alice's credentials. The
  first is checked by a bind as her DN; later ones by the password cache, with her DN and groups
  from the directory cache.
- Negotiate with Kerberos (the tests' throw-away MIT realm): every request carries the same ticket.
  The first request of each connection verifies it; later ones are admitted as the connection's
  user without another check. The proxy runs with the replay cache off (KRB5RCACHETYPE=none) so
  that one ticket can open all 50 connections: wrk sends the same header on every connection.
  NTLM connections take this same path once their handshake is done; wrk cannot hold a handshake
  per connection, so NTLM is not run.

Prints a row per scheme: the medians of requests/s and p99 of both halves and the share kept, and
writes bench/results/<date>-auth.md.
"""
import base64
import datetime
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import bench  # noqa: E402
import slapd  # noqa: E402
from authpeers import Kdc, logins_required  # noqa: E402
from conftest import Instance, set_section  # noqa: E402
from test_ldap import directory_entry, scrambled_on_page  # noqa: E402

PRINCIPAL = "HTTP/localhost@KORVANE.TEST"


class Proc:
    """What bench.wrk_measure needs of a server: its process id."""

    def __init__(self, instance):
        self.instance = instance

    def pid(self):
        return self.instance.proc.pid


def wrk(instance, nginx, work, header=None):
    """One wrk run of scenario 1 through `instance`, with `header` on every request."""
    lines = [f'wrk.headers["Host"] = "127.0.0.1:{nginx.port}"',
             f'wrk.path = "http://127.0.0.1:{nginx.port}/1k.bin"']
    if header:
        lines.append(f'wrk.headers["Proxy-Authorization"] = "{header}"')
    script = work / "auth.lua"
    script.write_text("\n".join(lines) + "\n")
    args = ["wrk", f"-t{bench.WRK_THREADS}", "-c50", f"-d{bench.SECONDS}s", "--latency", "-s", str(script),
            f"http://127.0.0.1:{instance.port}"]
    figures, note, _ = bench.wrk_measure(Proc(instance), args, bench.SECONDS + 60)
    if note:
        raise SystemExit(f"wrk: {note} (the login was not accepted?)")
    return figures


def proxy(work, name, binary):
    """A proxy with the shipped configuration in a folder of its own (not started)."""
    d = work / name
    d.mkdir()
    return Instance(d, binary)


def main():
    binary = str(Path(sys.argv[1]).resolve()) if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "korvane")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    bench.ensure_tools()
    work = Path(tempfile.mkdtemp(prefix="korvane-auth-bench-"))
    started = []
    rows = []
    try:
        nginx = bench.start_nginx(work)
        started.append(nginx)
        plain = proxy(work, "shipped", binary)
        started.append(plain)
        plain.start("-d", "2", "-r", "")

        # Basic through the directory.
        (work / "slapd").mkdir()
        directory = slapd.Slapd(work / "slapd")
        started.append(directory)
        basic = proxy(work, "basic", binary)
        started.append(basic)
        basic.start("-d", "2", "-r", "")
        secret = scrambled_on_page(basic, slapd.SERVICE_PASSWORD)
        basic.stop()
        logins_required(basic, ntlm=False)
        set_section(basic, "ldap", "<enabled>true</enabled>" + directory_entry(directory.port, bind_password=secret))
        basic.start("-d", "2", "-r", "")
        alice = base64.b64encode(b"alice:alice-pw-3").decode()
        rows.append(("Basic, checked by an LDAP directory", basic, f"Basic {alice}"))

        # Negotiate with Kerberos.
        kdc = Kdc(users={"alice": "alice-pw-3"})
        started.append(kdc)
        os.environ.update(kdc.env)
        os.environ["KRB5RCACHETYPE"] = "none"
        kdc.kinit("alice", "alice-pw-3")
        import gssapi
        name = gssapi.Name("HTTP@localhost", gssapi.NameType.hostbased_service)
        token = base64.b64encode(gssapi.SecurityContext(name=name, usage="initiate").step()).decode()
        negotiate = proxy(work, "negotiate", binary)
        started.append(negotiate)
        logins_required(negotiate)
        negotiate.start("-d", "2", "-r", "", "-K", PRINCIPAL)
        rows.append(("Negotiate (Kerberos), verified once per connection", negotiate, f"Negotiate {token}"))

        results = []
        # The start-up's network lines only (-d 2: what Instance.start waits for); no line a request.
        for label, instance, header in rows:
            alone, logged = [], []
            for _ in range(runs):
                alone.append(wrk(plain, nginx, work))
                logged.append(wrk(instance, nginx, work, header))
            med = {k: statistics.median(f[k] for f in alone) for k in ("req_s", "p99_ms")}
            med_in = {k: statistics.median(f[k] for f in logged) for k in ("req_s", "p99_ms")}
            results.append((label, med, med_in))
            print(label, med, med_in, f"{med_in['req_s'] / med['req_s']:.3f}", flush=True)
    finally:
        for server in reversed(started):
            # A proxy is listed before it starts, so that one whose start failed is stopped too.
            if not isinstance(server, Instance):
                server.stop()
            elif server.proc is not None and server.proc.poll() is None:
                server.stop()
        shutil.rmtree(work, ignore_errors=True)

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    lines = [f"# Logins and keep-alive traffic, {stamp}", "",
             f"Loopback, {os.cpu_count()} cores; scenario 1 (1 KiB no-store, keep-alive, 50 connections, wrk), "
             f"{runs} paired runs of {bench.SECONDS} s: the shipped configuration, then the login configuration, "
             "the same binary. Medians.", "",
             "| scheme | requests/s without logins | requests/s with | share kept | p99 ms without | p99 ms with |",
             "|---|---|---|---|---|---|"]
    for label, a, b in results:
        lines.append(f"| {label} | {a['req_s']:,.0f} | {b['req_s']:,.0f} | {b['req_s'] / a['req_s']:.3f} | "
                     f"{a['p99_ms']:.2f} | {b['p99_ms']:.2f} |")
    out = ROOT / "bench" / "results" / f"{stamp}-auth.md"
    out.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
