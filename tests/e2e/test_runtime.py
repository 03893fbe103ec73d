"""The process runtime seen from outside: command line, start-up, signals, PID file, privileges."""
import os
import pwd
import shutil
import re
import signal
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import (Instance, add_entry, curl, edit_config, entry, free_port, korvane_binary, listening,
                      raw_exchange, set_field, set_general, wait_for)

VERSION = "Tessel Edition - VERSION - NTLM.RC4.3.8.0 - BUILD - 20121027\n"


def test_version_and_help(instance):
    result = instance.run("-v")
    assert (result.returncode, result.stdout, result.stderr) == (0, VERSION, "")


    bare = subprocess.run([korvane_binary()], capture_output=True, text=True, timeout=30)
    assert bare.returncode == 0 and bare.stdout == ""
    assert "\n" + VERSION.rstrip("\n") + "\nUsage: " in bare.stderr
    assert " -c <file>            : location of config file (required)\n" in bare.stderr

    helped = instance.run("-h")
    assert (helped.returncode, helped.stderr) == (0, bare.stderr)

    malformed = instance.run("-P", "100")
    assert malformed.returncode == 1 and "Usage: " in malformed.stderr


@pytest.mark.parametrize("args, message", [
    (["-s", "/etc/hostname"], "config file option missing\n"),
    (["-c", "/nonexistent/config.xml", "-s", "/etc/hostname"], "couldn't stat /nonexistent/config.xml\n"),
    (["-c", "/etc/hostname"], "section file option missing\n"),
    (["-c", "/etc/hostname", "-s", "/nonexistent/s.xml"], "couldn't stat /nonexistent/s.xml\n"),
])
def test_missing_files(args, message):

    result = subprocess.run([korvane_binary(), "-f", *args], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stderr) == (1, message)


def test_foreground_start_and_term(instance):
    proc = instance.start()
    assert instance.stop() == 0
    log = instance.log_text()
    assert "Received TERM Signal to EXIT" in log
    assert "advice: Received TERM Signal to EXIT" in instance.stdout_path.read_text(), \
        "foreground mode echoes the log"


def test_usr1_rotates_the_native_log(instance):
    instance.start("-j", "2")
    instance.proc.send_signal(signal.SIGUSR1)

    old = wait_for(lambda: instance.rotated("korvane.log"), what="a rotated native log")
    assert "Recieved Signal for Log Rotation" in old[0].read_text()
    instance.proc.send_signal(signal.SIGUSR2)
    instance.wait_log("Received Test Signal for USR2")
    assert "Recieved Signal" not in instance.log_text(), "new lines go to a fresh file"
    assert instance.stop() == 0


def test_usr1_rotates_the_access_logs(instance, nginx):
    instance.start("-j", "2", *instance.access_logs())
    result = curl(instance, "-o", "/dev/null", f"http://127.0.0.1:{nginx.http_port}/index.html")
    assert result.returncode == 0, result.stderr
    wait_for(lambda: instance.extended_log.exists(), what="the extended log")
    instance.proc.send_signal(signal.SIGUSR1)
    for name in ("access.log", "extended.log"):
        old = wait_for(lambda: instance.rotated(name), what="a rotated " + name)
        assert "/index.html" in old[0].read_text()
    assert instance.stop() == 0


def test_malformed_configuration_is_located_at_start_and_by_the_check(instance):
    instance.config.write_text("<korvane>\n  <general>\n</korvane>\n")
    started = instance.run("-f")
    checked = instance.run("-n")
    assert (started.returncode, checked.returncode) == (1, 1)
    line = f"{instance.config}:3:3: error: the file does not parse: Start-end tags mismatch\n"
    assert started.stderr == line and checked.stderr == line
    assert "System Unstable" not in started.stdout + instance.log_text()


