#!/usr/bin/python3
"""The directory section's bulk fill of 10,000 users: how long it takes and the resident memory each
user costs.

Usage: bench/ldap_fill.py [BINARY] [USERS]   (defaults build/release/korvane, 10000)

Starts the tests' slapd (tests/e2e/slapd.py) with the service account's size limit lifted, adds the
users (uid and mail login values) in ten groupOfNames groups (memberOf on every user), makes the
service password's scrambled value on the proxy's own password page, then restarts the proxy with
one directory entry and times start-up to the "directory cache holds" line; VmRSS is read before and
after the fill."""
import re
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import slapd  # noqa: E402
from conftest import Instance, set_section  # noqa: E402
from test_ldap import directory_entry, scrambled_on_page  # noqa: E402


def rss_kib(pid):
    return int(re.search(r"VmRSS:\s+(\d+)", Path(f"/proc/{pid}/status").read_text()).group(1))


def main():
    binary = str(Path(sys.argv[1]).resolve()) if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "korvane")
    users = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    work = Path(tempfile.mkdtemp(prefix="korvane-ldap-fill-"))
    (work / "slapd").mkdir()
    (work / "proxy").mkdir()
    server = slapd.Slapd(work / "slapd",
                         database_lines=f'limits dn.exact="{slapd.SERVICE}" size=unlimited time=unlimited')
    try:
        server.add("\n".join(
            f"dn: uid=user{i:05d},ou=people,{slapd.BASE}\nobjectClass: inetOrgPerson\nuid: user{i:05d}\n"
            f"cn: user{i:05d}\nsn: user{i:05d}\nmail: user{i:05d}@example.com\nuserPassword: pw{i}\n"
            for i in range(users)))
        for g in range(10):
            members = "".join(f"member: uid=user{i:05d},ou=people,{slapd.BASE}\n" for i in range(g, users, 10))
            server.add(f"dn: cn=group{g},ou=groups,{slapd.BASE}\nobjectClass: groupOfNames\ncn: group{g}\n{members}")

        proxy = Instance(work / "proxy", binary)
        proxy.start()
        secret = scrambled_on_page(proxy, slapd.SERVICE_PASSWORD)
        proxy.stop()
        set_section(proxy, "ldap", "<enabled>true</enabled>" +
                    directory_entry(server.port, bind_password=secret, size_limit=str(users + 100)))
        proxy.start()
        before = rss_kib(proxy.proc.pid)
        started = time.monotonic()
        proxy.wait_log("ldap: directory cache holds", timeout=600)
        seconds = time.monotonic() - started
        time.sleep(1)
        after = rss_kib(proxy.proc.pid)
        line = [text for text in proxy.log_text().splitlines() if "directory cache holds" in text][-1]
        proxy.stop()
        print(line.split("security: ", 1)[-1])
        print(f"bulk fill of {users} users: {seconds:.2f} s after start-up; "
              f"VmRSS {before} KiB -> {after} KiB, {(after - before) * 1024 / users:.0f} bytes per user")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
