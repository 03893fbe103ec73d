"""Test PAM services: /etc/pam.d/<name> stacks that accept exactly the given users and passwords.

The stack runs tests/pam/check.sh through pam_exec.so expose_authtok. A wrong password or an
unknown user fails with PAM_AUTH_ERR (7), as a real password stack does; the account stack permits
everybody.

    service = pamservice.install("korvane-e2e", {"alice": "secret"}, workdir)
    ...  # start the proxy with -x korvane-e2e
    pamservice.remove("korvane-e2e")

questions=2 gives a stack that asks two questions through the conversation and checks both
answers: pam_ftp's "Password required for <user>." prompt replaces the answer to the first
question, and a second checker run reads it (pam_exec itself asks only while no password is known).
Its users must not be "ftp" or "anonymous", whom pam_ftp treats as guests.

install_userdb() gives a stack of pam_userdb alone, for servers under which pam_exec cannot work:
one that reaps its own children (Dante does) takes the checker's exit status from pam_exec, which
then fails every login. The users go into a Berkeley DB file (Python's dbm.ndbm is Berkeley DB on
Debian), passwords compared as they are.

Installing needs root (it writes /etc/pam.d). pam_exec runs the checker as the user the proxy runs
as: for a proxy started with -u, pass a workdir that user can reach through every parent directory
(pytest's tmp_path is not: its parents are private to root); tempfile.mkdtemp() under /tmp is.
install() makes workdir itself readable and traversable by everybody.
"""
import dbm.ndbm
import os
import shutil
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CHECKER = ROOT / "tests" / "pam" / "check.sh"
PAM_DIR = Path("/etc/pam.d")

# pam_exec fails with PAM_SYSTEM_ERR when the checker says no; this shape turns that into the
# PAM_AUTH_ERR of pam_deny, and into pam_permit's success when the checker says yes.
_CHECK = ("auth [success=1 default=ignore] pam_exec.so expose_authtok quiet {checker} {users}\n"
          "auth requisite pam_deny.so\n")


def _service_path(name: str) -> Path:
    if not name or "/" in name or name in (".", ".."):
        raise ValueError(f"not a PAM service name: {name!r}")
    return PAM_DIR / name


def _prepare(name: str, workdir):
    """The service file's path and the working directory, made readable for the proxy's user."""
    workdir = Path(workdir)
    if any(c.isspace() for c in str(workdir)):
        raise ValueError(f"PAM service files split at blanks: {workdir}")
    workdir.mkdir(parents=True, exist_ok=True)
    os.chmod(workdir, 0o755)
    return _service_path(name), workdir


def install(name: str, users: dict, workdir, questions: int = 1) -> Path:
    """Writes the checker and the users file into workdir and the service file; returns its path."""
    if questions not in (1, 2):
        raise ValueError("questions must be 1 or 2")
    service, workdir = _prepare(name, workdir)
    checker = workdir / "check.sh"
    shutil.copyfile(CHECKER, checker)
    os.chmod(checker, 0o755)
    users_file = workdir / "users"
    users_file.write_text("".join(f"{user}:{password}\n" for user, password in users.items()))
    os.chmod(users_file, 0o644)  # test data only: a proxy running as another user must read it

    check = _CHECK.format(checker=checker, users=users_file)
    stack = check
    if questions == 2:
        stack += "auth optional pam_ftp.so\n" + check
    stack += "auth required pam_permit.so\naccount required pam_permit.so\n"
    service.write_text(stack)
    return service


def install_userdb(name: str, users: dict, workdir) -> Path:
    """Writes the users database into workdir and a pam_userdb service file; returns its path."""
    service, workdir = _prepare(name, workdir)
    with dbm.ndbm.open(str(workdir / "users"), "n", 0o644) as db:  # writes users.db
        for user, password in users.items():
            db[user.encode()] = password.encode()
    service.write_text(f"auth required pam_userdb.so db={workdir / 'users'}\naccount required pam_permit.so\n")
    return service


def remove(name: str) -> None:
    """Removes the service file; a service that is not there is fine."""
    _service_path(name).unlink(missing_ok=True)
