"""The FTP gateway end to end: curl asks the proxy for ftp:// URLs of a real vsftpd (anonymous,
passive and active data connections) and a real pyftpdlib (logins, uploads, management), and of a
small raw FTP server for what real servers will not do (hostile replies, stalls, DOS listings)."""
import os
import re
import socket
import time

import pytest

from conftest import curl, edit_config, raw_exchange, set_field, wait_for
from peers import Pyftpd, Vsftpd

BIG = bytes(range(256)) * 4096 * 3  # 3 MiB, past every socket buffer


@pytest.fixture(scope="module")
def vsftpd():
    server = Vsftpd({"pub/a.txt": b"hello ftp\n", "pub/big.bin": BIG, "pub/sub/": b"",
                     "pub/my dir/x+y.txt": b"plus\n", "pub/<script>x&.txt": b"odd\n", "pub/zz.txt": b"z" * 5000})
    yield server
    server.stop()


def fetch(instance, url, *extra):
    """(status, header text, body bytes) of one request through the instance."""
    done = curl(instance, "-s", "-D", "-", *extra, url)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    text = head.decode(errors="replace")
    status = int(text.split()[1]) if text.startswith("HTTP/") else 0
    return status, text, body


def records(instance, count):
    wait_for(lambda: len(instance.access_records()) >= count, what=f"{count} access records")
    return instance.access_records()


@pytest.mark.parametrize("passive", ["true", "false"])
def test_files_and_listings_in_both_data_modes(instance, vsftpd, passive):
    """A file streams whole with its length and date from the listing; a directory is an HTML
    listing; both modes reach vsftpd, and each request has its records in both logs."""
    set_field(instance, "ftp", "passive", passive)
    instance.start(*instance.access_logs())
    before = len(vsftpd.log_text())
    base = f"ftp://127.0.0.1:{vsftpd.port}/pub/"
    status, head, body = fetch(instance, base + "big.bin")
    assert status == 200 and body == BIG
    assert f"Content-Length: {len(BIG)}" in head and "Last-Modified:" in head
    status, head, body = fetch(instance, base)
    assert status == 200 and "text/html" in head
    page = body.decode()
    for name in ("a.txt", "big.bin", "sub/", "zz.txt"):
        assert f">{name}</a>" in page
    assert "3.0 MB" in page and "DIR" in page
    lines = records(instance, 2)
    assert len(lines) == 2 and "/200 " in lines[0] and base + "big.bin" in lines[0]
    assert len(instance.extended_records()) >= 2
    assert ("Entering Passive Mode" in vsftpd.log_text()[before:]) == (passive == "true")


def test_directories_redirects_head_and_raw(instance, vsftpd):
    """A directory without its slash is redirected; HEAD gives the header alone; "raw" shows the
    listing as text; names are decoded before they reach the server."""
    instance.start(*instance.access_logs())
    base = f"ftp://127.0.0.1:{vsftpd.port}/pub"
    status, head, _ = fetch(instance, base)
    assert status == 302 and f"Location: ftp://127.0.0.1:{vsftpd.port}/pub/" in head
    head = curl(instance, "-s", "-I", base + "/a.txt").stdout.decode()
    assert head.startswith("HTTP/1.1 200") and "Content-Length: 10" in head and head.endswith("\r\n\r\n")
    status, _, body = fetch(instance, base + "/my%20dir/x+y.txt")
    assert status == 200 and body == b"plus\n"
    status, _, body = fetch(instance, f"ftp://xx--raw.127.0.0.1:{vsftpd.port}/pub/")
    assert status == 200 and b"<pre>" in body and b"-rw-r--r--" in body


def test_listing_escapes_names_and_sorts_by_the_links(instance, vsftpd):
    instance.start()
    base = f"ftp://127.0.0.1:{vsftpd.port}/pub/"
    _, _, body = fetch(instance, base)
    page = body.decode()
    assert "<script>" not in page and "&lt;script&gt;x&amp;.txt" in page
    assert 'href="%3Cscript%3Ex%26.txt"' in page
    _, _, body = fetch(instance, base + "?order=descending&field=size")
    names = re.findall(r'name="filename" value="([^"]*)"', body.decode())
    assert names[:2] == ["big.bin", "zz.txt"] and names[-2:] in (["sub/", "my dir/"], ["my dir/", "sub/"])


