#!/usr/bin/python3
"""The HTTP caching test suite (npm package http-cache-tests) through Korvane and through Squid.

One origin (the suite's own server, on loopback), then for each proxy: a fresh proxy with an empty
cache, the suite's command-line client sending every request through it, the proxy stopped. Writes
results-korvane.json and results-squid.json (the client's raw output) and results.md (the table)
beside this file, and fails when a required test that Squid passes does not pass through Korvane,
unless exceptions.txt names it with the rule that decides it.

Environment:
  KORVANE_BIN                  the proxy under test (default build/release/korvane)
  CACHE_TESTS_NO_GATE=1        report without failing
  CACHE_TESTS_REQUEST_TIMEOUT  seconds one request may take before its test fails (default 30)

`run.py --id TEST-ID [--proxy squid]` runs one test through Korvane (or Squid) with the suite's
dump of every request and response, and writes nothing.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from string import Template
from types import SimpleNamespace

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
SUITE = HERE / "node_modules" / "http-cache-tests"

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import free_port, listening, set_field  # noqa: E402

START_TIMEOUT = 30      # seconds for a server to listen
STOP_TIMEOUT = 10       # seconds for a server to exit after SIGTERM
CLIENT_TIMEOUT = 600    # seconds for one whole pass of the suite

PROXIES = ("korvane", "squid")
LABEL = {"korvane": "Korvane", "squid": "Squid"}

KINDS = ("required", "optimal", "check")  # what the suite asks of a cache: must, should, how it does

# The suite's own verdicts (its lib/display.mjs), in words.
PASSED = ("pass", "yes")
ORDER = ("pass", "fail", "not optimal", "yes", "no", "dependency failed", "setup failed", "retried",
         "harness failed", "not run")


# ---- the suite's tests ----------------------------------------------------------------------------

# Lists the tests in the order the client runs them (its own list, then the surrogate tests), with
# what the verdict and the table need.
LIST_TESTS = r"""
const dir = process.argv[1]
const { default: suites } = await import(dir + '/tests/index.mjs')
const { default: surrogate } = await import(dir + '/tests/surrogate-control.mjs')
const out = []
for (const suite of [...suites, surrogate]) {
  for (const test of suite.tests) {
    const interim = test.requests.some(r =>
      (r.response_status && r.response_status[0] < 200) ||
      (r.request_headers || []).some(h => h[0].toLowerCase() === 'expect'))
    out.push({ suite: suite.name, id: test.id, kind: test.kind || 'required',
               depends_on: test.depends_on || [], browser_only: test.browser_only === true, interim })
  }
}
console.log(JSON.stringify(out))
"""


def list_tests():
    done = subprocess.run(["node", "--input-type=module", "-e", LIST_TESTS, str(SUITE)],
                          capture_output=True, text=True, timeout=60, check=True)
    return json.loads(done.stdout)


def verdict(tests, test_id, results):
    """The suite's verdict on one test from one run's raw results, dependencies included."""
    test, result = tests[test_id], results.get(test_id)
    if result is None:
        return "not run"
    for dependency in test["depends_on"]:
        if verdict(tests, dependency, results) not in PASSED:
            return "dependency failed"
    if isinstance(result, list) and result[0] == "Setup":
        return "retried" if result[1] == "retry" else "setup failed"
    if result is False:
        return "harness failed"
    passed = result is True
    if test["kind"] == "optimal":
        return "pass" if passed else "not optimal"
    if test["kind"] == "check":
        return "yes" if passed else "no"
    return "pass" if passed else "fail"


def read_exceptions(path):
    """exceptions.txt: {test id: rule}; lines of "id<TAB>rule", "#" comments and blank lines."""
    rules = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        test_id, tab, rule = line.partition("\t")
        if not tab or not test_id.strip() or not rule.strip():
            sys.exit(f"{path.name}:{number}: expected a test id, a tab and the rule that decides it")
        rules[test_id.strip()] = rule.strip()
    return rules


# ---- processes ------------------------------------------------------------------------------------

class Stop(Exception):
    """A signal asked the run to end; the finally blocks stop what it started."""


def on_signal(number, _frame):
    raise Stop(signal.Signals(number).name)


def wait_listening(proc, port, what, log):
    deadline = time.monotonic() + START_TIMEOUT
    while not listening(port):
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited ({proc.returncode}) before listening:\n{tail(log)}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not listen on port {port} within {START_TIMEOUT} s:\n{tail(log)}")
        time.sleep(0.1)


def stop(proc):
    """Ends one process this run started, by its id: TERM, then KILL when it outstays STOP_TIMEOUT."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=STOP_TIMEOUT)


def tail(path, lines=30):
    return "\n".join(path.read_text(errors="replace").splitlines()[-lines:]) if path.exists() else ""


def spawn(args, log, **kwargs):
    # Output into files: nobody reads a pipe while the suite runs.
    with open(log, "ab") as out:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, **kwargs)


