"""Refusals as clients meet them: a block page or a refusal goes out with the status its access record
shows (curl -f, package managers and scripts must see a failure, never take the page for the file), and
the record keeps the bytes of the page that went out. An https origin whose certificate is refused gets
a page naming why."""
import subprocess

import pytest

from conftest import (add_entry, curl, edit_config, free_port, guard_private_paths, raw_exchange, set_field,
                      trust_ca, wait_for, wait_listening)
from test_access import rule, set_access
from test_filters_content import PAGE, keyword
from test_urlblacklist import configure as blacklisting, write_lists


def fetch(instance, url, *args):
    """curl's exit code, status and body bytes for url through the instance."""
    out = curl(instance, "-o", "-", "-w", "\n%{http_code}", *args, url)
    body, _, code = out.stdout.rpartition(b"\n")
    return out.returncode, int(code), body


def record(instance, count):
    """The access record number `count` (1 for the first) once it is there, as (code/status, size, url)."""
    wait_for(lambda: len(instance.access_records()) >= count, what=f"record {count}")
    fields = instance.access_records()[count - 1].split()
    return fields[3], int(fields[4]), fields[6]


def test_every_block_fails_with_the_status_and_size_of_its_record(instance, nginx, tmp_path):
    (nginx.root / "games.html").write_text(PAGE)
    guard_private_paths(instance)  # URL filter: /private...
    set_field(instance, "keywords-filtering", "enabled", "true")
    add_entry(instance, "keywords-filtering", keyword(r"\bonline\s+casino\b", 5))
    add_entry(instance, "keywords-filtering", keyword("poker", 7))
    write_lists(tmp_path / "lists")
    blacklisting(instance, tmp_path / "lists")  # URL blacklist: blocked.test
    set_access(instance, True, rule("allow", addresses="127.0.0.1"))  # nobody else
    instance.start(*instance.access_logs())
    port = nginx.http_port
    cases = [  # what refuses, URL, extra curl options, the page's words
        ("URL filter", f"http://localhost:{port}/private/x", (), b"is blocked"),
        ("keyword filter", f"http://127.0.0.1:{port}/games.html", (), b"score: 12 exceeded threshold: 10"),
        ("keyword filter, compressed", f"http://127.0.0.1:{port}/games.html", ("--compressed",), b"score: 12"),
        ("URL blacklist", f"http://blocked.test:{port}/", (), b"blacklisted games category"),
        ("access rules", f"http://127.0.0.1:{port}/index.html", ("--interface", "127.0.0.2"), b"Access denied"),
    ]
    count = 0
    for what, url, args, words in cases:
        code, status, _ = fetch(instance, url, "-f", *args)
        assert (code, status) == (22, 403), (what, code, status)
        count += 1
        assert record(instance, count)[0] == "TCP_DENIED/403", (what, instance.access_records())
        # Without -f curl keeps the page: the record counts its bytes, not 0.
        code, status, page = fetch(instance, url, *args)
        assert code == 0 and status == 403 and words in page, (what, page[:300])
        count += 1
        assert record(instance, count)[:2] == ("TCP_DENIED/403", len(page)), (what, len(page), instance.access_records())


def test_a_page_with_a_status_of_its_own_keeps_it(instance, nginx):
    # The shipped example page, enabled and named by the URL filter's deny entry, with the status an
    # administrator chose for it.
    (instance.dir / "policy.html").write_text("Not here: @HTTP_FILE@\n")
    guard_private_paths(instance, template="policy")
    set_field(instance, "templates", "directory", instance.dir)
    edit_config(instance, r"<enabled>false</enabled>(\s*<comment>Example: a page of your own.*?<status>)403",
                r"<enabled>true</enabled>\g<1>451", regex=True)
    instance.start(*instance.access_logs())
    code, status, _ = fetch(instance, f"http://127.0.0.1:{nginx.http_port}/private/x", "-f")
    assert (code, status) == (22, 451)
    code, status, page = fetch(instance, f"http://127.0.0.1:{nginx.http_port}/private/x")
    assert (status, page) == (451, b"Not here: /private/x\n")
    assert record(instance, 1)[0] == "TCP_DENIED/451"
    assert record(instance, 2) == ("TCP_DENIED/451", len(page), f"http://127.0.0.1:{nginx.http_port}/private/x")


