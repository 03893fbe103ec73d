"""The process runtime seen from outside: command line, start-up, signals, PID file, privileges."""
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import Instance, curl, korvane_binary, set_general, wait_for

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


def test_unreadable_configuration_is_a_fatal_assertion(instance):
    instance.config.write_text("<korvane><general>")
    result = instance.run("-f")
    assert result.returncode == 1
    log = instance.log_text()
    assert "advice: System Unstable: Please Restart\n" in log
    assert "advice: ASSERTION: src/main:" in log and " in function config_load\n" in log
    assert "\nSystem Unstable: Please Restart" in result.stdout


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
    assert second.returncode == 0, "the launcher returns before the check"
    wait_for(lambda: _daemon_pids(binary) == [pid], what="the second instance to give up")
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


def test_flawed_value_stops_startup_with_its_location(instance):
    set_general(instance, "ctimeout", "soon")
    result = instance.run("-f")
    assert result.returncode == 1
    log = instance.log_text()
    assert ("error: advice: flawed XML file, section general, element settings: ctimeout must be an integer, "
            "but it is given value soon\n") in log
    assert " in function config_load\n" in log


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
