"""The section editor of the web interface through the proxy: edits take effect on traffic at once,
flawed values and forged requests change nothing, secrets never reach a page, and saving writes
config.xml that a restarted proxy reads."""
import difflib
import html
import os
import re
import subprocess
import urllib.parse
from html.parser import HTMLParser

import pytest

from conftest import ROOT, edit_config, raw_exchange
from origins import RawOrigin
from test_interface_pages import interface, token_of


class Forms(HTMLParser):
    """The forms of a page, each as the (name, value) pairs a browser would send for it."""

    def __init__(self, page):
        super().__init__()
        self.forms, self._form, self._select, self._textarea = [], None, None, None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self._form = []
            self.forms.append(self._form)
        elif self._form is None:
            return
        elif tag == "input" and "name" in a:
            kind = a.get("type", "text")
            if kind in ("radio", "checkbox"):
                if "checked" in a:
                    self._form.append((a["name"], a.get("value", "on")))
            elif kind != "submit":
                self._form.append((a["name"], a.get("value", "")))
        elif tag == "select":
            self._select = [a["name"], None]
        elif tag == "option" and self._select is not None:
            if self._select[1] is None or "selected" in a:
                self._select[1] = a.get("value", "")
        elif tag == "textarea":
            self._textarea = [a["name"], ""]

    def handle_data(self, data):
        if self._textarea is not None:
            self._textarea[1] += data

    def handle_endtag(self, tag):
        if tag == "select" and self._select is not None:
            self._form.append(tuple(self._select))
            self._select = None
        elif tag == "textarea" and self._textarea is not None:
            self._form.append(tuple(self._textarea))
            self._textarea = None
        elif tag == "form":
            self._form = None

    def having(self, name, value):
        return next(dict(f) | {"__pairs__": f} for f in self.forms if (name, value) in f)


def send(proxy, path, pairs, *headers):
    return interface(proxy, path, urllib.parse.urlencode(pairs), *headers, referer="http://korvane/config")[1]


def config_page(proxy, query):
    return interface(proxy, "/config?" + query, referer="http://korvane/config")[1]


def global_form(proxy, section):
    return Forms(config_page(proxy, f"section={section}")).having("action", "global")["__pairs__"]


def replace(pairs, **changes):
    return [(n, changes.get(n, v)) for n, v in pairs]


def entry_forms(page, section):
    """The action forms of a section's entries, in page order: their hidden pairs, without buttons."""
    return [f for f in Forms(page).forms if ("section", section) in f and ("action", "shift") in f]


def entry_ids(page, section):
    return [int(dict(f)["id"]) for f in entry_forms(page, section)]


def follow(proxy, page, button, entry_id):
    """Presses an entry's button ("name=value") as a browser would; the page. Delete answers with its
    confirmation page first, whose form is sent in turn."""
    (pairs,) = [f for f in Forms(page).forms if ("action", "shift") in f and ("id", str(entry_id)) in f]
    if button == "action=delete":
        question = send(proxy, "/config", pairs + [("confirm", "delete")])
        return send(proxy, "/config", Forms(question).having("action", "delete")["__pairs__"])
    return send(proxy, "/config", pairs + [tuple(button.split("=", 1))])