def certificates(nginx, directory):
    """Certificates for localhost that the proxy must refuse, each with the words of OpenSSL's
    verify result: expired (signed by the trusted test CA), self-signed, and from an unknown CA."""
    script = (
        "printf 'subjectAltName=DNS:localhost\\n' > ext && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout leaf.key -out leaf.csr && "
        f"openssl x509 -req -in leaf.csr -CA {nginx.dir}/ca.pem -CAkey {nginx.dir}/ca.key -CAcreateserial "
        "-days -1 -extfile ext -out expired.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
        "-keyout self.key -out self.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OtherCA -keyout other.key -out other.pem && "
        "openssl x509 -req -in leaf.csr -CA other.pem -CAkey other.key -CAcreateserial -days 2 -extfile ext "
        "-out stranger.pem")
    subprocess.run(script, shell=True, cwd=directory, check=True, capture_output=True)
    return [("expired.pem", "leaf.key", "certificate has expired"),
            ("self.pem", "self.key", "self-signed certificate"),
            ("stranger.pem", "leaf.key", "unable to get local issuer certificate")]


@pytest.fixture
def tls_servers(nginx, tmp_path):
    """An openssl s_server per refused certificate: (port, verify words)."""
    servers, procs = [], []
    for cert, key, words in certificates(nginx, tmp_path):
        port = free_port()
        procs.append(subprocess.Popen(["openssl", "s_server", "-quiet", "-www", "-accept", f"127.0.0.1:{port}",
                                       "-cert", str(tmp_path / cert), "-key", str(tmp_path / key)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait_listening(port)
        servers.append((port, words))
    yield servers
    for proc in procs:
        proc.terminate()
        proc.wait(timeout=10)


def test_a_refused_origin_certificate_gets_a_page_naming_why(instance, nginx, tls_servers):
    trust_ca(instance, nginx.ca)
    instance.start(*instance.access_logs())
    # nginx on 127.0.0.2 shows a certificate for localhost and 127.0.0.1 only.
    targets = [(f"https://localhost:{port}/", "localhost", words) for port, words in tls_servers]
    targets.append((f"https://127.0.0.2:{nginx.https_port}/", "127.0.0.2", "IP address mismatch"))
    for count, (url, host, words) in enumerate(targets, 1):
        # The URL command "https" has the proxy fetch over TLS for a client that asks by http://.
        commanded = url.replace("https://", "http://xx--https.")
        assert fetch(instance, commanded, "-f")[:2] == (22, 502), url
        got = raw_exchange(instance.port, f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        head, _, page = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 502") and b"X-Template: badcertificate" in head, head
        assert f"The certificate of {host} was refused: {words}".encode() in page, page[-800:]
        assert b"may be down or overloaded" not in page
        assert record(instance, 2 * count) == ("TCP_CONNECTION_FAILED/502", len(page), url)
        assert f'"tls {words}"' in instance.extended_text()
        assert f"certificate of {host} refused: {words}" in instance.log_text()
    # The trusted certificate still passes.
    assert fetch(instance, f"http://xx--https.localhost:{nginx.https_port}/index.html", "-f")[:2] == (0, 200)


def test_a_server_that_cannot_be_reached_is_a_503(instance):
    """A name that does not resolve and a port that refuses are the same failure to the client: the
    server is unavailable (503), each with its own page."""
    instance.start(*instance.access_logs())
    closed = free_port()
    for url, words in ((f"http://no-such-host.invalid:{closed}/", b"DNS Lookup for no-such-host.invalid"),
                       (f"http://127.0.0.1:{closed}/", b"")):
        code, status, page = fetch(instance, url)
        assert (code, status) == (0, 503) and words in page, (url, status, page[:300])
    assert [record(instance, n)[0] for n in (1, 2)] == ["TCP_CONNECTION_FAILED/503"] * 2
