"""Directory logins end to end: Basic users checked by a real slapd (plain and LDAPS), their groups as
LDAP profiles that access rules and filters match, the password page whose values the directory
section's bind password takes, the "/ldap" and "/ldapcache" pages, and what must never happen: a
login name that is filter syntax, a directory that never answers holding requests for ever, a
secret in the log."""
import re
import shutil

import pytest

from conftest import FILTER_FIELDS, add_entry, entry, raw_exchange, set_section, trust_ca
from origins import make_ca
from slapd import BASE, SERVICE, SERVICE_PASSWORD, USERS, SilentServer, Slapd, user_dn
from test_access import basic, rule, set_access
from test_interface_pages import TOKEN, interface

LDAP_FIELDS = ["enabled", "comment", "proxy_host", "host", "port", "ssl", "reserved", "size_limit", "user_filter",
               "group_filter", "bind_dn", "bind_password", "base_dn", "domain", "login_attributes",
               "group_attributes"]
PASSWORDS = dict((uid, password) for uid, password, _ in USERS)
DEBUG = str(2**28 - 1)


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    server = Slapd(tmp_path_factory.mktemp("slapd"))
    yield server
    server.stop()


def directory_entry(port, **given):
    values = {"enabled": "true", "host": "127.0.0.1", "port": str(port), "ssl": "false", "reserved": "0",
              "size_limit": "0", "user_filter": "&(objectClass=inetOrgPerson)", "bind_dn": SERVICE,
              "base_dn": BASE, "domain": "example.com", "login_attributes": "uid,mail",
              "group_attributes": "memberOf"}
    values.update(given)
    return entry("directory", LDAP_FIELDS, values)


def set_ldap(instance, *entries, enabled=True):
    set_section(instance, "ldap", f"<enabled>{'true' if enabled else 'false'}</enabled>{''.join(entries)}")


def scrambled_on_page(instance, password):
    """The value the running instance's password page makes of `password` with its own key."""
    token = TOKEN.search(interface(instance, "/password")[1]).group(1)
    _, page = interface(instance, "/password", f"active=&scode={password}&scode1={password}&token={token}",
                        referer="http://korvane/password")
    found = re.search(r'<tr class="listeven"><td align="center" width="25%">(v1:[A-Za-z0-9+/=]+)</td></tr>', page)
    assert found, page[-1500:]
    return found.group(1)


@pytest.fixture(scope="module")
def service_secret(tmp_path_factory):
    """An installation key and the service account's password scrambled under it by the page: each test
    gives its instance that key file."""
    from conftest import Instance, korvane_binary
    inst = Instance(tmp_path_factory.mktemp("keymaker"), korvane_binary())
    inst.start()
    try:
        value = scrambled_on_page(inst, SERVICE_PASSWORD)
    finally:
        inst.stop()
    return inst.dir / "korvane.key", value


def proxy_get(instance, url, user=None, password=None):
    """One proxy request on its own connection; (status, head, body)."""
    lines = [f"GET {url} HTTP/1.1", "Host: o", "Connection: close"]
    if user is not None:
        lines.append(f"Proxy-Authorization: {basic(user, password)}")
    answer = raw_exchange(instance.port, ("\r\n".join(lines) + "\r\n\r\n").encode(), wait=30)
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode(errors="replace"), body


def directory_proxy(instance, service_secret, *entries, extra_rules=(), log_level=None):
    """The instance with the key file, the directory entries, and access rules that ask everybody for a
    directory (or PAM) login: staff members get the profile "staffers", which the URL filter blocks."""
    key, _ = service_secret
    shutil.copy(key, instance.dir / "korvane.key")
    (instance.dir / "korvane.key").chmod(0o600)
    set_ldap(instance, *entries)
    set_access(instance, True, *extra_rules,
               rule("allow", comment="staff", external_auth="true", ldapprofiles="staff", profiles="staffers"),
               rule("allow", comment="everybody else", external_auth="true", profiles="people"))
    add_entry(instance, "url-filtering", entry("deny", FILTER_FIELDS, {
        "enabled": "true", "comment": "staff may not browse", "profiles": "staffers"}))
    instance.start(*instance.access_logs(), *(("-d", log_level) if log_level else ()))
    return instance


def blocked(head):
    return "X-Template: blocked" in head