@pytest.fixture
def origin():
    server = RawOrigin(lambda request: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    yield server
    server.stop()


def blocked(proxy, origin, path="/blocked/x"):
    answer = raw_exchange(proxy.port, f"GET http://127.0.0.1:{origin.port}{path} HTTP/1.1\r\nHost: o\r\n\r\n".encode())
    head = answer.partition(b"\r\n\r\n")[0]
    assert head.startswith(b"HTTP/1.1 "), answer[:200]
    return b"X-Template: blocked" in head


def add_deny_entry(proxy, token, pattern):
    return send(proxy, "/config", [("section", "url-filtering"), ("subsection", "deny"), ("action", "add"),
                                   ("token", token), ("F0", "true"), ("F1", "editor test"), ("F5", pattern)])


def test_entries_edited_in_the_interface_apply_to_traffic_at_once(instance, origin):
    instance.start()
    token = token_of(instance)
    assert not blocked(instance, origin)
    assert "unsaved changes" not in config_page(instance, "section=url-filtering")

    # Without the token, from another site, or on a path that names several pages: nothing changes.
    forged = [("section", "url-filtering"), ("subsection", "deny"), ("action", "add"), ("F0", "true"), ("F5", "^/blocked")]
    for pairs, path, headers in [(forged, "/config", ()), (forged + [("token", "0" * 64)], "/config", ()),
                                 (forged + [("token", token)], "/c", ()),
                                 (forged + [("token", token)], "/config", ("Origin: http://evil.test",))]:
        send(instance, path, pairs, *headers)
        assert not blocked(instance, origin), (path, headers)

    page = add_deny_entry(instance, token, "^/blocked")
    assert "unsaved changes" in page
    assert blocked(instance, origin), "the new deny entry is in force for the next request"
    assert not blocked(instance, origin, "/open")
    example, new_id = entry_ids(page, "url-filtering")

    # Clone puts a copy above; up and down keep ids, top and bottom give new ones.
    page = follow(instance, page, "action=clone", new_id)
    clone_id = entry_ids(page, "url-filtering")[1]
    assert entry_ids(page, "url-filtering") == [example, clone_id, new_id]
    page = follow(instance, page, "direction=down", clone_id)
    assert entry_ids(page, "url-filtering") == [example, new_id, clone_id]
    page = follow(instance, page, "direction=down", clone_id)
    assert entry_ids(page, "url-filtering") == [example, new_id, clone_id], "down on the last does nothing"
    page = follow(instance, page, "action=delete", clone_id)
    assert entry_ids(page, "url-filtering") == [example, new_id]
    stale = page
    page = follow(instance, page, "direction=top", new_id)
    moved, rest = entry_ids(page, "url-filtering")
    assert rest == example and moved != new_id and blocked(instance, origin)
    page = follow(instance, stale, "direction=top", new_id)
    assert "Entry ID doesn" in page

    # The old link with its token (a GET) and the form without its token delete nothing; the form does.
    page = config_page(instance, "section=url-filtering")
    (pairs,) = [f for f in entry_forms(page, "url-filtering") if ("id", str(moved)) in f]
    assert ("token", token) in pairs
    link = f"section=url-filtering&subsection=deny&action=delete&id={moved}&token={token}"
    page = config_page(instance, link)
    assert "Nothing was changed" in page and blocked(instance, origin) and moved in entry_ids(page, "url-filtering")
    assert "action in a link refused" in instance.log_text()
    page = send(instance, "/config", [(n, v) for n, v in pairs if n != "token"] + [("action", "delete")])
    assert "Reload the page and try again" in page and blocked(instance, origin)
    # The confirmation page alone deletes nothing.
    question = send(instance, "/config", pairs + [("confirm", "delete")])
    assert "Delete this entry of Deny list" in question and blocked(instance, origin)
    assert Forms(question).having("action", "delete")["token"] == token
    page = follow(instance, page, "action=delete", moved)
    assert moved not in entry_ids(page, "url-filtering")
    assert not blocked(instance, origin), "deleting the entry unblocks at once"
    # Editing an entry: the dialog's form sent back with a new pattern.
    page = add_deny_entry(instance, token, "^/first")
    last = entry_ids(page, "url-filtering")[-1]
    dialog = Forms(follow(instance, page, "dialog=show", last)).having("action", "edit")
    assert dialog["F5"] == "^/first"
    send(instance, "/config", replace(dialog["__pairs__"], F5="^/second"))
    assert not blocked(instance, origin, "/first/x") and blocked(instance, origin, "/second/x")


def test_no_token_in_any_link_and_names_people_read(instance):
    """Every page of the menu, a section, a search, an entry's dialog and a delete confirmation: the
    token sits in form bodies only, never in an address a log or a Referer would carry."""
    instance.start()
    token = token_of(instance)
    front = interface(instance, "/", referer="http://korvane/")[1]
    paths = {"/" + p for p in re.findall(r'<a href="([a-z]+)"', front)} | {"/"}
    assert "/config" in paths and "/log" in paths, paths
    pages = [interface(instance, p, referer="http://korvane/")[1] for p in sorted(paths)]
    section = config_page(instance, "section=url-filtering")
    (first, *_) = entry_forms(section, "url-filtering")
    pages += [section, config_page(instance, "matchvalue=."), follow(instance, section, "dialog=show", dict(first)["id"]),
              send(instance, "/config", first + [("confirm", "delete")])]
    for page in pages:
        addresses = re.findall(r'(?:href|action|src)="([^"]*)"', page)
        assert addresses and not [a for a in addresses if token in a or "token=" in a], addresses
    assert all(token in page for page in pages[-4:]), "the forms that act carry it in a hidden field"

    # Sections by title, the key a hint; buttons say what they do.
    options = re.findall(r'<option value="([^"]+)" title="[^"]*"[^>]*>([^\n<]*)', section)
    titles = [t for _, t in options]
    assert titles == sorted(titles, key=str.lower) and ("url-filtering", "URL filter") in options, options
    assert '>URL filter <span class="sectionkey">url-filtering</span><' in section
    assert "url-filtering section" not in section and 'value="Submit"' not in section
    for label in ('value="Open"', 'value="Search"', 'value="Apply"', ">Delete</button>", ">Add entry</a>"):
        assert label in section, label


def test_a_section_has_an_address_of_its_own(instance):
    """"/config?section=..." shows the section typed, bookmarked or reloaded (no Referer, or a foreign
    one); only the view's arguments count there, and nothing acts without the form."""
    instance.start()
    token = token_of(instance)
    for referer in (None, "http://evil.test/"):
        page = interface(instance, "/config?section=network&matchname=&dialog=show&subsection=listen",
                         referer=referer)[1]
        assert '<span class="sectionkey">network</span>' in page and 'name="action" value="global"' in page
        assert 'class="entryeditdialog"' not in page, "the dialog's arguments need the interface's Referer"
    page = interface(instance, "/config?matchvalue=%5E8080%24", referer=None)[1]
    assert page.count('class="sectionkey"') >= 1 and 'name="action" value="global"' not in page
    # A link that would act, typed or from another page: the view, and nothing changed.
    section = config_page(instance, "section=url-filtering")
    before = entry_ids(section, "url-filtering")
    for referer in (None, "http://evil.test/"):
        page = interface(instance, f"/config?section=url-filtering&subsection=deny&action=delete&id={before[0]}"
                                   f"&token={token}", referer=referer)[1]
        assert entry_ids(page, "url-filtering") == before
    # The forms post to the section's address: the browser shows it after an action.
    assert '<form action="config?section=url-filtering" method="POST" class="entryactions">' in section
    assert '<form action="config" method="GET">' in section


def test_every_answer_forbids_framing_and_other_hosts_are_sent_to_the_interface(instance):
    instance.start()
    answers = [interface(instance, p, referer=None)[0] for p in ("/config", "/stats", "/log?x=1")]
    for request in (b"GET /korvane/stats HTTP/1.1\r\nHost: example.org\r\n",
                    b"GET /korvane HTTP/1.1\r\nHost: korvane\r\n"):
        answers.append(raw_exchange(instance.port, request + b"Connection: close\r\n\r\n").decode(errors="replace"))
    for head in answers:
        assert "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n" in head, head[:300]
        assert "\r\nX-Frame-Options: DENY\r\n" in head, head[:300]

    # Under another site's host a page would be that site's to read: off to the interface's own name.
    for host, target, location in [("example.org", "/korvane/config?section=network", "http://korvane/config?section=network"),
                                   ("Example.ORG:8080", "/KORVANE/stats", "http://korvane/stats"),
                                   ("example.org", "/korvane", "http://korvane/")]:
        answer = raw_exchange(instance.port, f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 302") and f"\r\nLocation: {location}\r\n".encode() in head + b"\r\n", head
        assert body == b"", body[:200]
    # Under its own name, and the proxy's, the pages are served there.
    for host in ("korvane", "localhost:3128", "LOCALHOST"):
        answer = raw_exchange(instance.port, f"GET /korvane/stats HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        assert answer.startswith(b"HTTP/1.1 200") and b"Top Menu" in answer, (host, answer[:300])


def test_flawed_values_change_nothing(instance):
    instance.start()
    pairs = global_form(instance, "general")
    before = dict(pairs)
    cases = [
        ("F4", "12x", "Idle upstream timeout (seconds) must be an integer"),
        ("F4", "1\x1b2", "Idle upstream timeout (seconds) must be an integer"),
        ("F2", "-", "Line length in pages must be an integer"),
    ]
    for field, value, message in cases:
        # A valid change beside the flawed one is not applied either.
        changed = replace(pairs, **{field: value, "F3": str(int(before["F3"]) + 1)})
        page = send(instance, "/config", changed)
        assert f'<font color="red">{message}</font>' in page, (field, value)
        assert dict(global_form(instance, "general")) == before, (field, value)
        assert "unsaved changes" not in page

    # A text with a control character gets the field's error; TAB passes.
    token = token_of(instance)
    page = add_deny_entry(instance, token, "^/a\x01b")
    assert "must be a string</font>" in page
    page = config_page(instance, "section=url-filtering")
    assert "^/a" not in page


def test_secrets_never_reach_a_page(instance):
    edit_config(instance, "<password>korvane@</password>", "<password>ftp-s3cret</password>")
    edit_config(instance, "<user></user>\n      <password></password>", "<user>u</user>\n      <password>fwd-s3cret</password>")
    instance.start()
    for query in ("section=ftp", "section=forward", "matchvalue=s3c", "matchname=password"):
        page = config_page(instance, query)
        assert "s3cret" not in page, query
    # A search never looks into secrets: it would tell them letter by letter.
    assert "parent.example.com" not in config_page(instance, "matchvalue=fwd-s3c")
    assert "parent.example.com" in config_page(instance, "matchvalue=parent%5C.example")
    assert "********" in config_page(instance, "section=forward")
    assert 'type="password" name="F3" value=""' in config_page(instance, "section=ftp")

    # Forms sent back with the password inputs left empty keep the passwords.
    assert "must be" not in send(instance, "/config", global_form(instance, "ftp"))
    page = config_page(instance, "section=forward")
    (fwd,) = entry_ids(page, "forward")
    dialog = Forms(follow(instance, page, "dialog=show", fwd)).having("action", "edit")
    assert dialog["F6"] == ""
    assert "must be" not in send(instance, "/config", replace(dialog["__pairs__"], F1="changed comment"))
    save = Forms(config_page(instance, "section=ftp")).having("filename", "config.xml")["__pairs__"]
    assert "File saved" in send(instance, "/save", save)
    text = instance.config.read_text()
    assert "<password>ftp-s3cret</password>" in text and "<password>fwd-s3cret</password>" in text
    assert "changed comment" in text


def test_save_writes_the_file_a_restart_reads(instance, origin):
    instance.start()
    token = token_of(instance)
    add_deny_entry(instance, token, "^/blocked")
    page = config_page(instance, "section=url-filtering")
    assert "unsaved changes" in page
    outside = instance.dir.parent / "x"
    link_target = instance.dir / "target.xml"
    link_target.write_text("untouched")
    os.symlink(link_target, instance.dir / "link.xml")
    for name in ("../x", "/etc/x", str(outside), "link.xml", ".."):
        page = send(instance, "/save", [("filename", name), ("token", token)])
        assert "Saved failed" in page, name
    assert not outside.exists() and link_target.read_text() == "untouched"
    assert "^/blocked" not in instance.config.read_text()
    assert "Reload the page" in send(instance, "/save", [("filename", "config.xml")])

    page = send(instance, "/save", [("filename", "config.xml"), ("token", token)])
    assert "File saved" in page and "unsaved changes" not in page
    assert not [n for n in os.listdir(instance.dir) if n.startswith("config.xml.")], "no temporary file is left"
    assert "<file>^/blocked</file>" in instance.config.read_text()

    instance.stop()
    instance.start()
    assert blocked(instance, origin), "the restarted proxy has the saved entry"

    # Loading refuses the same names and takes a file of the directory.
    token = token_of(instance)
    other = instance.dir / "other.xml"
    other.write_text(instance.config.read_text().replace("^/blocked", "^/elsewhere"))
    os.symlink(other, instance.dir / "other-link.xml")
    for name in ("../x", "/etc/passwd", "other-link.xml"):
        assert "Load failed" in send(instance, "/load", [("filename", name), ("token", token), ("overwrite", "yes")])
    assert blocked(instance, origin)
    page = send(instance, "/load", [("filename", "other.xml"), ("token", token), ("overwrite", "yes")])
    assert "File loaded" in page and "unsaved changes" in page
    assert not blocked(instance, origin) and blocked(instance, origin, "/elsewhere/x")


def test_save_keeps_the_administrators_file_and_never_undoes_a_hand_edit(instance, origin):
    instance.start()
    token = token_of(instance)
    before = instance.config.read_text()
    add_deny_entry(instance, token, "^/blocked")
    assert "File saved" in send(instance, "/save", [("filename", "config.xml"), ("token", token)])
    after = instance.config.read_text()
    changes = [line for line in difflib.unified_diff(before.splitlines(), after.splitlines(), lineterm="", n=0)
               if line[:1] in "+-" and line[:3] not in ("+++", "---")]
    assert changes and all(line.startswith("+") for line in changes), changes
    assert "+      <file>^/blocked</file>" in changes, "indented as its neighbours"
    assert re.findall(r"<!--.*?-->", after, re.S) == re.findall(r"<!--.*?-->", before, re.S)

    # Someone edits the file while the interface has changes of its own: Save refuses, their edit stays.
    edit_config(instance, "<comment>Local clients</comment>", "<comment>edited by hand</comment>")
    hand_edited = instance.config.read_text()
    add_deny_entry(instance, token, "^/second")
    page = send(instance, "/save", [("filename", "config.xml"), ("token", token)])
    assert "Saved failed: the file changed on disk since it was loaded" in page, page
    assert instance.config.read_text() == hand_edited
    assert "unable to save configuration file" in instance.log.read_text()
    # Loaded again, it is the base of the next save (the load also replaces the interface's edit).
    page = send(instance, "/load", [("filename", "config.xml"), ("token", token), ("overwrite", "yes")])
    assert "File loaded" in page
    token = token_of(instance)  # the loaded access rules are new ones
    add_deny_entry(instance, token, "^/third")
    assert "File saved" in send(instance, "/save", [("filename", "config.xml"), ("token", token)])
    text = instance.config.read_text()
    assert "edited by hand" in text and "^/third" in text and "^/second" not in text


def test_settings_read_at_start_up_say_they_need_a_restart(instance):
    instance.start()
    page = config_page(instance, "section=network")
    assert page.count("Takes effect at the next start.") == 1, "the CA file's row"
    assert "Changes take effect at the next start." in page, "the listeners"
    assert "unsaved changes" not in page and "after a restart" not in page

    assert "must be" not in send(instance, "/config", replace(global_form(instance, "network"), F0="/etc/ssl/certs/ca-certificates.crt"))
    page = config_page(instance, "section=network")
    assert ("There are unsaved changes, not yet in the configuration file. They are in force, except "
            "Extra CA file (Network), which take effect at the next start.") in page, page
    save = Forms(page).having("filename", "config.xml")["__pairs__"]
    page = send(instance, "/save", save)
    assert "File saved" in page and "Saved, but in force only after a restart: Extra CA file (Network)." in page
    instance.stop()
    instance.start()
    assert "after a restart" not in config_page(instance, "section=network")


def test_every_form_sent_back_unchanged_changes_nothing(instance):
    """Each section's global form and each entry's dialog, as drawn, read back into the same values:
    the rows and the reader agree for every field type the shipped schema uses."""
    instance.start()
    token = token_of(instance)
    assert "File saved" in send(instance, "/save", [("filename", "before.xml"), ("token", token)])
    sections = re.findall(r'<option value="([^"]+)"', config_page(instance, ""))
    assert "url-filtering" in sections and "general" in sections
    for section in sections:
        page = config_page(instance, f"section={section}")
        forms = Forms(page)
        if any(("action", "global") in f for f in forms.forms):
            answer = send(instance, "/config", forms.having("action", "global")["__pairs__"])
            assert 'color="red"' not in answer, (section, re.findall(r'<font color="red">([^<]*)', answer))
        for entry_id in entry_ids(page, section):
            dialog = Forms(follow(instance, page, "dialog=show", entry_id)).having("action", "edit")
            answer = send(instance, "/config", dialog["__pairs__"])
            assert 'color="red"' not in answer, (section, entry_id, re.findall(r'<font color="red">([^<]*)', answer))
    # Without an interface login the token is tied to the client's access rule, which the edits of
    # the access section rebuilt.
    assert "File saved" in send(instance, "/save", [("filename", "after.xml"), ("token", token_of(instance))])
    assert (instance.dir / "after.xml").read_text() == (instance.dir / "before.xml").read_text()


def test_make_run_saves_into_a_copy_never_the_shipped_file():
    """What `make run` would do (a dry run): the interface's saves go to var/config.xml, a copy made
    once, so that the tracked etc/config.xml stays as shipped."""
    commands = subprocess.run(["make", "-n", "run"], cwd=ROOT, capture_output=True, text=True, timeout=60).stdout
    assert "test -e var/config.xml || install -m 600 etc/config.xml var/config.xml" in commands
    run = [line for line in commands.splitlines() if "korvane -f" in line]
    assert len(run) == 1 and "-c var/config.xml" in run[0], commands


HASH = r"\$pbkdf2-sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64}"


def test_a_password_typed_in_the_editor_is_stored_as_its_hash(instance, origin):
    from test_access import basic, rule, set_access
    # Bob logs in from 10.9.9.9, which the trusted forwarder on loopback names for him.
    set_access(instance, True, rule("allow", addresses="127.0.0.1"),
               rule("allow", addresses="10.9.9.9", username="bob", password="s3cret"), trusted="127.0.0.1")
    instance.start()

    def bob(password):
        request = (f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: o\r\nX-Forwarded-For: 10.9.9.9\r\n"
                   f"Proxy-Authorization: {basic('bob', password)}\r\nConnection: close\r\n\r\n")
        return raw_exchange(instance.port, request.encode()).split(b" ", 2)[1]

    assert bob("s3cret") == b"200", "the value in clear of an old file still logs in"
    page = config_page(instance, "section=access")
    assert "s3cret" not in page and "pbkdf2" not in page and "********" in page
    (_, bobs) = entry_ids(page, "access")
    dialog = Forms(follow(instance, page, "dialog=show", bobs)).having("action", "edit")
    assert dialog["F8"] == "", "neither the password nor its hash is shown"
    assert "must be" not in send(instance, "/config", replace(dialog["__pairs__"], F8="n3w pass"))
    assert bob("n3w pass") == b"200" and bob("s3cret") == b"407"
    page = config_page(instance, "section=access")
    assert "n3w pass" not in page and "pbkdf2" not in page
    save = Forms(page).having("filename", "config.xml")["__pairs__"]
    assert "File saved" in send(instance, "/save", save)
    text = instance.config.read_text()
    assert "n3w pass" not in text and "s3cret" not in text
    assert re.search(rf"<password>{HASH}</password>", text), text

    instance.stop()
    instance.start()
    assert bob("n3w pass") == b"200", "the hash read back at start"
    assert bob("n3w pas") == b"407"