# A path no FTP command may carry is refused like any other blocked request (TCP_DENIED); a file the
# server lacks is an answer from it.
@pytest.mark.parametrize("path, status, page, logged", [
    ("/pub/missing.txt", 404, "", "TCP_MISS/404"),
    ("/nowhere/file.txt", 404, "", "TCP_MISS/404"),
    ("/pub/a%0d%0aDELE%20a.txt", 400, "", "TCP_DENIED/400"),
    ("/pub/a%00.txt", 400, "", "TCP_DENIED/400"),
])
def test_failures_have_their_pages_and_statuses(instance, vsftpd, path, status, page, logged):
    instance.start(*instance.access_logs())
    got, _, _ = fetch(instance, f"ftp://127.0.0.1:{vsftpd.port}{path}")
    assert got == status
    assert records(instance, 1)[-1].split()[3] == logged
    assert "DELE" not in vsftpd.log_text()


# ---- logins, uploads and management against pyftpdlib ------------------------------------------

@pytest.fixture(scope="module")
def pyftpd():
    server = Pyftpd()
    (server.anon / "readme.txt").write_bytes(b"anonymous\n")
    yield server
    server.stop()


def test_logins_uploads_and_refusals(instance, pyftpd, tmp_path):
    """The URL's login reaches the server; a wrong password gets the "badauth" page with 530; a PUT
    is stored by STOR and answered 201 only after the server confirmed it; a refused one is a 502."""
    instance.start(*instance.access_logs())
    user = f"ftp://alice:secret@127.0.0.1:{pyftpd.port}"
    upload = tmp_path / "up.bin"
    upload.write_bytes(BIG)
    status, _, _ = fetch(instance, user + "/up.bin", "-T", str(upload))
    assert status == 201 and (pyftpd.home / "up.bin").read_bytes() == BIG
    status, _, body = fetch(instance, user + "/up.bin")
    assert status == 200 and body == BIG
    status, _, body = fetch(instance, f"ftp://alice:wrong@127.0.0.1:{pyftpd.port}/")
    assert status == 530 and b"Authentication Required" in body
    status, _, _ = fetch(instance, f"ftp://127.0.0.1:{pyftpd.port}/readme.txt", "-T", str(upload))
    assert status == 502 and (pyftpd.anon / "readme.txt").read_bytes() == b"anonymous\n"
    lines = records(instance, 4)
    assert ["/201 " in lines[0], "/200 " in lines[1], "/530 " in lines[2], "/502 " in lines[3]] == [True] * 4
    assert "secret" not in instance.log_text()
    # A login's files are never stored: its second fetch goes to the server again.
    assert fetch(instance, user + "/up.bin")[2] == BIG
    lines = records(instance, 5)
    assert lines[1].split()[3] == "TCP_MISS/200" and lines[4].split()[3] == "TCP_MISS/200"


def test_management_actions_need_the_listing_as_referer(instance, pyftpd):
    """mkdir, rename, delete, rmdir and raw commands act only when the listing page sent them; the
    server's replies show on the page; "rematch" filters the names."""
    instance.start()
    base = f"ftp://alice:secret@127.0.0.1:{pyftpd.port}/"
    referer = f"ftp://127.0.0.1:{pyftpd.port}/"
    (pyftpd.home / "keep.txt").write_bytes(b"k")
    _, _, body = fetch(instance, base + "?action=mkdir&argument=made")
    assert not (pyftpd.home / "made").exists()
    steps = [
        ("?action=mkdir&argument=made", lambda: (pyftpd.home / "made").is_dir(), b"257"),
        ("?action=rename&filename=keep.txt&argument=kept.txt", lambda: (pyftpd.home / "kept.txt").exists(), b"250"),
        ("?action=delete&filename=kept.txt", lambda: not (pyftpd.home / "kept.txt").exists(), b"250"),
        ("?action=rmdir&filename=made", lambda: not (pyftpd.home / "made").exists(), b"250"),
        ("?action=raw&argument=NOOP", lambda: True, b"200"),
    ]
    for query, done, reply in steps:
        status, _, body = fetch(instance, base + query, "-e", referer)
        assert status == 200 and done() and reply in body, query
    (pyftpd.home / "alpha.txt").write_bytes(b"a")
    (pyftpd.home / "beta.txt").write_bytes(b"b")
    _, _, body = fetch(instance, base + "?action=rematch&argument=%5Eal", "-e", referer)
    assert b">alpha.txt</a>" in body and b">beta.txt</a>" not in body
    _, _, body = fetch(instance, base + "?action=rematch&argument=%28%5B", "-e", referer)
    assert b">alpha.txt</a>" in body and b">beta.txt</a>" in body