GROUP_MODES = {
    "groups on users": {"group_filter": "", "group_attributes": "memberOf"},
    "group objects": {"group_filter": "(objectClass=groupOfNames)", "group_attributes": "member"},
}


@pytest.mark.parametrize("mode", GROUP_MODES)
def test_directory_users_log_in_with_their_groups(instance, directory, service_secret, nginx, mode):
    _, secret = service_secret
    proxy = directory_proxy(instance, service_secret,
                            directory_entry(directory.port, bind_password=secret, **GROUP_MODES[mode]),
                            log_level=DEBUG)
    proxy.wait_log("ldap: directory cache holds")
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"

    cases = [
        # (user as typed, password, what happens)
        ("bob", PASSWORDS["bob"], "page"),                       # not staff: the page
        ("alice", PASSWORDS["alice"], "blocked"),                # staff: the filter's profile
        ("ALICE", PASSWORDS["alice"], "blocked"),                # login names ignore case
        ("carol@example.com", PASSWORDS["carol"], "blocked"),    # a realm login, and staff
        ("example.com\\bob", PASSWORDS["bob"], "page"),
        ("dave", PASSWORDS["dave"], "page"),                      # by uid (his mail's realm is another's)
        ("alice", "wrong", 407),
        ("bob", PASSWORDS["alice"], 407),
        # Filter syntax in a login name is only text: none of these is anybody.
        ("*", PASSWORDS["alice"], 407),
        (")(uid=*", PASSWORDS["alice"], 407),
        ("alice)(uid=*", PASSWORDS["alice"], 407),
        ("*)(|(uid=*", PASSWORDS["bob"], 407),
    ]
    for user, password, expected in cases:
        status, head, body = proxy_get(proxy, url, user, password)
        if expected == "page":
            assert status == 200 and not blocked(head) and b"kkkk" in body, (user, head)
        elif expected == "blocked":
            assert blocked(head), (user, head)
        else:
            assert status == expected, (user, head)
    access = proxy.access_text()
    for name in ("alice@127.0.0.1", "bob@127.0.0.1", "carol@example.com@127.0.0.1"):
        assert name in access, name

    # A user added after the bulk fill is found at the first login, with the groups.
    newcomer = "erin" if mode == "groups on users" else "frank"  # the directory is the module's
    directory.add(f"dn: {user_dn(newcomer)}\nobjectClass: inetOrgPerson\nuid: {newcomer}\ncn: {newcomer}\n"
                  f"sn: {newcomer}\nuserPassword: new-pw-4\n")
    directory.modify(f"dn: cn=staff,ou=groups,{BASE}\nchangetype: modify\nadd: member\n"
                     f"member: {user_dn(newcomer)}\n")
    status, head, _ = proxy_get(proxy, url, newcomer, "new-pw-4")
    assert blocked(head), head

    log = proxy.log_text()
    assert "pwd:***" in log
    for secret_text in [SERVICE_PASSWORD, "new-pw-4", *PASSWORDS.values()]:
        assert secret_text not in log, f"{secret_text} in the log"
    assert "is not encrypted: passwords cross the network in clear" in log


def test_ldaps_trusts_the_network_ca_and_nothing_else(instance, directory, service_secret, nginx, tmp_path_factory):
    _, secret = service_secret
    trust_ca(instance, directory.ca)
    tls_entry = directory_entry(directory.tls_port, ssl="true", bind_password=secret)
    # The same server under an address its certificate does not name comes first, and is refused.
    misnamed = directory_entry(directory.tls_port, ssl="true", bind_password=secret, host="127.0.0.2")
    proxy = directory_proxy(instance, service_secret, misnamed, tls_entry)
    url = f"http://127.0.0.1:{nginx.http_port}/index.html"
    assert proxy_get(proxy, url, "bob", PASSWORDS["bob"])[0] == 200
    proxy.wait_log(f"cannot reach ldaps://127.0.0.2:{directory.tls_port} (TLS: is its certificate signed")
    assert f"cannot reach ldaps://127.0.0.1:{directory.tls_port}" not in proxy.log_text()
    assert "passwords cross the network in clear" not in proxy.log_text()

    # A directory whose certificate another CA signed is never spoken to.
    proxy.stop()
    foreign = make_ca(tmp_path_factory.mktemp("foreign-ca"))
    trust_ca(instance, foreign)
    proxy.start(*proxy.access_logs())
    assert proxy_get(proxy, url, "bob", PASSWORDS["bob"])[0] == 407
    proxy.wait_log(f"cannot reach ldaps://127.0.0.1:{directory.tls_port} (TLS: is its certificate signed")


