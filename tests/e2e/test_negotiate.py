"""Negotiate with Kerberos, end to end: a throw-away realm served by a real krb5kdc, the proxy holding
the key of HTTP/localhost in a keytab (-K names it), tickets from kinit, and curl or python-gssapi
as the client, through the proxy to a real nginx."""
import base64
import subprocess

import pytest

from authpeers import REALM, Client, Kdc, NtlmService, challenges, logins_required, ntlm_type1
from conftest import wait_for

PRINCIPAL = f"HTTP/localhost@{REALM}"
SPNEGO = "1.3.6.1.5.5.2"


@pytest.fixture(scope="module")
def kdc():
    realm = Kdc(users={"alice": "alice-secret"})
    realm.kinit("alice", "alice-secret")
    yield realm
    realm.stop()


@pytest.fixture
def proxy(instance, kdc, monkeypatch):
    """Starts the proxy in the realm (with the keytab) once the test has configured it."""
    kdc.apply(monkeypatch)

    def start(*extra):
        instance.start(*instance.access_logs(), "-K", PRINCIPAL, "-d", str(2**28 - 1), *extra)
        return instance
    return start


def gss_token(service, mech=SPNEGO):
    """A client's first Negotiate token for `service` ("HTTP@host") from alice's ticket."""
    import gssapi
    name = gssapi.Name(service, gssapi.NameType.hostbased_service)
    oid = gssapi.OID.from_int_seq(mech) if mech else gssapi.MechType.kerberos
    return base64.b64encode(gssapi.SecurityContext(name=name, usage="initiate", mech=oid).step()).decode()


def test_curl_with_a_ticket_gets_the_page_and_is_logged_by_principal(instance, proxy, kdc, nginx):
    logins_required(instance)
    proxy()
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    # Kerberos alone (no service): Negotiate is offered, NTLM is not, Basic always.
    client = Client(instance.port)
    status, head, _ = client.request(url)
    assert status == 407
    assert [offer.split()[0] for offer in challenges(head)] == ["Negotiate", "Basic"]
    client.close()

    done = subprocess.run(["curl", "-sS", "-m", "20", "--proxy-negotiate", "-U", ":", "-x",
                           f"http://localhost:{instance.port}", "-o", "-", "-w", "%{http_code}", url],
                          env=kdc.env, capture_output=True, timeout=30)
    assert done.stdout.endswith(b"200"), done.stderr
    assert b"<html" in done.stdout.lower()
    instance.wait_log(f"alice@{REALM} authenticated")
    wait_for(lambda: any(f"alice@{REALM}@127.0.0.1" in record for record in instance.access_records()),
             what="the record naming the principal")
    # The token is a credential: never in the log, whatever the level.
    token_logged = [line for line in instance.log_text().splitlines() if "Negotiate YII" in line]
    assert token_logged == []


@pytest.mark.parametrize("what, value, admitted", [
    ("SPNEGO token", lambda: "Negotiate " + gss_token("HTTP@localhost"), True),
    ("bare Kerberos token", lambda: "Negotiate " + gss_token("HTTP@localhost", mech=None), True),
    ("scheme in lower case", lambda: "negotiate " + gss_token("HTTP@localhost"), True),
    ("ticket for a principal the proxy has no key for", lambda: "Negotiate " + gss_token("HTTP@elsewhere"), False),
    ("NTLMSSP message under Negotiate", lambda: "Negotiate " + base64.b64encode(ntlm_type1()).decode(), False),
    ("garbage", lambda: "Negotiate %%%%", False),
])
def test_tokens_verified_in_one_step(instance, proxy, nginx, what, value, admitted):
    logins_required(instance)
    proxy()
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    client = Client(instance.port)
    status, head, _ = client.request(url, "Proxy-Authorization: " + value())
    if admitted:
        assert status == 200, what
        # The connection stays authenticated: the next request needs no credentials.
        status, _, body = client.request(url)
        assert status == 200 and body, what
        records = wait_for(lambda: len(instance.access_records()) == 2 and instance.access_records(),
                           what="both records")
        assert all(f"alice@{REALM}@127.0.0.1" in r for r in records), records
    else:
        # Nothing verified it and no service is set: a fresh challenge, and the connection ends.
        assert status == 407, what
        assert "Negotiate" in challenges(head)
        assert client.closed(), what
        # The record shows the challenge that was sent, not a refusal.
        record = wait_for(lambda: instance.access_records(), what="the record")[0]
        assert record.split(" ")[3] == "TCP_DENIED/407", record
    client.close()


def test_ntlm_token_under_negotiate_goes_to_the_service(instance, proxy, nginx):
    service = NtlmService("127.0.8.11", users={"bob": "bob-secret"})
    try:
        logins_required(instance, service="127.0.8.11")
        proxy()
        client = Client(instance.port)
        url = f"http://127.0.0.1:{nginx.http_port}/"
        type1 = base64.b64encode(ntlm_type1()).decode()
        status, head, _ = client.request(url, "Proxy-Authorization: Negotiate " + type1)
        # Kerberos could not read it; the service answered with its challenge, relayed on a kept
        # connection under the client's own scheme.
        assert status == 407
        assert len(challenges(head)) == 1 and challenges(head)[0].startswith("Negotiate TlRMTVNT")
        assert "Proxy-support: Session-Based-Authentication" in head
        assert not client.closed()
        instance.wait_log("received type 1 NTLM token")
        assert service.requests == [
            "GET http://127.0.8.11/authenticate HTTP/1.1\r\nHost: 127.0.8.11\r\nX-Forwarded-For: 127.0.0.1\r\n"
            f"Proxy-Authorization: Negotiate {type1}\r\nConnection: Keep-Alive"]
        client.close()
    finally:
        service.stop()


def test_without_keys_negotiate_is_neither_offered_nor_fatal(instance, nginx, kdc, monkeypatch, tmp_path):
    """A keytab without the principal: start-up logs the failure and the proxy offers Basic only."""
    kdc.apply(monkeypatch)
    monkeypatch.setenv("KRB5_KTNAME", f"FILE:{tmp_path}/missing.keytab")
    logins_required(instance)
    instance.start(*instance.access_logs(), "-K", PRINCIPAL)
    instance.wait_log("GSS_API: Acquire Credentials failed")
    assert "Negotiate and NTLM are not offered" in instance.log_text()
    client = Client(instance.port)
    status, head, _ = client.request(f"http://127.0.0.1:{nginx.http_port}/")
    assert status == 407 and len(challenges(head)) == 1 and challenges(head)[0].startswith("Basic")
    client.close()


def test_no_name_accepts_any_key_of_the_keytab(instance, proxy, nginx):
    logins_required(instance)
    proxy("-K", "GSS_C_NO_NAME")  # the later -K wins
    instance.wait_log("calling gss_import_name with GSS_C_NO_NAME")
    client = Client(instance.port)
    status, _, _ = client.request(f"http://127.0.0.1:{nginx.http_port}/",
                                  "Proxy-Authorization: Negotiate " + gss_token("HTTP@localhost"))
    assert status == 200
    client.close()
