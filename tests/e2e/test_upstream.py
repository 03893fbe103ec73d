"""Requests through upstreams: Squid as HTTP parent (plain, CONNECT tunnel, Basic credentials), Dante
as SOCKS4/5 server, CARP between two parents, ICP scores from Squid peers, and Squid asking our own
ICP service."""
import subprocess

import pytest

from conftest import (curl, edit_config, entry, free_port, set_field, set_general, set_section,
                      wait_for)
from origins import RawOrigin
from peers import Dante, Squid

UPSTREAM_FIELDS = ["enabled", "comment", "ldapprofiles", "profiles", "host", "user", "password", "domain",
                   "port", "icp_mode", "icp_port", "type", "protocols", "pass_credentials"]


def upstream(**given):
    values = {"enabled": "true", "host": "127.0.0.1", "port": "-1", "icp_mode": "none", "icp_port": "0",
              "type": "http", "protocols": "http,connect", "pass_credentials": "false"}
    values.update({k: str(v) for k, v in given.items()})
    return entry("upstream", UPSTREAM_FIELDS, values)


def forward(instance, *entries, carp=False):
    set_section(instance, "forward", f"<enabled>true</enabled><carp>{'true' if carp else 'false'}</carp>"
                                     "<carp_modulus>0</carp_modulus>" + "".join(entries))


def fetch(instance, url, *extra, ca=None):
    """(status, header blocks, body) of one curl request through the instance; the status is the
    final one (after a tunnel's "200 Connection Established")."""
    args = ["-s", "-D", "-", *extra] + (["--cacert", str(ca)] if ca else []) + [url]
    parts = curl(instance, *args).stdout.decode(errors="replace").split("\r\n\r\n")
    heads = []
    while parts and parts[0].startswith("HTTP/"):
        heads.append(parts.pop(0))
    status = int(heads[-1].split()[1]) if heads else 0
    return status, "\r\n\r\n".join(heads), "\r\n\r\n".join(parts)


@pytest.fixture(scope="module")
def squid():
    server = Squid()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def squid_auth():
    server = Squid(users={"alice": "s3cret"})
    yield server
    server.stop()


def test_a_squid_parent_carries_plain_requests_and_tunnels(instance, nginx, squid):
    """Through Squid as an HTTP proxy, and as a CONNECT tunnel that Korvane speaks HTTP and TLS through;
    the access log names the parent."""
    set_general(instance, "cportrange", f"443,{nginx.https_port}")
    plain = f"http://127.0.0.1:{nginx.http_port}/index.html"
    secure = f"https://127.0.0.1:{nginx.https_port}/index.html"
    for kind, method in (("http", "GET"), ("tunnel", "CONNECT")):
        forward(instance, upstream(port=squid.port, type=kind))
        instance.start(*instance.access_logs())
        before = squid.access_text().count(method)
        assert fetch(instance, plain)[0] == 200, kind
        assert fetch(instance, secure, ca=nginx.ca)[0] == 200, kind
        instance.stop()
        # The plain request reached Squid as a GET (a parent) or inside a CONNECT (a tunnel); the
        # client's CONNECT always as a CONNECT.
        # Squid writes a transaction's line when it ends, which for a tunnel is after our stop.
        wanted = before + (2 if kind == "tunnel" else 1)
        wait_for(lambda: squid.access_text().count(method) >= wanted, what=f"Squid's {method} lines")
        records = instance.access_records()
        assert [r for r in records if "DEFAULT_PARENT/127.0.0.1" in r], records
    # An FTP URL goes to a parent that takes FTP (Squid then fails to reach the FTP server); when no
    # parent takes it, the proxy speaks FTP itself (and fails to reach the server directly).
    for protocols, reaches in (("http,ftp", True), ("http", False)):
        ftp = f"ftp://127.0.0.1:{free_port()}/file"
        forward(instance, upstream(port=squid.port, protocols=protocols))
        instance.start(*instance.access_logs())
        fetch(instance, ftp)
        instance.stop()
        if reaches:
            wait_for(lambda: ftp in squid.access_text(), what="Squid's line")  # written when it is done
        else:
            assert ftp not in squid.access_text(), protocols
        last = instance.access_records()[-1]
        assert ("DEFAULT_PARENT/" in last) == reaches and ("DIRECT/" in last) != reaches, last


