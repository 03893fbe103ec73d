"""Access rules, Basic logins (literal and through PAM) and the web interface with its statistics,
end to end: curl and raw clients through the proxy to a real nginx."""
import base64
import hashlib
import re
import subprocess
import time

import pytest

import pamservice
from conftest import curl, entry, raw_exchange, set_general, set_section, wait_for

RULE_FIELDS = ["enabled", "comment", "verbose", "ldapprofiles", "interfaces", "addresses", "external_auth",
               "username", "password", "permissions", "bypass", "interface_username", "interface_password",
               "profiles"]
EVERYTHING = "interface,proxy,transparent,hostheader,connect,commands"


def rule(kind, **given):
    values = {"enabled": "true", "verbose": "false", "external_auth": "false", "permissions": EVERYTHING}
    values.update(given)
    return entry(kind, RULE_FIELDS, values)


def set_access(instance, allow_first, *rules, trusted=""):
    set_section(instance, "access",
                f"<allow_first>{'true' if allow_first else 'false'}</allow_first><ntlm>false</ntlm>"
                f"<trusted_forwarders>{trusted}</trusted_forwarders>{''.join(rules)}")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def get(instance, url, *headers, request_line=None):
    """One request on its own connection; returns (status, header text, body)."""
    lines = [request_line or f"GET {url} HTTP/1.1", "Host: o", "Connection: close", *headers]
    answer = raw_exchange(instance.port, ("\r\n".join(lines) + "\r\n\r\n").encode())
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode(errors="replace"), body


@pytest.fixture
def started(instance):
    def start(*extra):
        instance.start(*instance.access_logs(), *extra)
        return instance
    return start


def test_rules_refuse_admit_and_grant(instance, started, nginx):
    port = instance.port
    set_access(instance, False,
               rule("deny", comment="everybody on loopback", addresses="127.0.0.0-127.255.255.255"),
               rule("allow", comment="this listener, no tunnels", interfaces=f"*:{port}",
                    permissions="proxy", profiles="lab,lab,staff"),
               rule("allow", comment="other listeners", interfaces="*:1"))
    started()
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    status, _, body = get(instance, url)
    assert status == 200, "denied on loopback, allowed again on this listener"
    status, _, body = get(instance, None, request_line=f"CONNECT 127.0.0.1:{nginx.https_port} HTTP/1.1")
    assert status == 403 and b"Access denied" in body, "the rule grants no CONNECT"
    status, _, body = get(instance, None, request_line="GET /index.html HTTP/1.1")
    assert status == 403 and b"Access denied" in body, "nor transparent requests"
    wait_for(lambda: len(instance.access_records()) >= 3, what="three records")
    ext = instance.extended_text()
    assert '"lab,staff"' in ext, "the rule's profiles, each once"
    assert "Blocked Security Breach: 127.0.0.1 attempted a CONNECT request" in instance.log_text()
    assert "Transparent access not allowed" in instance.log_text()

    # A client no rule admits gets the block page, one record and both log lines.
    instance.stop()
    set_access(instance, True, rule("allow", addresses="10.9.9.9"))
    instance.access_log.unlink()
    started()
    status, _, body = get(instance, url, "X-Forwarded-For: 10.9.9.9")
    assert status == 403 and b"Access denied" in body, "X-Forwarded-For of an untrusted client counts for nothing"
    wait_for(lambda: instance.access_records(), what="the record")
    time.sleep(0.3)
    records = instance.access_records()
    assert len(records) == 1 and " TCP_DENIED/403 " in records[0], records
    log = instance.log_text()
    assert f"[IP:127.0.0.1] access policy has refused connection on port {port}" in log
    assert "[IP:127.0.0.1] Access Denied by Access Restrictions" in log


