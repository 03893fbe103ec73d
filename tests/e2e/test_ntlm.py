"""NTLM end to end: logins relayed to an authentication service (our own, authpeers.NtlmService,
checking the client's NTLMv2 answer against its passwords) with curl and a raw client, hostile
service answers, and NTLM towards a Squid parent that demands it."""
import base64
import itertools
import subprocess

import pytest

from authpeers import Client, NtlmService, challenges, logins_required, ntlm_type1, ntlm_type3
from conftest import guard_private_paths, set_general, wait_for
from origins import RawOrigin
from peers import Squid
from test_upstream import forward, upstream

USERS = {"bob": "bob-secret"}
ADDRESSES = itertools.count(30)


@pytest.fixture
def service(request):
    """The service on an address of its own per test (127.0.8.x, port 8080)."""
    address = f"127.0.8.{next(ADDRESSES)}"
    mode = getattr(request, "param", "normal")
    server = NtlmService(address, USERS, mode=mode)
    yield server
    server.stop()


def curl_ntlm(instance, url, user):
    return subprocess.run(["curl", "-sS", "-m", "30", "--proxy-ntlm", "-U", user, "-x",
                           f"http://127.0.0.1:{instance.port}", "-o", "-", "-w", "\n%{http_code}", url],
                          capture_output=True, timeout=40)


def test_curl_logs_in_through_the_service(instance, service, nginx):
    logins_required(instance, service=service.address)
    set_general(instance, "cportrange", f"443,{nginx.https_port}")
    instance.start(*instance.access_logs(), "-d", str(2**28 - 1))
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    client = Client(instance.port)
    status, head, _ = client.request(url)
    assert status == 407
    # With a service set, every scheme it can check is offered, Negotiate first.
    assert [offer.split()[0] for offer in challenges(head)] == ["Negotiate", "NTLM", "Basic"]
    client.close()

    done = curl_ntlm(instance, url, "bob:bob-secret")
    assert done.stdout.endswith(b"\n200"), done.stderr
    wait_for(lambda: any("bob@127.0.0.1" in record for record in instance.access_records()),
             what="the record naming bob")
    # Two round trips with the service on one connection: the negotiation, then the proof.
    assert len(service.requests) == 2, service.requests
    assert all("Proxy-Authorization: NTLM " in r and "X-Forwarded-For: 127.0.0.1" in r for r in service.requests)
    # Neither the client's messages nor the service's challenge reach the log.
    tokens = [r.split("Proxy-Authorization: ")[1].split("\r\n")[0] for r in service.requests]
    assert not any(token in instance.log_text() for token in tokens)

    # A tunnel's handshake too: the challenge keeps the connection the CONNECT came on.
    done = subprocess.run(["curl", "-sS", "-m", "30", "--proxy-ntlm", "-U", "bob:bob-secret", "-x",
                           f"http://127.0.0.1:{instance.port}", "--cacert", str(nginx.ca), "-o", "/dev/null",
                           "-w", "%{http_code}", f"https://127.0.0.1:{nginx.https_port}/index.html"],
                          capture_output=True, timeout=40)
    assert done.stdout == b"200", done.stderr
    wait_for(lambda: any(r.split()[5:7] == ["CONNECT", f"127.0.0.1:{nginx.https_port}"] and "bob@127.0.0.1" in r
                         for r in instance.access_records()), what="the tunnel's record under bob")

    logged_in = sum("bob@127.0.0.1" in record for record in instance.access_records())
    done = curl_ntlm(instance, url, "bob:wrong")
    assert done.stdout.endswith(b"\n407"), done.stderr
    assert sum("bob@127.0.0.1" in record for record in instance.access_records()) == logged_in