def test_basic_credentials_for_a_parent(instance, nginx, squid_auth):
    set_general(instance, "cportrange", f"443,{nginx.https_port}")
    plain = f"http://127.0.0.1:{nginx.http_port}/index.html"
    secure = f"https://127.0.0.1:{nginx.https_port}/index.html"
    cases = [
        # entry's user, password, pass_credentials, client's -U: plain status, challenge seen, CONNECT ok
        ("alice", "s3cret", "false", None, 200, False, True),
        ("alice", "wrong", "false", None, 407, False, False),   # answered once, then passed on bare
        ("", "", "false", "alice:s3cret", 407, False, False),   # a client's credentials stay here
        ("", "", "true", None, 407, True, False),               # ...unless the entry passes them on
        ("", "", "true", "alice:s3cret", 200, False, True),
    ]
    for user, password, passes, client, status, challenged, tunnels in cases:
        forward(instance, upstream(port=squid_auth.port, user=user, password=password, pass_credentials=passes))
        instance.start(*instance.access_logs())
        extra = ["-U", client] if client else []
        got, head, _ = fetch(instance, plain, *extra)
        case = (user, password, passes, client)
        assert got == status, (case, head)
        assert ("Proxy-Authenticate: Basic" in head) == challenged, (case, head)
        secure_status = fetch(instance, secure, *extra, ca=nginx.ca)[0]
        assert (secure_status == 200) == tunnels, (case, secure_status)
        instance.stop()
        assert "wrong" not in instance.log_text() and "s3cret" not in instance.log_text()
    # The wrong password was sent once per request, never in a loop: Squid saw each request at most
    # twice (without, then with credentials).
    assert squid_auth.access_text().count(plain) <= 2 * len(cases)


def test_dante_carries_socks4_and_socks5(instance, nginx):
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    open_server = Dante()
    locked = Dante(users={"bob": "pa55"})
    try:
        cases = [
            (open_server, "socks4", "", "", 200),
            (open_server, "socks5", "", "", 200),
            (locked, "socks5", "bob", "pa55", 200),
            (locked, "socks5", "bob", "nope", 503),   # refused by the server
            (locked, "socks5", "", "", 503),          # credentials asked for, none configured
        ]
        for n, (server, kind, user, password, status) in enumerate(cases):
            forward(instance, upstream(port=server.port, type=kind, user=user, password=password))
            instance.start(*instance.access_logs())
            got, head, body = fetch(instance, f"{url}?{n}")  # never a stored copy
            assert got == status, (kind, user, password, head)
            if status == 200:
                assert body.startswith("<html>")
            instance.stop()
            if status != 200:
                assert f"socks5 protocol failed: server: 127.0.0.1:{server.port}" in instance.log_text()
    finally:
        open_server.stop()
        locked.stop()


def test_an_unreachable_or_silent_parent_fails_within_its_timeout(instance):
    silent = RawOrigin(lambda request: None, linger=30)
    closed = free_port()
    set_general(instance, "timeout", "2")
    for port, status in ((closed, 503), (silent.port, 503)):
        forward(instance, upstream(port=port))
        instance.start(*instance.access_logs())
        got, head, _ = fetch(instance, "http://127.0.0.1:9/x")
        assert got == status, head
        instance.stop()
    assert f"upstream proxy 127.0.0.1:{closed} could not be reached" in instance.log_text()
    silent.stop()


def cacheable(request):
    path = request.split(b" ")[1].decode()
    body = f"object {path}\n".encode()
    return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n\r\n" + body)


def test_carp_sends_each_url_to_one_member_and_stores_only_its_own(instance):
    origin = RawOrigin(cacheable)
    one, two = Squid(), Squid()
    try:
        set_field(instance, "general", "hostname", "korvane.test")
        forward(instance, upstream(port=one.port, comment="one"), upstream(host="localhost", port=two.port),
                carp=True)
        instance.start(*instance.access_logs())
        urls = [f"http://127.0.0.1:{origin.port}/carp/{i}" for i in range(12)]
        for url in urls * 2:
            assert fetch(instance, url)[0] == 200
        instance.stop()
        by_url = {}
        for record in instance.access_records():
            fields = record.split()
            if len(fields) > 8 and fields[6].startswith("http://"):
                by_url.setdefault(fields[6], []).append((fields[3].split("/")[0], fields[8]))
        routes = set()
        for url in urls:
            (first_code, first_peer), (second_code, second_peer) = by_url[url]
            if first_peer.startswith("DIRECT"):
                routes.add("us")
                assert second_code == "TCP_HIT", by_url[url]  # our own member's object is stored
            else:
                routes.add(first_peer)
                assert second_peer == first_peer, by_url[url]  # the same member every time
                assert second_code != "TCP_HIT", by_url[url]  # another member's object is not
        assert len(routes) >= 2, routes
    finally:
        origin.stop()
        one.stop()
        two.stop()


def test_icp_scores_choose_the_peer_holding_the_object(instance, nginx):
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    holder = Squid(icp=True, memory_cache=True)
    empty = Squid(icp=True, memory_cache=True)
    set_field(instance, "general", "hostname", "korvane.test")  # "localhost" names a peer here
    try:
        for mode, code in (("parent", "PARENT_HIT"), ("sibling", "SIBLING_HIT")):
            # The holder has fetched the page; the other has not.
            page = f"{url}?{mode}"
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://127.0.0.1:{holder.port}", page],
                           check=True)
            forward(instance,
                    upstream(port=empty.port, icp_mode=mode, icp_port=empty.icp_port, comment="empty"),
                    upstream(host="localhost", port=holder.port, icp_mode=mode, icp_port=holder.icp_port))
            instance.start(*instance.access_logs())
            assert fetch(instance, page)[0] == 200
            instance.stop()
            assert f"{code}/localhost" in instance.access_records()[-1], instance.access_records()
        # A sibling answering MISS is never used: direct.
        forward(instance, upstream(port=empty.port, icp_mode="sibling", icp_port=empty.icp_port))
        instance.start(*instance.access_logs())
        assert fetch(instance, url + "?other")[0] == 200
        instance.stop()
        assert "DIRECT/127.0.0.1" in instance.access_records()[-1]
    finally:
        holder.stop()
        empty.stop()


