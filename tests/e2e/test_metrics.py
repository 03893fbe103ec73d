"""The interface's /metrics page as a scraper meets it: Debian's Prometheus scrapes it and its HTTP
API gives the series back; the page needs no Referer nor login, and a client without the
interface permission gets in only with the configured bearer token."""
import json
import re
import subprocess
import urllib.parse
import urllib.request

import pytest

from conftest import free_port, raw_exchange, set_general, stop_process, wait_for, wait_listening
from test_access import rule, set_access
from test_cache import Origin, get


def scrape(instance, *headers):
    """GET /metrics as a scraper sends it (origin form, no Referer); (status, head, body)."""
    lines = ["GET /korvane/metrics HTTP/1.1", f"Host: 127.0.0.1:{instance.port}", "Connection: close", *headers]
    answer = raw_exchange(instance.port, ("\r\n".join(lines) + "\r\n\r\n").encode())
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(errors="replace"), body.decode(errors="replace")


def samples(text):
    """{'name{labels}': value} of an exposition text."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            found[key] = float(value)
    return found


def miss_hit_and_refusal(instance):
    """A miss, then a hit of the same page, and a request refused (counted under the filter that
    refused it); returns once the three are recorded."""
    origin = Origin()
    try:
        url = f"http://127.0.0.1:{origin.port}/page"
        assert [get(instance, url)[1]["x-cache"].split()[0] for _ in range(2)] == ["MISS", "HIT"]
    finally:
        origin.stop()
    assert b"HTTP/1.1 403" in raw_exchange(instance.port, b"GET gopher://127.0.0.1/ HTTP/1.1\r\nHost: o\r\n\r\n")
    wait_for(lambda: len(instance.access_records()) >= 3, what="three records")


def test_prometheus_scrapes_the_metrics(instance, tmp_path):
    instance.start(*instance.access_logs())
    miss_hit_and_refusal(instance)

    status, head, body = scrape(instance)
    assert status == 200 and "Content-Type: text/plain; version=0.0.4" in head, head
    values = samples(body)
    assert values['korvane_requests_total{protocol="http"}'] >= 2
    assert values['korvane_cache_requests_total{kind="lookup",result="hit"}'] == 1
    assert values['korvane_cache_requests_total{kind="lookup",result="miss"}'] >= 1
    assert values['korvane_workers{state="busy"}'] >= 1, "the worker answering the scrape"
    assert values['korvane_process_resident_memory_bytes'] > 0
    assert values['korvane_filter_blocks_total{filter="security"}'] == 1, body
    # Every family is announced, and every sample belongs to an announced family.
    families = set(re.findall(r"^# TYPE (\w+) (?:counter|gauge)$", body, re.M))
    assert {key.split("{")[0] for key in values} <= families
    assert all(name.startswith("korvane_") for name in families)
    assert all(name.endswith("_total") for name in re.findall(r"^# TYPE (\w+) counter$", body, re.M))
    assert "127.0.0.1:" not in body.replace("# ", ""), "no per-client or per-URL label"

    # Debian's Prometheus, on loopback, scraping every second.
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(f"""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: korvane
    metrics_path: /korvane/metrics
    static_configs:
      - targets: ["127.0.0.1:{instance.port}"]
""")
    with open(tmp_path / "prometheus.out", "w") as out:
        prometheus = subprocess.Popen(["prometheus", f"--config.file={config}",
                                       f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                                       f"--web.listen-address=127.0.0.1:{port}"],
                                      stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_listening(port, timeout=30)

        def series():
            query = urllib.parse.urlencode({"query": 'korvane_requests_total{protocol="http"}'})
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?{query}", timeout=5) as answer:
                result = json.load(answer)["data"]["result"]
            return result and float(result[0]["value"][1])
        assert wait_for(series, timeout=30, what="the series in Prometheus") >= 2
    finally:
        stop_process(prometheus)
    # Scrapes are not warned about: no Referer is needed.
    assert "referer" not in instance.log_text(), instance.log_text()[-2000:]
    assert " /korvane/metrics " in instance.access_text() or "/metrics" in instance.access_text()


@pytest.mark.parametrize("authorization, status", [
    ("Bearer s3cret-token", 200),
    ("Bearer wrong", 403),
    (None, 403),
])
def test_a_client_without_the_interface_permission_needs_the_token(instance, authorization, status):
    set_general(instance, "metricstoken", "s3cret-token")
    set_access(instance, True, rule("allow", addresses="127.0.0.1", permissions="proxy,transparent,hostheader"))
    instance.start()
    got, _, body = scrape(instance, *([f"Authorization: {authorization}"] if authorization else []))
    assert got == status, body[:300]
    assert ("# TYPE korvane_requests_total counter" in body) == (status == 200)
    if status == 403:
        wait_for(lambda: "metrics request refused" in instance.log_text(), what="the refusal logged")
    assert "s3cret-token" not in instance.log_text(), "the token is never logged"