def test_literal_login_challenges_and_identifies(instance, started, nginx):
    set_access(instance, True, rule("allow", username="bob", password="s3cret", addresses="127.0.0.1"))
    started("-d", str(2**28 - 1))  # with debug lines
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    status, head, body = get(instance, url)
    assert status == 407 and 'Proxy-Authenticate: Basic realm="localhost"' in head and body == b""
    assert "Connection: close" in head
    status, head, _ = get(instance, None, request_line="GET /index.html HTTP/1.1")
    assert status == 401 and 'WWW-Authenticate: Basic realm="localhost"' in head, "origin form asks with 401"
    for bad in (basic("bob", "guess"), basic("alice", "s3cret"), "Basic", "Basic !!!!", basic("", ""), "Bearer x"):
        assert get(instance, url, f"Proxy-Authorization: {bad}")[0] == 407, bad
    # A body already on its way is taken off the connection before the challenge goes out.
    posted = raw_exchange(instance.port, f"POST {url} HTTP/1.1\r\nHost: o\r\nContent-Length: 200000\r\n\r\n"
                          .encode() + b"x" * 200000)
    assert posted.startswith(b"HTTP/1.1 407"), posted[:100]
    assert "must recieve the POSTDATA and discard it" in instance.log_text()
    # One larger than the upload buffer is not read: the challenge goes out and the connection ends.
    posted = raw_exchange(instance.port, f"POST {url} HTTP/1.1\r\nHost: o\r\nContent-Length: 50000000\r\n\r\n"
                          .encode())
    assert posted.startswith(b"HTTP/1.1 407"), posted[:100]
    status, _, body = get(instance, url, f"Proxy-Authorization: {basic('bob', 's3cret')}")
    assert status == 200 and body
    assert "[IP:127.0.0.1] authentication succeeded for bob" in instance.log_text()
    wait_for(lambda: any(" bob@127.0.0.1 " in r for r in instance.access_records()), what="bob's record")
    challenged = [r for r in instance.access_records() if " TCP_DENIED/407 " in r]
    assert challenged and all(" - DIRECT/korvane" in r for r in challenged), challenged


@pytest.mark.parametrize("allow_first", [False, True])
def test_unverified_names_stay_anonymous(instance, started, nginx, allow_first):
    # Admitted by the default rule, or by a rule for clients without a name after the name failed.
    set_access(instance, allow_first, *([rule("allow", addresses="127.0.0.1")] if allow_first else []))
    started()
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    assert get(instance, url, f"Proxy-Authorization: {basic('mallory', 'x')}")[0] == 200
    wait_for(lambda: instance.access_records(), what="the record")
    assert " anonymous@127.0.0.1 " in instance.access_records()[0]
    assert "mallory" not in instance.access_text()


@pytest.fixture
def pam(tmp_path):
    name = f"korvane-e2e-{tmp_path.name[-12:]}"
    pamservice.install(name, {"alice": "wonder land"}, tmp_path / "pam")
    yield name
    pamservice.remove(name)


def test_pam_login_with_the_password_cache(instance, started, nginx, pam):
    set_access(instance, True, rule("allow", external_auth="true", username="^ali", addresses="127.0.0.1"))
    instance.start("-x", pam, *instance.access_logs(extended=False))
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    right, wrong = basic("alice", "wonder land"), basic("alice", "wrong")
    assert get(instance, url)[0] == 407
    assert get(instance, url, f"Proxy-Authorization: {basic('bob', 'wonder land')}")[0] == 407, "the name pattern"
    assert get(instance, url, f"Proxy-Authorization: {wrong}")[0] == 407
    assert get(instance, url, f"Proxy-Authorization: {wrong}")[0] == 407
    for _ in range(3):
        assert get(instance, url, f"Proxy-Authorization: {right}")[0] == 200
    log = instance.log_text()
    assert log.count("PAM: authentication succeeded for alice") == 1, "later requests are answered by the cache"
    assert log.count("PAM_AUTH_ERR") == 1, "a wrong password is remembered too"
    assert "password cache: authentication failed for alice" in log
    # PAM would check "alice" while the rules matched the whole name.
    smuggled = "Basic " + base64.b64encode(b"alice\x00root:wonder land").decode()
    assert get(instance, url, f"Proxy-Authorization: {smuggled}")[0] == 407
    long_name = basic("ali" + "a" * 510, "x")
    assert get(instance, url, f"Proxy-Authorization: {long_name}")[0] == 407
    assert "more than 510 characters" in instance.log_text()

    # The "password" command forgets the oldest record of the user, without a login.
    status, _, body = get(instance, f"http://xx--password[alice].127.0.0.1:{nginx.http_port}/")
    assert status == 200 and b"1 records for alice" in body, body
    assert get(instance, url, f"Proxy-Authorization: {right}")[0] == 200
    assert get(instance, url, f"Proxy-Authorization: {wrong}")[0] == 407
    assert instance.log_text().count("PAM_AUTH_ERR") == 2, "the forgotten negative record is asked again"