def test_silent_directory_is_bounded(instance, service_secret, nginx):
    silent = SilentServer()
    try:
        # An anonymous service account: the bind is the first thing the silent server never answers.
        proxy = directory_proxy(instance, service_secret, directory_entry(silent.port, bind_dn=""),
                                directory_entry(silent.port, enabled="false", bind_password="v1:AAAA"))
        url = f"http://127.0.0.1:{nginx.http_port}/index.html"
        # The directory is asked, gives up within its timeouts, and the user is refused.
        status, _, _ = proxy_get(proxy, url, "bob", PASSWORDS["bob"])
        assert status == 407
        assert silent.accepted, "the directory was asked"
        proxy.wait_log(f"cannot reach ldap://127.0.0.1:{silent.port}", timeout=30)
        log = proxy.log_text()
        assert "field bind_password is not a value scrambled with this installation's key" in log
    finally:
        silent.stop()


def test_password_page_and_directory_pages(instance, directory, service_secret):
    key, secret = service_secret
    shutil.copy(key, instance.dir / "korvane.key")
    set_ldap(instance, directory_entry(directory.port, bind_password=secret))
    set_access(instance, True, rule("allow", addresses="127.0.0.1", interface_username="admin",
                                    interface_password="adm-pw-8"))
    instance.start()
    instance.wait_log("ldap: directory cache holds")

    def page(path, body=None, cookie=None, referer="http://korvane/ldap"):
        headers = (f"Cookie: {cookie}",) if cookie else ()
        return interface(instance, path, body, *headers, referer=referer)

    # Logged out, every page (the export included) is the login form and nothing else.
    head, text = page("/ldapcache")
    assert "Web interface login" in text and "uid=alice" not in text
    head, _ = page("/ldap", "username=admin&password=adm-pw-8")
    cookie = re.search(r"Set-Cookie: (login=[^;]+)", head).group(1)

    head, text = page("/ldapcache", cookie=cookie)
    assert "Content-Type: text/plain" in head
    lines = set(text.splitlines())
    assert f"alice\t{user_dn('alice')}\tstaff" in lines
    assert f"bob\t{user_dn('bob')}\tadmins" in lines
    assert f"dave\t{user_dn('dave')}" in lines, "a user without groups"

    _, text = page("/ldap", "upn=carol@example.com&show=yes", cookie=cookie)
    assert '<tr class="listhead"><td>Login Attribute</td><td>LDAP Domain</td><td>LDAP Profiles</td></tr>' in text
    assert "<b>staff</b>" in text and "example.com" in text
    _, text = page("/ldap", "upn=<i>nobody</i>&show=yes", cookie=cookie)
    assert "&lt;i&gt;nobody&lt;/i&gt;" in text and "<i>nobody" not in text
    assert "No matching Domain" in text and "No matching groups" in text

    # The password page: the installation's key is never shown, the messages are the page's own.
    installation_key = key.read_text().strip()
    _, form = page("/password", cookie=cookie, referer="http://korvane/password")
    assert "Generate Encrypted Password" in form and installation_key not in form
    assert 'name="active" value=""' in form
    token = TOKEN.search(form).group(1)
    cases = [
        (f"active=&scode=a&scode1=&token={token}", "form"),
        (f"active=bad%20key&scode=a&scode1=a&token={token}",
         'Please use only <font><B>Alphanumeric Characters.</b></font>\n<BR><a href="/password">Click here to '
         'try again.</a>\n'),
        (f"active=&scode=a&scode1=b&token={token}",
         'The Entered <font><B>"Password"</b></font> and the <font><B>"Confirm Password"</b></font> fields do not '
         'match or, are empty.<BR><a href="/password">Click here to try again.</a>\n'),
        ("active=&scode=a&scode1=a&token=" + "0" * 64, "Nothing was changed"),
        (f"active=Other_key_2&scode=a&scode1=a&token={token}", '<tr class="listeven"><td align="center" width="25%">v1:'),
    ]
    for body, expected in cases:
        _, text = page("/password", body, cookie=cookie, referer="http://korvane/password")
        assert installation_key not in text
        if expected == "form":
            assert 'name="scode1"' in text and "v1:" not in text, body
        else:
            assert expected in text, body
            if "listeven" not in expected:
                assert "v1:" not in text, body