def test_configuration_check(instance):
    """-n loads both files and reports every problem; it opens nothing and writes no log."""
    # The shipped files are fit to start, without a warning; a proxy holding the port does not matter.
    with _held(instance.port):
        result = instance.run("-n")
    assert (result.returncode, result.stderr) == (
        0, f"{instance.config}, {instance.section}: fit to start (0 warnings)\n")
    assert not instance.log.exists()

    # Elements nothing reads are warnings; a flawed value is an error, named and located; all are listed.
    edit_config(instance, "<cafile></cafile>", "<cafile></cafile><listenport>3128</listenport>")
    set_general(instance, "ctimeout", "soon")
    result = instance.run("-n")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"{_place(instance.config, '<listenport>')}: warning: section network: unknown element listenport: ignored",
        f"{_place(instance.config, '<ctimeout>')}: error: section general, element settings, field ctimeout: "
        "must be an integer, but it is given value soon",
    ]

    # A malformed schema is located in its own file.
    instance.section.write_text("<section>\n  <general>\n</section>\n")
    result = instance.run("-n")
    assert (result.returncode, result.stderr) == (
        1, f"{instance.section}:3:3: error: the file does not parse: Start-end tags mismatch\n")


def test_check_refuses_a_configuration_without_listener(instance):
    set_field(instance, "network", "enabled", "false")
    result = instance.run("-n")
    assert result.returncode == 1 and "no enabled listening entry with a port" in result.stderr
    assert instance.run("-n", "-L", "127.0.0.1:3128").returncode == 0


def test_broken_schema_stops_startup(instance):
    instance.section.write_text("<section><general>")
    result = instance.run("-f")
    assert result.returncode == 1
    log = instance.log_text()
    assert "error: advice: Error when parsing section.xml: " in log
    assert "warning: Please correct errors in section.xml: " in log


def test_segfault_stops_with_status_one_and_a_backtrace(instance):
    instance.start()
    assert instance.stop(signal.SIGSEGV) == 1
    log = instance.log_text()
    assert "Received Signal for Segmentation violation" in log
    assert "korvane(" in log or "[0x" in log, "the backtrace reaches the native log"


def _daemon_pids(binary):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == binary:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def test_daemon_pid_file_second_instance_and_term(instance, tmp_path):
    # A private copy of the binary, so that its processes can be told apart from any other.
    binary = str(tmp_path / "korvane-daemon")
    shutil.copy(instance.binary, binary)
    instance.binary = binary
    launched = instance.run("-p", str(instance.pidfile))
    assert launched.returncode == 0
    pid = int(wait_for(lambda: instance.pidfile.exists() and instance.pidfile.read_text().strip(),
                       what="the PID file"))
    instance.wait_log("proxy hostname")
    assert _daemon_pids(binary) == [pid]

    second = instance.run("-p", str(instance.pidfile))
    assert second.returncode == 1, "the launcher waits for its daemon's start, which fails"
    assert f"korvane: already running as process {pid} (PID file {instance.pidfile})" in second.stderr
    assert _daemon_pids(binary) == [pid]
    assert instance.pidfile.read_text() == f"{pid}\n"

    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not _daemon_pids(binary), what="the daemon to stop")
    assert not instance.pidfile.exists()
    assert "Received TERM Signal to EXIT" in instance.log_text()


def test_daemon_replaces_a_stale_pid_file(instance, tmp_path):
    instance.pidfile.write_text("0\n")
    assert instance.run("-p", str(instance.pidfile)).returncode == 0
    pid = int(wait_for(lambda: instance.pidfile.read_text().strip() != "0" and instance.pidfile.read_text().strip(),
                       what="a new PID file"))
    instance.wait_log("proxy hostname")
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not instance.pidfile.exists(), what="the PID file to go")


@pytest.mark.skipif(os.geteuid() != 0, reason="changing user needs root")
def test_privilege_drop_takes_the_users_group():
    nobody = pwd.getpwnam("nobody")
    # The files must be reachable by nobody: pytest's own temporary tree is private to root.
    workdir = Path(tempfile.mkdtemp(prefix="korvane-e2e-"))
    os.chmod(workdir, 0o777)
    instance = Instance(workdir, korvane_binary())
    try:
        _check_privilege_drop(instance, nobody)
    finally:
        instance.kill()
        shutil.rmtree(workdir)