def interface(instance, path="/stats", *headers, method="GET", body=b""):
    lines = [f"{method} http://korvane{path} HTTP/1.1", "Host: korvane", "Connection: close", *headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    answer = raw_exchange(instance.port, ("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    head, _, page = answer.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), page.decode(errors="replace")


def counter(page, group, name):
    """The text shown for a counter of a statistics group on the page, or None."""
    table = page.split(f'colspan="2">{group}</td>', 1)[1].split("</table>", 1)[0]
    m = re.search(rf"<td>{re.escape(name)}</td><td>([^<]+)", table)
    return m.group(1).strip() if m else None


def test_statistics_count_requests_hosts_users_and_bytes(instance, started, nginx):
    set_access(instance, True, rule("allow", comment="loopback", addresses="127.0.0.1"))
    started()
    head, page = interface(instance)
    assert head.startswith("HTTP/1.1 200") and "Content-Type: text/html" in head
    assert counter(page, "requests", "HTTP requests") == "0"
    for n in range(3):  # three URLs: a stored copy would answer a repeated one without the origin
        assert curl(instance, "-o", "/dev/null", f"http://127.0.0.1:{nginx.http_port}/big.bin?{n}").returncode == 0
    assert curl(instance, "-o", "/dev/null", f"http://localhost:{nginx.http_port}/index.html").returncode == 0
    head, page = interface(instance)
    assert counter(page, "requests", "HTTP requests") == "4"
    assert counter(page, "hosts", "127.0.0.1") == "3 (75%)" and counter(page, "hosts", "localhost") == "1 (25%)"
    assert counter(page, "users", "anonymous@127.0.0.1") is not None
    assert counter(page, "ip addresses", "127.0.0.1") is not None
    assert counter(page, "mimes", "application/octet-stream") == "3 (75%)"
    # Bytes are counted when a connection ends or goes to the server pool.
    def received_mb():
        text = counter(interface(instance)[1], "network", "bytes in")
        return text.endswith(" MB") and float(text.split()[0]) >= 15
    wait_for(received_mb, what="three 5 MiB downloads counted in bytes in")
    # The rule's own set counts the same requests; the interface's page for every client shows it.
    head, page = interface(instance, "/userstats")
    assert counter(page, "requests", "HTTP requests") == "4"
    assert "Top Menu" not in page


def test_interface_login_referer_and_permission(instance, started):
    set_access(instance, True,
               rule("allow", addresses="127.0.0.1", interface_username="admin", interface_password="pa ss&word"),
               rule("allow", addresses="127.0.0.2", permissions="proxy"))
    set_general(instance, "maxubuffer", "16")  # form bodies are streamed, and read by the page
    started()
    head, page = interface(instance)
    assert "Web interface login" in page and "Top Menu" not in page
    form = b"username=admin&password=pa+ss%26word"
    head, page = interface(instance, "/stats", method="POST", body=form)
    assert "Web interface login" in page, "a form posted without a Referer from the interface is ignored"
    assert "without referer" not in instance.log_text(), "a missing Referer is no security event"
    head, page = interface(instance, "/stats", "Referer: http://evil.example/", method="POST", body=form)
    assert "Web interface login" in page and "invalid referer (http://evil.example/)" in instance.log_text()
    # A streamed body that nobody read, the Referer missing: it must not become a request.
    smuggled = b"GET http://korvane/stats HTTP/1.1\r\nHost: korvane\r\n\r\n"
    answer = raw_exchange(instance.port, b"POST http://korvane/stats HTTP/1.1\r\nHost: korvane\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(smuggled) + smuggled)
    assert answer.count(b"HTTP/1.1 ") == 1, answer
    head, page = interface(instance, "/stats", "Referer: http://korvane/stats", method="POST", body=b"username=admin&password=x")
    assert "Web interface login" in page, "wrong password"
    head, page = interface(instance, "/stats", "Referer: http://korvane/stats", method="POST", body=form)
    cookie = re.search(r"Set-Cookie: login=([A-Za-z0-9_-]+); path=/; expires=\w{3}, \d\d-\w{3}-\d{4} [\d:]{8} GMT"
                       r"; HttpOnly; SameSite=Strict\r?\n", head + "\n")
    assert cookie and "Top Menu" in page and '<a href="stats" aria-current="page">Statistics</a>' in page, head
    head, page = interface(instance, "/stats", f"Cookie: theme=dark; login={cookie.group(1)}")
    assert "Top Menu" in page and f"Set-Cookie: login={cookie.group(1)}; path=/;" in head, "the login is renewed"
    head, page = interface(instance, "/stats", "Cookie: login=forged")
    assert "Web interface login" in page
    # A page path in the form's action is text, never markup.
    head, page = interface(instance, '/stats?"><script>x</script>')
    assert "<script>x</script>" not in page

    # Redirected clients reach the interface under /korvane on the proxy's own name, and only there
    # (under another site's host they are sent to the interface's name).
    answer = raw_exchange(instance.port, b"GET /korvane HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 302") and b"Location: korvane/\r\n" in answer
    answer = raw_exchange(instance.port, b"GET /korvane/stats HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200") and b"Web interface login" in answer
    # Logged in there, the cookie stays under /korvane/: the rest of the host never receives the token.
    answer = raw_exchange(instance.port, b"POST /korvane/stats HTTP/1.1\r\nHost: localhost\r\n"
                          b"Referer: http://korvane/stats\r\nConnection: close\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(form) + form)
    cookies = re.findall(rb"\r\nSet-Cookie: ([^\r]*)", answer)
    assert len(cookies) == 1 and cookies[0].startswith(b"login="), answer[:400]
    attributes = [a.strip().lower() for a in cookies[0].split(b";")[1:]]
    assert b"path=/korvane/" in attributes and b"path=/" not in attributes, cookies
    assert b"httponly" in attributes and b"samesite=strict" in attributes, cookies
    answer = raw_exchange(instance.port, b"GET /korvane-docs HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n")
    assert not answer.startswith(b"HTTP/1.1 302") and b"Web interface" not in answer, answer[:200]


@pytest.mark.parametrize("trusted, forwarded, logged", [
    ("", "203.0.113.5, 192.0.2.7", "127.0.0.1"),                   # anybody can write the header
    ("10.0.0.0-10.0.0.9", "203.0.113.5, 192.0.2.7", "127.0.0.1"),  # a forwarder, but not this client
    ("127.0.0.1", "203.0.113.5, 192.0.2.7", "192.0.2.7"),          # the trusted forwarder's last address
    ("127.0.0.1", "192.0.2.7 TCP_HIT/200", "127.0.0.1"),           # not an address: never a field
])
def test_forwarded_address_is_logged_only_from_a_trusted_forwarder(instance, started, nginx, trusted, forwarded,
                                                                   logged):
    set_access(instance, True, rule("allow"), trusted=trusted)
    started()
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    assert get(instance, url, f"X-Forwarded-For: {forwarded}")[0] == 200
    wait_for(lambda: instance.access_records(), what="the access record")
    assert instance.access_records()[-1].split()[2] == logged, instance.access_records()


def test_interface_needs_its_permission(instance, started):
    set_access(instance, True, rule("allow", addresses="127.0.0.1", permissions="proxy"))
    started()
    head, page = interface(instance)
    assert head.startswith("HTTP/1.1 403") and "Access denied" in page and "Top Menu" not in page
    head, css = interface(instance, "/template/interface.css")
    assert head.startswith("HTTP/1.1 200") and "<style" in css, "the style sheet is for everybody"
    head, page = interface(instance, "/template/nosuch")
    assert head.startswith("HTTP/1.1 404") and "X-Template: nofile" in head and "/template/nosuch not found" in page
    wait_for(lambda: len(instance.access_records()) >= 2, what="records")
    assert " TCP_DENIED/403 " in instance.access_records()[0]


def test_scheme_names_ignore_letter_case(instance, started, nginx):
    set_access(instance, True, rule("allow", addresses="127.0.0.1", username="carol", password="c-pw"))
    started()
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    credentials = base64.b64encode(b"carol:c-pw").decode()
    for scheme in ("Basic", "basic", "BASIC", "bAsIc"):
        assert get(instance, url, f"Proxy-Authorization: {scheme} {credentials}")[0] == 200, scheme
    assert get(instance, url, f"Proxy-Authorization: Basically {credentials}")[0] == 407


def stats_page(instance, source):
    """/userstats as the client at `source` sees it."""
    import socket
    with socket.create_connection(("127.0.0.1", instance.port), timeout=5, source_address=(source, 0)) as s:
        s.sendall(b"GET http://korvane/userstats HTTP/1.1\r\nHost: korvane\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
    return answer.decode(errors="replace")


def test_userstats_shows_a_client_its_own_figures(instance, started, nginx):
    set_access(instance, True,
               rule("allow", comment="staff", addresses="127.0.0.1-127.0.0.2", permissions="proxy"),
               rule("allow", comment="admins", addresses="127.0.0.3-127.0.0.4", permissions="interface,proxy"))
    started()
    hosts = {"127.0.0.1": "127.0.0.1", "127.0.0.2": "localhost", "127.0.0.3": "127.0.0.1", "127.0.0.4": "localhost"}
    for source, host in hosts.items():
        done = curl(instance, "--interface", source, "-o", "/dev/null", f"http://{host}:{nginx.http_port}/index.html")
        assert done.returncode == 0, done.stderr
    wait_for(lambda: len(instance.access_records()) == 4, what="the four records")
    # Without the interface permission each client sees its own requests and hosts only.
    for source, own, other in (("127.0.0.1", "127.0.0.1", "localhost"), ("127.0.0.2", "localhost", "127.0.0.1")):
        page = stats_page(instance, source)
        assert counter(page, "requests", "HTTP requests") == "1", source
        assert counter(page, "hosts", own) is not None and counter(page, "hosts", other) is None, source
    # With it, the figures of the whole rule.
    page = stats_page(instance, "127.0.0.3")
    assert counter(page, "requests", "HTTP requests") == "2"
    assert counter(page, "hosts", "127.0.0.1") == "1 (50%)" and counter(page, "hosts", "localhost") == "1 (50%)"


def pbkdf2(password, iterations=1000, salt=b"0123456789abcdef"):
    """The stored form of a password, as the proxy writes it (a few iterations: tests pay no cost)."""
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    return f"$pbkdf2-sha256${iterations}${salt.hex()}${key.hex()}"


def test_hashed_literal_password_and_failures_that_slow_down(instance, started, nginx):
    set_access(instance, True, rule("allow", username="bob", password=pbkdf2("s3cret"), addresses="127.0.0.1"))
    started()
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    right = f"Proxy-Authorization: {basic('bob', 's3cret')}"
    assert get(instance, url, right)[0] == 200
    assert get(instance, url, f"Proxy-Authorization: {basic('bob', pbkdf2('s3cret'))}")[0] == 407, \
        "the stored value is no password"
    # Five failures in a row are free (that one and four more); the next one refuses the client,
    # unchecked, for a while.
    for _ in range(4):
        assert get(instance, url, f"Proxy-Authorization: {basic('bob', 'guess')}")[0] == 407
    assert get(instance, url, right)[0] == 200, "typing errors cost nothing"
    for _ in range(6):
        assert get(instance, url, f"Proxy-Authorization: {basic('bob', 'guess')}")[0] == 407
    assert get(instance, url, right)[0] == 407, "the right password, but too soon"
    assert "[IP:127.0.0.1] too many failed logins, password of bob not checked" in instance.log_text()
    # Retries while refused do not lengthen the wait.
    wait_for(lambda: get(instance, url, right)[0] == 200, timeout=10, what="the wait to end")
    assert get(instance, url, f"Proxy-Authorization: {basic('bob', 'guess')}")[0] == 407
    assert get(instance, url, right)[0] == 200, "a success started the count again"