def test_pasv_reply_cannot_aim_the_proxy_elsewhere(instance):
    """A server whose 227 reply names another host is reached at its own address; nothing connects
    to the host it named."""
    server = Pyftpd(masquerade="127.0.0.2")
    (server.anon / "f.txt").write_bytes(b"real file\n")
    trap = socket.socket()
    trap.bind(("127.0.0.2", server.passive_port))
    trap.listen(4)
    trap.settimeout(0.2)
    try:
        instance.start()
        status, _, body = fetch(instance, f"ftp://127.0.0.1:{server.port}/f.txt")
        assert status == 200 and body == b"real file\n"
        with pytest.raises(socket.timeout):
            trap.accept()
        assert "PASV reply named 127.0.0.2" in instance.log_text()
    finally:
        trap.close()
        server.stop()


# ---- hostile servers ------------------------------------------------------------------------------

DOS_LISTING = (b"12-24-19  03:15PM       <DIR>          Program Files\r\n"
               b"01-02-21  10:05AM              1234 setup.exe\r\n"
               b"this line fits no format\r\n")


def raw_ftp(instance, **script):
    from origins import RawFtp
    set_field(instance, "ftp", "timeout", 2)  # a stalled server costs each test this long
    return RawFtp(**script)


def test_multiline_replies_dos_listings_and_a_kept_login(instance):
    """Multi-line greeting and login replies are read whole, a DOS listing keeps names with blanks,
    and the logged-in control connection serves the next request."""
    server = raw_ftp(instance, greeting=b"220-hello\r\n220-331 not a reply\r\n220 ready\r\n",
                     replies={"PASS": b"230-welcome\r\n230-rules\r\n230 in\r\n"}, listing=DOS_LISTING)
    instance.start()
    url = f"ftp://127.0.0.1:{server.port}/"
    done = curl(instance, "-s", url, url + "?order=descending&field=size")
    page = done.stdout.decode()
    assert page.count(">Program Files/</a>") == 2 and "1.2 KB" in page
    assert server.sessions == 1 and server.commands.count("PASS korvane@") == 1
    server.stop()


@pytest.mark.parametrize("replies, status", [
    ({"CWD": b"421 going away\r\n"}, 502),        # an unexpected code answers 502, not nothing
    ({"USER": None}, 503),                         # silence: bounded by the FTP timeout
    ({"TYPE": b"200 " + b"x" * 100_000 + b"\r\n", "CWD": b"550 " + b"y" * 5000 + b"\r\n"}, 404),
    ({"PASS": b"530 no\r\n"}, 530),
])
def test_doubtful_servers_get_a_page_and_a_fresh_connection(instance, replies, status):
    """Each failure answers with its status; a control connection whose replies were in doubt is never
    used again."""
    server = raw_ftp(instance, replies=replies, files={"f.txt": b"file"})
    instance.start(*instance.access_logs())
    url = f"ftp://127.0.0.1:{server.port}/f.txt"
    assert fetch(instance, url)[0] == status
    assert f"/{status} " in records(instance, 1)[-1]
    if status != 404:
        fetch(instance, url)
        assert server.sessions == 2
    server.stop()


def test_active_data_from_another_host_is_refused(instance):
    server = raw_ftp(instance, files={"f.txt": b"EVIL"}, port_from="127.0.0.2")
    set_field(instance, "ftp", "passive", "false")
    instance.start()
    status, _, body = fetch(instance, f"ftp://127.0.0.1:{server.port}/f.txt")
    assert status >= 400 and b"EVIL" not in body
    assert "data connection from 127.0.0.2 refused" in instance.log_text()
    server.stop()