def test_the_handshake_request_is_judged_afresh(instance, service, nginx):
    """The request that carries the answer is a request of its own: its URL is filtered as its own,
    under the user the handshake named, and the next request needs no login."""
    logins_required(instance, service=service.address)
    guard_private_paths(instance)
    instance.start(*instance.access_logs())
    base = f"http://127.0.0.1:{nginx.http_port}"
    client = Client(instance.port)
    status, head, _ = client.request(f"{base}/index.html",
                                     "Proxy-Authorization: NTLM " + base64.b64encode(ntlm_type1()).decode())
    assert status == 407
    type2 = base64.b64decode(challenges(head)[0].split()[1])
    type3 = base64.b64encode(ntlm_type3(type2, "bob", "bob-secret")).decode()
    status, head, _ = client.request(f"{base}/private/index.html", "Proxy-Authorization: NTLM " + type3)
    assert "X-Template: blocked" in head, head
    wait_for(lambda: any(f"GET {base}/private/index.html bob@127.0.0.1" in r for r in instance.access_records()),
             what="the blocked request's record under bob")
    client.close()

    # A logged-in connection is not asked again, for bob; anybody else's Basic name on it is
    # checked as usual (and fails here: the test has no such account).
    client = Client(instance.port)
    status, head, _ = client.request(f"{base}/index.html",
                                     "Proxy-Authorization: NTLM " + base64.b64encode(ntlm_type1()).decode())
    type2 = base64.b64decode(challenges(head)[0].split()[1])
    type3 = base64.b64encode(ntlm_type3(type2, "bob", "bob-secret")).decode()
    assert client.request(f"{base}/index.html", "Proxy-Authorization: NTLM " + type3)[0] == 200
    assert client.request(f"{base}/index.html")[0] == 200
    mallory = "Basic " + base64.b64encode(b"mallory:guess").decode()
    assert client.request(f"{base}/index.html", "Proxy-Authorization: " + mallory)[0] == 407
    assert not any("mallory@" in record for record in instance.access_records())
    client.close()


def test_failed_logins_odd_names_and_schemes_in_lower_case(instance, nginx):
    address = f"127.0.8.{next(ADDRESSES)}"
    service = NtlmService(address, {"bob": "bob-secret", "bob smith": "smith-pw"})
    try:
        logins_required(instance, service=address)
        instance.start(*instance.access_logs())
        url = f"http://127.0.0.1:{nginx.http_port}/index.html"
        # A failed login is answered with a fresh challenge, and its record says so.
        done = curl_ntlm(instance, url, "bob:wrong")
        assert done.stdout.endswith(b"\n407"), done.stderr
        # The relayed challenge's and the failure's (curl gave up after both).
        records = wait_for(lambda: len(instance.access_records()) >= 2 and instance.access_records(),
                           what="the records of the handshake")
        assert {r.split(" ")[3] for r in records} == {"TCP_DENIED/407"}, records

        # A name with a blank (this service allows it) stays one column of both logs.
        done = curl_ntlm(instance, url, "bob smith:smith-pw")
        assert done.stdout.endswith(b"\n200"), done.stderr
        record = wait_for(lambda: next((r for r in instance.access_records() if "smith" in r), None),
                          what="the record naming bob smith")
        fields = record.split(" ")
        assert len(fields) == 10 and fields[7] == "bob\\x20smith@127.0.0.1", record
        assert '"bob\\x20smith@127.0.0.1"' in instance.extended_text()

        # Scheme names in any letter case are relayed all the same.
        client = Client(instance.port)
        status, head, _ = client.request(url, "Proxy-Authorization: ntlm " + base64.b64encode(ntlm_type1()).decode())
        assert status == 407 and "Proxy-support: Session-Based-Authentication" in head, head
        type2 = base64.b64decode(challenges(head)[0].split()[1])
        type3 = base64.b64encode(ntlm_type3(type2, "bob", "bob-secret")).decode()
        assert client.request(url, "Proxy-Authorization: NtLm " + type3)[0] == 200
        client.close()
    finally:
        service.stop()