def start_origin(work):
    port = free_port()
    env = dict(os.environ, npm_config_protocol="http", npm_config_port=str(port),
               npm_config_pidfile=str(work / "origin.pid"))
    log = work / "origin.log"
    proc = spawn(["node", "--require", str(HERE / "origin-loopback.cjs"), "server/server.mjs"], log,
                 cwd=SUITE, env=env)
    try:
        wait_listening(proc, port, "the suite's origin", log)
    except BaseException:
        stop(proc)
        raise
    return proc, f"http://127.0.0.1:{port}"


def start_korvane(work, binary):
    """The shipped configuration with its own listener and logs in `work`."""
    d = work / "korvane"
    d.mkdir()
    shutil.copy(ROOT / "etc" / "config.xml", d / "config.xml")
    shutil.copy(ROOT / "etc" / "section.xml", d / "section.xml")
    port = free_port()
    files = SimpleNamespace(config=d / "config.xml")
    set_field(files, "network", "address", "127.0.0.1")
    set_field(files, "network", "port", port)
    log = d / "korvane.log"
    proc = spawn([binary, "-f", "-c", str(d / "config.xml"), "-s", str(d / "section.xml"), "-l", str(log),
                  "-a", str(d / "access.log"), "-e", str(d / "extended.log"), "-r", str(d / "performance.log")],
                 d / "stdout.txt", cwd=d)
    try:
        wait_listening(proc, port, "korvane", log)
    except BaseException:
        stop(proc)
        raise
    return proc, port