def test_line_breaks_in_the_login_are_refused_before_anything_is_sent(instance):
    server = raw_ftp(instance)
    instance.start()
    # curl will not send such a URL: the request is written by hand.
    request = f"GET ftp://a%0d%0aDELE%20x:pw@127.0.0.1:{server.port}/ HTTP/1.1\r\nHost: x\r\n\r\n"
    answer = raw_exchange(instance.port, request.encode())
    assert answer.startswith(b"HTTP/1.1 400") and server.commands == []
    server.stop()


def test_an_endless_listing_is_cut(instance):
    def endless(data):
        line = b"-rw-r--r-- 1 u g 1 Jan 01 2020 " + b"n" * 60 + b"\r\n"
        while True:
            data.sendall(line * 100)

    server = raw_ftp(instance, listing=endless)
    set_field(instance, "general", "maxdbuffer", "64K")
    instance.start()
    status, _, body = fetch(instance, f"ftp://127.0.0.1:{server.port}/")
    assert status == 200 and b"The listing was cut" in body
    server.stop()


# A file whose listing says less than it holds: 1000 bytes listed, 10 KiB sent.
LISTED = b"-rw-r--r-- 1 u g 1000 Jan 01 2020 f.bin\r\n"
WHOLE = bytes(range(256)) * 40


def size_reply(length):
    return lambda name: b"213 %d\r\n" % length if name == "f.bin" else b"550 no\r\n"


def codes(instance, count):
    return [line.split()[3] for line in records(instance, count)]


def test_a_file_longer_than_its_listing_is_served_and_stored_whole(instance):
    """The length comes from SIZE, not from the listing: the file is sent whole with it, and the
    copy stored is whole too."""
    server = raw_ftp(instance, listing=LISTED, files={"f.bin": WHOLE}, replies={"SIZE": size_reply(len(WHOLE))})
    instance.start(*instance.access_logs())
    url = f"ftp://127.0.0.1:{server.port}/f.bin"
    status, head, body = fetch(instance, url)
    assert status == 200 and body == WHOLE and f"Content-Length: {len(WHOLE)}" in head
    status, head, body = fetch(instance, url)
    assert status == 200 and body == WHOLE
    assert codes(instance, 2)[0] == "TCP_MISS/200" and codes(instance, 2)[1].endswith("HIT/200")
    server.stop()


@pytest.mark.parametrize("version, framing", [("--http1.1", "Transfer-Encoding: chunked"), ("--http1.0", None)])
def test_without_size_the_body_is_chunked_or_ends_with_the_close(instance, version, framing):
    server = raw_ftp(instance, listing=LISTED, files={"f.bin": WHOLE})
    instance.start()
    status, head, body = fetch(instance, f"ftp://127.0.0.1:{server.port}/f.bin", version)
    assert status == 200 and body == WHOLE and "Content-Length" not in head
    assert (framing in head) if framing else "chunked" not in head
    server.stop()


@pytest.mark.parametrize("sent, size, end, version", [
    (WHOLE[:5000], len(WHOLE), b"226 done\r\n", "--http1.1"),  # short of SIZE
    (WHOLE, 5000, b"226 done\r\n", "--http1.1"),               # longer than SIZE
    (WHOLE, len(WHOLE), b"426 aborted\r\n", "--http1.1"),      # every byte, then the server's failure
    (WHOLE[:5000], None, b"426 aborted\r\n", "--http1.1"),     # no SIZE: chunks without the last one
    (WHOLE[:5000], None, b"426 aborted\r\n", "--http1.0"),     # no SIZE: a reset, not the close
], ids=["short", "long", "426-sized", "426-chunked", "426-close"])
def test_a_transfer_that_is_not_the_servers_file_is_reset_and_never_stored(instance, sent, size, end, version):
    """The client cannot take a cut or overlong body for the file: curl sees the transfer fail, the
    record says 502, and the next request is no hit."""
    replies = {"SIZE": size_reply(size)} if size else {}
    server = raw_ftp(instance, listing=LISTED, files={"f.bin": sent}, replies=replies, transfer_end=end)
    instance.start(*instance.access_logs())
    url = f"ftp://127.0.0.1:{server.port}/f.bin"
    for _ in range(2):
        done = curl(instance, "-s", "-o", "/dev/null", version, url)
        assert done.returncode != 0
    assert [code.split("/")[1] for code in codes(instance, 2)] == ["502", "502"]
    assert "HIT" not in codes(instance, 2)[1]
    server.stop()