@pytest.mark.parametrize("service, log_line", [
    ("no_user", "no acceptable user name"),
    ("long_user", "no acceptable user name"),
    ("close_407", "challenge on a connection that ends"),
    ("silent", "socket read failed"),
], indirect=["service"])
def test_hostile_service_answers_end_in_a_fresh_challenge(instance, service, nginx, log_line):
    logins_required(instance, service=service.address)
    set_general(instance, "timeout", 2)  # the service's silence is waited out this long
    instance.start(*instance.access_logs())
    done = curl_ntlm(instance, f"http://127.0.0.1:{nginx.http_port}/index.html", "bob:bob-secret")
    assert done.stdout.endswith(b"\n407"), (service.mode, done.stderr)
    instance.wait_log(log_line)
    assert not any("bob@" in record for record in instance.access_records())
    assert "u" * 600 not in instance.access_text()


def test_ntlm_towards_a_squid_parent(instance, nginx):
    """The entry's user negotiates with a parent that demands NTLM, for requests it carries and for
    CONNECT tunnels through it; without a user the parent's 407 reaches the client."""
    squid = Squid(ntlm=True)
    set_general(instance, "cportrange", f"443,{nginx.https_port}")
    try:
        plain = f"http://127.0.0.1:{nginx.http_port}/index.html"
        secure = f"https://127.0.0.1:{nginx.https_port}/index.html"
        cases = [("carol", "http", plain, 200), ("carol", "tunnel", secure, 200), ("", "http", plain, 407)]
        for n, (user, kind, url, status) in enumerate(cases):
            forward(instance, upstream(port=squid.port, user=user, password="carol-pw", domain="LAB", type=kind))
            instance.start(*instance.access_logs())
            done = subprocess.run(["curl", "-sS", "-m", "20", "-x", f"http://127.0.0.1:{instance.port}",
                                   "--cacert", str(nginx.ca), "-o", "/dev/null", "-w", "%{http_code}",
                                   f"{url}?case={n}"], capture_output=True, timeout=30)
            assert done.stdout == str(status).encode(), (user, kind, done.stderr)
            instance.stop()
        # Squid's log names the user our negotiation sent, for the request and for the tunnel.
        # (Squid's fake helper reads the UTF-16 names up to their first NUL: "carol" shows as "c".)
        def user_of(method, target):
            return [line.split()[7] for line in squid.access_text().splitlines()
                    if f" {method} {target}" in line and ("/200 " in line)]
        wait_for(lambda: [u for u in user_of("GET", plain) if u.split("\\")[-1].startswith("c")],
                 what="Squid's record of the request under the user it negotiated")
        wait_for(lambda: [u for u in user_of("CONNECT", f"127.0.0.1:{nginx.https_port}")
                          if u.split("\\")[-1].startswith("c")],
                 what="Squid's record of the tunnel under the user it negotiated")
    finally:
        squid.stop()


def test_a_chunked_body_during_the_handshake_keeps_the_connection(instance, service, nginx):
    """The body of a request that is answered with the relayed challenge is read and dropped, chunked
    coding too, so that the handshake goes on on the same connection; a body past the upload buffer
    ends the connection instead of being read for ever."""
    logins_required(instance, service=service.address)
    set_general(instance, "maxubuffer", "16K")
    instance.start(*instance.access_logs())
    url = f"http://127.0.0.1:{nginx.http_port}/echo/posted"
    # curl sends the negotiation with an empty chunked body, the proof with the whole body.
    done = subprocess.run(["curl", "-sS", "-m", "30", "--proxy-ntlm", "-U", "bob:bob-secret", "-x",
                           f"http://127.0.0.1:{instance.port}", "-H", "Transfer-Encoding: chunked",
                           "--data-binary", "@-", "-o", "-", "-w", "\n%{http_code} %{num_connects}", url],
                          input=b"x" * 5000, capture_output=True, timeout=40)
    assert done.stdout.endswith(b"\n200 1"), done.stderr
    assert len(service.requests) == 2, service.requests
    wait_for(lambda: any(f"POST {url} bob@127.0.0.1" in r for r in instance.access_records()),
             what="the POST's record under bob")

    def negotiate(body_chunks):
        """A raw client's negotiation carrying a chunked body: (status, the challenge, client)."""
        client = Client(instance.port)
        type1 = base64.b64encode(ntlm_type1()).decode()
        client.sock.sendall((f"POST {url} HTTP/1.1\r\nHost: o\r\nProxy-Authorization: NTLM {type1}\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n").encode()
                            + b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in body_chunks) + b"0\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.sock.recv(65536)
            if not chunk:
                break
            head += chunk
        text = head.decode(errors="replace")
        return int(text.split(" ", 2)[1]), challenges(text), client

    # A body in several chunks: dropped, and the same connection carries the proof.
    status, offered, client = negotiate([b"a" * 3000, b"b" * 7000])
    assert status == 407 and offered[0].startswith("NTLM "), offered
    type3 = base64.b64encode(ntlm_type3(base64.b64decode(offered[0].split()[1]), "bob", "bob-secret")).decode()
    assert client.request(url, "Proxy-Authorization: NTLM " + type3)[0] == 200
    client.close()
    # Past the upload buffer: the challenge still comes, then the connection ends.
    status, offered, client = negotiate([b"c" * 10000, b"d" * 10000])
    assert status == 407
    assert client.closed()
    client.close()