def start_squid(work):
    """Squid with a memory and a disk cache of its own, made empty by `squid -z` first."""
    d = work / "squid"
    d.mkdir()
    d.chmod(0o777)  # started as root, squid works as its own user
    port = free_port()
    conf = d / "squid.conf"
    conf.write_text(Template((HERE / "squid.conf.in").read_text()).substitute(port=port, dir=d))
    log = d / "cache.log"
    made = subprocess.run(["squid", "-N", "-z", "-f", str(conf)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    if made.returncode != 0 or not (d / "cache" / "00").is_dir():
        raise RuntimeError(f"squid -z failed ({made.returncode}):\n{made.stdout}{made.stderr}{tail(log)}")
    proc = spawn(["squid", "-N", "-f", str(conf)], d / "stdout.txt")
    try:
        wait_listening(proc, port, "squid", log)
    except BaseException:
        stop(proc)
        raise
    return proc, port


def run_client(origin, proxy_port, test_id=""):
    """One pass of the suite's client through the proxy on proxy_port; the completed process."""
    # The client reads its options as npm hands them over; an empty id means every test.
    env = dict(os.environ, npm_config_base=origin, npm_config_id=test_id, npm_package_config_id=test_id,
               CACHE_TESTS_PROXY=f"http://127.0.0.1:{proxy_port}")
    return subprocess.run(["node", "--no-warnings", "--require", str(HERE / "via-proxy.cjs"), "cli.mjs"],
                          cwd=SUITE, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=CLIENT_TIMEOUT)


def one_pass(work, proxy, origin, binary, test_id=""):
    """A fresh proxy, one pass of the client through it, the proxy stopped; the client's output."""
    proc, port = start_korvane(work, binary) if proxy == "korvane" else start_squid(work)
    try:
        done = run_client(origin, port, test_id)
    finally:
        stop(proc)
    if test_id:
        return done.stdout + done.stderr
    try:
        results = json.loads(done.stdout)
    except json.JSONDecodeError:
        raise RuntimeError(f"the suite's client gave no results through {LABEL[proxy]} "
                           f"({done.returncode}):\n{done.stdout[-3000:]}{done.stderr[-3000:]}") from None
    if done.returncode != 0 or not results:
        raise RuntimeError(f"the suite's client failed through {LABEL[proxy]} ({done.returncode}):\n"
                           f"{done.stderr[-3000:]}")
    return results


# ---- the report -----------------------------------------------------------------------------------

def note(test, rules):
    if test["id"] in rules:
        return f"excepted: {rules[test['id']]}"
    if test["interim"]:
        return "needs an interim (1xx) response"
    if test["browser_only"]:
        return "browser only: the command-line client does not run it"
    return ""


def totals(tests, verdicts):
    """{kind: {verdict: count}} over the tests that ran."""
    out = {kind: {} for kind in KINDS}
    for test in tests:
        if not test["browser_only"]:
            counts = out[test["kind"]]
            counts[verdicts[test["id"]]] = counts.get(verdicts[test["id"]], 0) + 1
    return out


def spelled(counts):
    return ", ".join(f"{counts[v]} {v}" for v in ORDER if v in counts)


def write_table(path, tests, verdicts, rules, about):
    lines = ["# HTTP caching tests: Korvane beside Squid", "",
             "Generated by `make cache-tests` (tests/cache-tests/run.py); README.md says how to read it.", "",
             *[f"- {line}" for line in about], "",
             "| test | kind | Korvane | Squid | note |", "|---|---|---|---|---|"]
    for test in tests:
        k, s = (verdicts[p][test["id"]] for p in PROXIES)
        lines.append(f"| {test['id']} | {test['kind']} | {k} | {s} | {note(test, rules)} |")
    lines += ["", "## Totals", "", "| kind | tests | Korvane | Squid |", "|---|---|---|---|"]
    counted = {p: totals(tests, verdicts[p]) for p in PROXIES}
    for kind in KINDS:
        n = sum(counted["korvane"][kind].values())
        lines.append(f"| {kind} | {n} | {spelled(counted['korvane'][kind])} | {spelled(counted['squid'][kind])} |")
    path.write_text("\n".join(lines) + "\n")
    return counted


def describe_run(binary):
    head = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                          capture_output=True, text=True, timeout=30).stdout.strip()
    squid = subprocess.run(["squid", "-v"], capture_output=True, text=True, timeout=30).stdout.splitlines()
    suite = json.loads((SUITE / "package.json").read_text())["version"]
    return [f"Run: {time.strftime('%Y-%m-%d %H:%M %Z')}",
            f"Korvane: {os.path.relpath(binary, ROOT)}, checkout {head or 'unknown'}, shipped etc/config.xml",
            f"Squid: {squid[0] if squid else 'unknown'}, memory and disk cache, tests/cache-tests/squid.conf.in",
            f"Suite: http-cache-tests {suite}, command-line client, every request through the proxy"]


# ---- main -----------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--id", help="run one test, show its exchanges and write nothing")
    parser.add_argument("--proxy", choices=PROXIES, default="korvane", help="the proxy for --id")
    options = parser.parse_args()

    binary = os.path.abspath(os.environ.get("KORVANE_BIN") or ROOT / "build" / "release" / "korvane")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no korvane binary at {binary} (build it, or name it with KORVANE_BIN)")
    if not (SUITE / "cli.mjs").exists():
        sys.exit(f"the suite is not installed: cd {HERE.relative_to(ROOT)} && npm ci --no-audit --no-fund")
    rules = read_exceptions(HERE / "exceptions.txt")
    tests = list_tests()
    by_id = {t["id"]: t for t in tests}
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)

    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="korvane-cache-tests-"))
    work.chmod(0o755)
    origin = None
    try:
        origin, origin_url = start_origin(work)
        if options.id:
            if options.id not in by_id:
                sys.exit(f"no test {options.id}")
            print(one_pass(work, options.proxy, origin_url, binary, options.id))
            return 0
        results = {}
        for proxy in PROXIES:
            print(f"cache-tests: {len(tests)} tests through {LABEL[proxy]}", flush=True)
            results[proxy] = one_pass(work, proxy, origin_url, binary)
    except Stop as stopped:
        print(f"cache-tests: stopped ({stopped})", file=sys.stderr)
        return 130
    except (RuntimeError, subprocess.SubprocessError) as error:
        print(f"cache-tests: {error}", file=sys.stderr)
        return 2
    finally:
        if origin is not None:
            stop(origin)
        shutil.rmtree(work, ignore_errors=True)

    for proxy in PROXIES:
        (HERE / f"results-{proxy}.json").write_text(json.dumps(results[proxy], indent=2) + "\n")
    verdicts = {p: {t["id"]: verdict(by_id, t["id"], results[p]) for t in tests} for p in PROXIES}
    counted = write_table(HERE / "results.md", tests, verdicts, rules, describe_run(binary))

    for kind in KINDS:
        for proxy in PROXIES:
            print(f"cache-tests: {kind:8} {LABEL[proxy]:8} {spelled(counted[proxy][kind])}")
    print(f"cache-tests: {time.monotonic() - started:.0f} s; results in {HERE.relative_to(ROOT)}/results.md")

    for test_id in rules:
        if test_id not in by_id:
            print(f"cache-tests: exceptions.txt names {test_id}, which the suite does not have")
        elif verdicts["korvane"][test_id] == "pass":
            print(f"cache-tests: {test_id} passes through Korvane now; its exception can go")
    behind = [t["id"] for t in tests
              if t["kind"] == "required" and not t["browser_only"] and not t["interim"]
              and t["id"] not in rules
              and verdicts["squid"][t["id"]] == "pass" and verdicts["korvane"][t["id"]] != "pass"]
    if behind:
        print(f"cache-tests: {len(behind)} required tests pass through Squid but not through Korvane:")
        for test_id in behind:
            print(f"  {test_id} ({verdicts['korvane'][test_id]})")
        if os.environ.get("CACHE_TESTS_NO_GATE") != "1":
            return 1
        print("cache-tests: CACHE_TESTS_NO_GATE=1, reported only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