def group_ldif(dn, *members):
    return f"dn: {dn}\nobjectClass: groupOfNames\ncn: {dn.split(',')[0].split('=')[1]}\n" + "".join(
        f"member: {m}\n" for m in members)


@pytest.mark.parametrize("mode", GROUP_MODES)
def test_two_groups_of_one_name_are_told_apart_by_their_dn(instance, service_secret, nginx, tmp_path_factory, mode):
    """cn=staff under ou=groups (alice, carol) and under ou=contractors (dave): "staff" names neither,
    the contractors' DN (spelled as an administrator might) names theirs only."""
    _, secret = service_secret
    own = Slapd(tmp_path_factory.mktemp("slapd"))
    try:
        own.add(f"dn: ou=contractors,{BASE}\nobjectClass: organizationalUnit\nou: contractors\n\n" +
                group_ldif(f"cn=staff,ou=contractors,{BASE}", user_dn("dave")))
        proxy = directory_proxy(instance, service_secret,
                                directory_entry(own.port, bind_password=secret, **GROUP_MODES[mode]),
                                extra_rules=[rule("allow", comment="contractors", external_auth="true",
                                                  ldapprofiles='"CN=Staff, OU=Contractors,dc=Example,dc=com"',
                                                  profiles="staffers")])
        proxy.wait_log("ldap: directory cache holds")
        url = f"http://127.0.0.1:{nginx.http_port}/index.html"
        for user, expected in [("alice", "page"), ("carol", "page"), ("dave", "blocked"), ("bob", "page")]:
            status, head, _ = proxy_get(proxy, url, user, PASSWORDS[user])
            assert blocked(head) if expected == "blocked" else status == 200 and not blocked(head), (user, head)
        proxy.wait_log(f"ldap: the groups [cn=staff,ou=groups,{BASE}] and [cn=staff,ou=contractors,{BASE}] are both "
                       "named [staff]: rules naming [staff] match neither from now on")
    finally:
        own.stop()


def test_a_name_that_a_second_directory_also_gives_stops_matching(instance, directory, service_secret, nginx,
                                                                   tmp_path_factory):
    """"admins" names bob's group while it is the only one; once a second directory (another suffix)
    names a user's group "admins" too, it names neither, and the second group's DN still names it."""
    _, secret = service_secret
    other_base = "dc=other,dc=test"
    other = Slapd(tmp_path_factory.mktemp("slapd"), base=other_base, users=[], groups=[])
    try:
        proxy = directory_proxy(
            instance, service_secret, directory_entry(directory.port, bind_password=secret),
            directory_entry(other.port, bind_password=secret, bind_dn=f"cn=proxy,{other_base}", base_dn=other_base,
                            domain="other.test"),
            extra_rules=[rule("allow", comment="other admins", external_auth="true",
                              ldapprofiles=f'"cn=admins,ou=groups,{other_base}"', profiles="staffers"),
                         rule("allow", comment="admins", external_auth="true", ldapprofiles="admins",
                              profiles="staffers")])
        proxy.wait_log("ldap: directory cache holds")
        url = f"http://127.0.0.1:{nginx.http_port}/index.html"
        assert blocked(proxy_get(proxy, url, "bob", PASSWORDS["bob"])[1]), "admins is bob's group"

        # The second directory gets a user in a group of its own called admins: learnt at her first login.
        other.add(f"dn: {user_dn('ivy', other_base)}\nobjectClass: inetOrgPerson\nuid: ivy\ncn: ivy\nsn: ivy\n"
                  f"userPassword: ivy-pw-1\n\n" + group_ldif(f"cn=admins,ou=groups,{other_base}",
                                                             user_dn("ivy", other_base)))
        status, head, _ = proxy_get(proxy, url, "ivy", "ivy-pw-1")
        assert blocked(head), ("ivy, by her group's DN", head)
        proxy.wait_log(f"ldap: the groups [cn=admins,ou=groups,{BASE}] and [cn=admins,ou=groups,{other_base}] are "
                       "both named [admins]")
        status, head, _ = proxy_get(proxy, url, "bob", PASSWORDS["bob"])
        assert status == 200 and not blocked(head), ("admins names nobody now", head)
    finally:
        other.stop()