@pytest.mark.parametrize("size, end, status", [
    (12000, b"226 done\r\n", 200),
    (12000, b"426 aborted\r\n", 502),
    (6000, b"226 done\r\n", 502),
], ids=["whole", "426", "long"])
def test_a_held_file_is_answered_once_the_server_confirmed_it(instance, size, end, status):
    """A file held for the body filters (here for the "raw" view) is read whole, then answered only
    when it is the file SIZE announced and the server confirmed it; otherwise a 502 page."""
    text = b"hello world " * 1000
    server = raw_ftp(instance, listing=LISTED, files={"f.bin": text}, replies={"SIZE": size_reply(size)},
                     transfer_end=end)
    instance.start(*instance.access_logs())
    got, _, body = fetch(instance, f"ftp://xx--raw.127.0.0.1:{server.port}/f.bin")
    assert got == status and body.count(b"hello world") == (1000 if status == 200 else 0)
    assert f"/{status} " in records(instance, 1)[-1]
    server.stop()


def wait_lines(_):
    while True:
        yield b"150 wait\r\n"
        time.sleep(1.5)


def wait_bytes(_):
    yield b"150 "
    while True:
        time.sleep(0.5)
        yield b"w"


@pytest.mark.parametrize("trickle", [wait_lines, wait_bytes])
def test_a_server_that_keeps_saying_wait_is_given_up_in_time(instance, trickle):
    """Preliminary replies, or a line one byte at a time, never end the wait for a final reply: the
    whole exchange of a command is bounded by the FTP timeout (2 s here; asserted: within 3 times
    that, where a wait that restarted with each line would run until curl gives up)."""
    server = raw_ftp(instance, replies={"CWD": trickle}, files={"f.txt": b"file"})
    instance.start(*instance.access_logs())
    started = time.monotonic()
    status, _, _ = fetch(instance, f"ftp://127.0.0.1:{server.port}/f.txt")
    assert status == 503 and time.monotonic() - started < 6
    assert "/503 " in records(instance, 1)[-1]
    server.stop()


def test_anonymous_files_are_cached_and_revalidated_by_the_listing(instance, vsftpd):
    """A stored anonymous file is served again after the listing shows the same date, and fetched
    anew once the date changed."""
    path = vsftpd.root / "pub" / "cached.txt"
    path.write_bytes(b"first\n")
    os.utime(path, (1_600_000_000, 1_600_000_000))
    # Every hit is revalidated (the rule that keeps what origins allow, after the package rules).
    edit_config(instance, "<comment>Keep what origins allow</comment>(.*?)<lastmod_min>0</lastmod_min>",
                r"<comment>Keep what origins allow</comment>\1<lastmod_min>1000000000</lastmod_min>", regex=True)
    instance.start(*instance.access_logs())
    url = f"ftp://127.0.0.1:{vsftpd.port}/pub/cached.txt"
    retrieved = lambda: vsftpd.log_text().count('"RETR cached.txt"')
    assert fetch(instance, url)[2] == b"first\n" and retrieved() == 1
    assert fetch(instance, url)[2] == b"first\n" and retrieved() == 1
    path.write_bytes(b"second\n")
    os.utime(path, (1_600_300_000, 1_600_300_000))  # the listing shows days only
    assert fetch(instance, url)[2] == b"second\n" and retrieved() == 2
    codes = [line.split()[3] for line in records(instance, 3)]
    assert codes == ["TCP_MISS/200", "TCP_REFRESH_HIT/200", "TCP_REFRESH_MISS/200"]