def test_the_negotiation_with_a_parent_carries_no_body(instance, nginx):
    """Towards a parent that demands NTLM, the negotiation is a bodiless GET: a POST's body goes with
    the first request (which learns that the parent wants NTLM) and with the answer to the
    challenge, never with the negotiation; also when the client asked to wait for "100 Continue"."""
    squid = Squid(ntlm=True)
    try:
        forward(instance, upstream(port=squid.port, user="carol", password="carol-pw", domain="LAB", type="http"))
        instance.start(*instance.access_logs())
        body = b"p" * 3000
        for n, expect in enumerate(["", "Expect: 100-continue"]):
            url = f"http://127.0.0.1:{nginx.http_port}/echo/posted-{n}"
            done = subprocess.run(["curl", "-sS", "-m", "20", "-x", f"http://127.0.0.1:{instance.port}",
                                   "-H", expect or "Expect:", "--data-binary", "@-", "-o", "-", "-w",
                                   "\n%{http_code}", url], input=body, capture_output=True, timeout=30)
            assert done.stdout.endswith(b"\n200"), (expect, done.stderr)
            legs = wait_for(lambda: len(squid.requests(url)) >= 3 and squid.requests(url),
                            what="Squid's records of the three legs")
            length = str(len(body))
            assert legs == [("POST", length, "-", 407), ("GET", "-", "-", 407), ("POST", length, "-", 200)], legs
    finally:
        squid.stop()


def test_a_parent_that_does_not_challenge_the_negotiation(instance):
    """Fault injection (no real proxy answers an NTLM negotiation with a page): a parent that answers
    the bodiless GET with a 200 of its own. That answer is not the client's: the POST goes again
    without our credentials and the client gets the parent's answer to it."""
    def respond(request):
        head = request.split(b"\r\n\r\n")[0].lower()
        if b"proxy-authorization: ntlm" in head:
            return b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nanswer to GET"
        return (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                b"Content-Length: 0\r\nConnection: close\r\n\r\n")
    parent = RawOrigin(respond)
    try:
        forward(instance, upstream(port=parent.port, user="carol", password="carol-pw", domain="LAB", type="http"))
        instance.start(*instance.access_logs())
        done = subprocess.run(["curl", "-sS", "-m", "20", "-x", f"http://127.0.0.1:{instance.port}", "-H", "Expect:",
                               "--data-binary", "posted", "-o", "-", "-w", "\n%{http_code}",
                               "http://origin.invalid/form"], capture_output=True, timeout=30)
        assert done.stdout.endswith(b"\n407") and b"answer to GET" not in done.stdout, done.stdout
        legs = [r.split(b" ")[0] + (b" NTLM" if b"proxy-authorization: ntlm" in r.lower() else b"") + b" " +
                r.split(b"\r\n\r\n", 1)[1] for r in parent.received]
        assert legs == [b"POST posted", b"GET NTLM ", b"POST posted"], legs
        instance.wait_log("the parent answered the NTLM negotiation with 200, not a challenge")
    finally:
        parent.stop()