def test_squid_asks_our_icp_service_and_fetches_our_hit(instance):
    origin = RawOrigin(cacheable)
    icp_port = free_port()
    set_field(instance, "cache", "icpport", str(icp_port))
    # Squid on this address is one of our peers (named for ICP only: no request goes to it).
    forward(instance, upstream(icp_mode="sibling", icp_port=3130, profiles="nobody"))
    instance.start(*instance.access_logs())
    url = f"http://127.0.0.1:{origin.port}/shared"
    assert fetch(instance, url)[0] == 200  # now in our cache
    squid = Squid(sibling=("127.0.0.1", instance.port, icp_port))
    try:
        result = subprocess.run(["curl", "-s", "-x", f"http://127.0.0.1:{squid.port}", url], capture_output=True,
                                text=True, timeout=30)
        assert result.stdout == "object /shared\n"
        wait_for(lambda: "SIBLING_HIT" in squid.access_text(), what="Squid's sibling hit")
        assert f"hit: {url}" in instance.log_text()
        assert len(origin.received) == 1  # Squid got it from us, not from the origin
    finally:
        squid.stop()
        origin.stop()


def test_our_icp_service_answers_peers_only_and_survives_bad_datagrams(instance):
    import socket
    import struct
    icp_port = free_port()
    set_field(instance, "cache", "icpport", str(icp_port))

    def query(version=2, opcode=1, url=b"http://example.test/\0", length=None):
        body = b"\x7f\0\0\x01" + url
        return struct.pack("!BBHIIII", opcode, version, length or 20 + len(body), 4242, 0, 0, 0) + body

    def ask(packet):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.5)
            s.sendto(packet, ("127.0.0.1", icp_port))
            try:
                return s.recv(65535)
            except socket.timeout:
                return None

    for peer_host, answered in (("127.0.0.1", True), ("127.0.0.2", False)):
        forward(instance, upstream(host=peer_host, icp_mode="parent", icp_port=3130, profiles="nobody"))
        instance.start(*instance.access_logs())
        cases = [
            (query(), 3),                               # a MISS
            (query(url=b"http://example.test/"), 0),    # no NUL in the datagram: INVALID
            (query(url=b"not a url\0"), 0),
            (query(opcode=2), None),                    # not a query: never answered
            (query(length=60000), None),                # the length claims more than arrived
            (b"\x01\x02\x00", None),                    # truncated
            (query(url=b"http://example.test/" + b"a" * 65000 + b"\0"), 3),  # the largest datagrams too
        ]
        for packet, opcode in cases:
            reply = ask(packet)
            if not answered or opcode is None:
                assert reply is None, (peer_host, packet[:30], reply)
            else:
                assert reply is not None and reply[0] == opcode, (packet[:30], reply)
                assert struct.unpack("!I", reply[4:8])[0] == 4242
        assert instance.proc.poll() is None
        instance.stop()
    assert "not a peer: dropped" in instance.log_text()


def test_an_icp_reply_counts_only_from_where_the_query_went(instance, nginx):
    """A fake sibling answers HIT, once from the port it was asked on and once from another one (a
    spoofed reply): only the first makes it the chosen peer (nginx serves proxy requests too)."""
    import socket
    import struct
    import threading
    asked = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    asked.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    answer_from = [asked]

    def serve():
        while True:
            try:
                data, sender = asked.recvfrom(65535)
            except OSError:
                return
            url = data[24:]
            reply = struct.pack("!BBHIIII", 2, 2, 20 + len(url), struct.unpack("!I", data[4:8])[0], 0, 0, 0) + url
            answer_from[0].sendto(reply, sender)

    threading.Thread(target=serve, daemon=True).start()
    forward(instance, upstream(port=nginx.http_port, icp_mode="sibling", icp_port=asked.getsockname()[1]))
    set_field(instance, "cache", "icptimeout", "300")
    instance.start(*instance.access_logs())
    try:
        for n, (source, code) in enumerate(((other, "DIRECT/127.0.0.1"), (asked, "SIBLING_HIT/127.0.0.1"))):
            answer_from[0] = source
            assert fetch(instance, f"http://127.0.0.1:{nginx.http_port}/index.html?{n}")[0] == 200
            # The record is written after the answer has gone out.
            mine = lambda: [r for r in instance.access_records() if f"/index.html?{n} " in r]
            wait_for(lambda: mine(), what="the request's record")
            assert code in mine()[0], mine()
            instance.stop()  # a silent peer rests for 30 s: the next case starts afresh
            instance.start(*instance.access_logs())
    finally:
        asked.close()
        other.close()