def test_a_path_that_became_a_directory_loses_its_stored_copy(instance, vsftpd):
    """A stored file whose path is a directory when the copy is revalidated is dropped from the
    cache, not kept beside the redirect to the directory."""
    path = vsftpd.root / "pub" / "turns"
    path.write_bytes(b"a file for now\n")
    path.chmod(0o644)
    os.utime(path, (1_600_000_000, 1_600_000_000))
    edit_config(instance, "<comment>Keep what origins allow</comment>(.*?)<lastmod_min>0</lastmod_min>",
                r"<comment>Keep what origins allow</comment>\1<lastmod_min>1000000000</lastmod_min>", regex=True)
    instance.start(*instance.access_logs())
    url = f"ftp://127.0.0.1:{vsftpd.port}/pub/turns"
    shown = lambda: curl(instance, f"ftp://xx--cache.127.0.0.1:{vsftpd.port}/pub/turns").stdout.decode()
    try:
        assert fetch(instance, url)[2] == b"a file for now\n"
        assert "<tr><td>Size</td>" in shown()
        path.unlink()
        path.mkdir()
        path.chmod(0o755)
        status, head, _ = fetch(instance, url)
        assert status == 302 and f"Location: {url}/" in head
        assert "Nothing found" in shown()
        assert records(instance, 3)[2].split()[3] == "TCP_REFRESH_MISS/302"
    finally:
        path.rmdir() if path.is_dir() else path.unlink()


def test_a_login_is_pooled_for_whoever_presents_it_exactly(instance, pyftpd):
    """The control connection logged in with a URL's user and password serves the next client
    with the same login; a password that differs only in letter case logs in anew (and is
    refused), and the pool's lines never show a password."""
    (pyftpd.home / "pooled.txt").write_bytes(b"pooled\n")
    instance.start(*instance.access_logs(), "-d", str(2**28 - 1))
    logins = lambda: pyftpd.log_text().count("USER 'alice' logged in")
    before = logins()
    url = f"ftp://alice:secret@127.0.0.1:{pyftpd.port}/pooled.txt"
    for _ in range(3):  # one curl each: three client connections
        status, _, body = fetch(instance, url)
        assert status == 200 and body == b"pooled\n"
    assert logins() - before == 1
    assert fetch(instance, f"ftp://alice:Secret@127.0.0.1:{pyftpd.port}/pooled.txt")[0] == 530
    assert fetch(instance, url)[2] == b"pooled\n" and logins() - before == 1
    assert "Connection Pool: hit [shared] : ftp://alice:*@127.0.0.1" in instance.log_text()
    # A raw command may leave the session changed (here a restart offset): its connection is not
    # pooled, and the next client gets the whole file on a fresh login.
    listing = f"ftp://alice:secret@127.0.0.1:{pyftpd.port}/"
    _, _, body = fetch(instance, listing + "?action=raw&argument=REST%203", "-e", f"ftp://127.0.0.1:{pyftpd.port}/")
    assert b"350" in body
    assert fetch(instance, url)[2] == b"pooled\n" and logins() - before == 2
    assert "secret" not in instance.log_text().lower()


def test_login_transfer_and_listing_log_lines(instance, pyftpd):
    """With debug lines on: the reply to PASS as the server wrote it, the reason of a refused
    password, the buffering decision of a file and the columns of each listing line."""
    (pyftpd.home / "logged.txt").write_bytes(b"logged\n")
    instance.start("-d", str(2**28 - 1))
    base = f"ftp://alice:secret@127.0.0.1:{pyftpd.port}/"
    assert fetch(instance, f"ftp://alice:wrong@127.0.0.1:{pyftpd.port}/")[0] == 530
    assert fetch(instance, base + "logged.txt")[2] == b"logged\n"
    assert fetch(instance, base)[0] == 200
    log = instance.log_text()
    for line in ("ftp: [IP:127.0.0.1] authentication failed for user: alice, reason: invalid password",
                 "FTP: response: 230 Login successful.",
                 "[IP:127.0.0.1] buffering: 0 processing: 1",
                 "FTP: columns: 9: parsing ftp dir entry: -rw-r--r--"):
        assert line in log, line
    assert "FTP: response: 530" in log and "wrong" not in log