def _check_privilege_drop(instance, nobody):
    for path in (instance.config, instance.section):
        os.chmod(path, 0o644)
    instance.start("-u", "nobody")
    with open(f"/proc/{instance.proc.pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    assert fields["Uid"].split() == [str(nobody.pw_uid)] * 4
    assert fields["Gid"].split() == [str(nobody.pw_gid)] * 4
    assert "0" not in fields["Groups"].split()
    assert instance.stop() == 0


def test_unknown_user_or_group(instance):
    result = instance.run("-f", "-u", "no-such-user-korvane")
    assert (result.returncode, result.stderr) == (1, "getpwnam: unknown user\n")
    result = instance.run("-f", "-g", "no-such-group-korvane")
    assert (result.returncode, result.stderr) == (1, "getgrnam: unknown group\n")


def _place(path, text):
    """"file:line:column" of the first `text` in the file at `path`."""
    data = path.read_text()
    at = data.index(text)
    return f"{path}:{data.count(chr(10), 0, at) + 1}:{at - data.rfind(chr(10), 0, at)}"


def test_flawed_value_stops_startup_with_its_location(instance):
    set_general(instance, "ctimeout", "soon")
    result = instance.run("-f")
    assert result.returncode == 1
    located = (f"{_place(instance.config, '<ctimeout>')}: error: section general, element settings, field ctimeout: "
               "must be an integer, but it is given value soon\n")
    assert result.stderr == located
    log = instance.log_text()
    assert ("error: advice: flawed XML file, section general, element settings: ctimeout must be an integer, "
            "but it is given value soon\n") in log
    assert "System Unstable" not in log, "a configuration mistake is not a crash"


def test_shipped_configuration_names_the_proxy(instance):
    instance.start()
    assert "network: proxy hostname: localhost\n" in instance.log_text()
    instance.stop()
    instance.log.unlink()
    instance.start("-H", "proxy.example")
    assert "network: proxy hostname: proxy.example\n" in instance.log_text()
    assert instance.stop() == 0


@pytest.mark.parametrize("threads", ["1", "0"])
def test_too_few_threads_are_raised_to_what_the_proxy_needs(instance, nginx, threads):
    instance.start("-t", threads)
    assert "warning: MAXTHREADS 1 leaves no room for the service threads and two workers: raised to 10\n" \
        in instance.log_text()
    result = curl(instance, "-o", "-", f"http://127.0.0.1:{nginx.http_port}/index.html")
    assert result.returncode == 0 and result.stdout, result.stderr
    assert instance.stop() == 0, "the signal thread has its slot"


# ---- listeners and readiness ------------------------------------------------------------------------

class _held:
    """Something else listening on 127.0.0.1:port for the time of a `with` block."""

    def __init__(self, port):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.socket.close()


def _notify_socket(tmp_path):
    """A datagram socket standing for the service manager's, and the environment that names it."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(tmp_path / "notify"))
    return sock, dict(os.environ, NOTIFY_SOCKET=str(tmp_path / "notify"))


def test_busy_port_stops_with_one_line_and_no_readiness(instance, tmp_path):
    sock, env = _notify_socket(tmp_path)
    with _held(instance.port):
        result = subprocess.run(instance.args("-f"), capture_output=True, text=True, timeout=30, cwd=instance.dir,
                                env=env)
    assert result.returncode == 1
    # A sanitizer build adds its leak report (the Kerberos library keeps a principal it was refused).
    assert result.stderr.split("\n=====")[0].rstrip("\n") + "\n" == (f"korvane: no listener could be opened: 127.0.0.1:{instance.port} "
                             "(Address already in use)\n")
    assert f"failed to bind to 127.0.0.1:{instance.port}: Address already in use\n" in instance.log_text()
    sock.setblocking(False)
    with pytest.raises(BlockingIOError):
        sock.recv(256)


def test_a_daemon_that_cannot_listen_fails_its_launcher(instance, tmp_path):
    binary = str(tmp_path / "korvane-daemon")
    shutil.copy(instance.binary, binary)
    instance.binary = binary
    with _held(instance.port):
        result = instance.run()
    assert result.returncode == 1
    assert f"korvane: no listener could be opened: 127.0.0.1:{instance.port} (Address already in use)\n" in result.stderr
    assert "korvane: the proxy stopped during start-up; see " in result.stderr
    wait_for(lambda: not _daemon_pids(binary), what="the daemon to be gone")


def test_ready_only_once_the_port_accepts(instance, tmp_path):
    sock, env = _notify_socket(tmp_path)
    sock.settimeout(30)
    with open(tmp_path / "stdout.txt", "w") as out:
        instance.proc = subprocess.Popen(instance.args("-f"), stdout=out, stderr=subprocess.STDOUT, cwd=instance.dir,
                                         env=env)
    message = sock.recv(256)
    assert listening(instance.port), "the listener accepts when the manager is told"
    assert message == f"READY=1\nMAINPID={instance.proc.pid}\n".encode()
    assert instance.stop() == 0


def test_one_busy_listener_of_two_is_shown(instance):
    busy = free_port()
    add_entry(instance, "network", entry("listen", ["enabled", "comment", "port", "address"],
                                         {"enabled": "true", "port": busy, "address": "127.0.0.1"}))
    with _held(busy):
        instance.start()
    assert re.search(rf"\] error: network: failed to bind to 127\.0\.0\.1:{busy}: Address already in use$",
                     instance.log_text(), re.M), instance.log_text()
    page = raw_exchange(instance.port, b"GET http://korvane/connections HTTP/1.1\r\nHost: korvane\r\n"
                                       b"Connection: close\r\n\r\n").decode(errors="replace")
    assert f"<td>127.0.0.1:{instance.port}</td><td>listening</td>" in page
    assert f"<td>127.0.0.1:{busy}</td><td>failed to bind: Address already in use</td>" in page
    assert instance.stop() == 0


def test_listen_option_adds_a_listener(instance, nginx):
    extra = free_port()
    instance.start("-L", f"127.0.0.1:{extra}")
    wait_for(lambda: listening(extra), what="the -L listener")
    assert listening(instance.port), "beside the network section's"
    result = subprocess.run(["curl", "-sS", "-m", "20", "-x", f"http://127.0.0.1:{extra}", "-o", "/dev/null",
                             "-w", "%{http_code}", f"http://127.0.0.1:{nginx.http_port}/index.html"],
                            capture_output=True, text=True, timeout=30)
    assert result.stdout == "200", result.stderr
    assert instance.stop() == 0


@pytest.mark.parametrize("args, complaint", [
    (["-Q"], "unknown option -Q"),
    (["-L", "127.0.0.1"], "not an address and port: -L 127.0.0.1"),
    (["-L", "localhost:3128"], "not an address and port: -L localhost:3128"),
    (["-L", "127.0.0.1:70000"], "not an address and port: -L 127.0.0.1:70000"),
    (["-d"], "option needs an argument: -d"),
    (["stray"], "not an option: stray"),
])
def test_command_line_mistakes_print_the_usage(instance, args, complaint):
    result = instance.run("-f", *args)
    assert result.returncode == 2
    assert result.stderr.startswith(f"{instance.binary}: {complaint}\n") and "\nUsage: " in result.stderr
    assert not instance.log.exists(), "nothing started"


def test_quiet_start_with_an_empty_store_and_negotiate_off(instance):
    instance.start()
    # An address typed into the browser has no Referer: not an attack.
    page = raw_exchange(instance.port, b"GET http://korvane/stats HTTP/1.1\r\nHost: korvane\r\n"
                                       b"Connection: close\r\n\r\n")
    assert page.startswith(b"HTTP/1.1 200")
    assert instance.stop() == 0
    log = instance.log_text()
    for alarming in ("journal missing", "GSS_API", "Kerberos", "kerberos", "without referer"):
        assert alarming not in log, alarming
    assert " warning: " not in log and " error: " not in log, log

    # A store that holds objects but lost its journal is worth a warning.
    for journal in instance.cache_dir.glob("journal*"):
        journal.unlink()
    (instance.cache_dir / "0").mkdir(exist_ok=True)
    (instance.cache_dir / "0" / "object").write_text("x")
    instance.log.unlink()
    instance.start()
    assert instance.stop() == 0
    assert "journal missing, all cached objects have been lost" in instance.log_text()
