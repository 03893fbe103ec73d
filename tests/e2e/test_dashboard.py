"""The interface's front page: "/" is a dashboard whose figures are those of /metrics and which runs
no other page, while every other path still reaches each page it begins."""
import re

from conftest import wait_for
from test_interface_pages import interface
from test_metrics import miss_hit_and_refusal, samples, scrape


def tiles(page):
    """{figure: (value, detail)} of the dashboard's tiles."""
    return {name: (value, detail) for name, value, detail in re.findall(
        r'<div class="tile" data-figure="([\w-]+)"><div class="tilelabel">[^<]*</div>'
        r'<div class="tilevalue">([^<]*)</div><div class="tilenote">(.*?)</div></div>', page)}


def test_dashboard_shows_the_figures_of_metrics_and_no_other_page(instance):
    instance.start(*instance.access_logs())
    miss_hit_and_refusal(instance)

    for path in ("/", "/?x=1"):
        def quiet():
            """The dashboard and a scrape once the workers of the requests above are done."""
            page = interface(instance, path)[1]
            values = samples(scrape(instance)[2])
            settled = tiles(page)["active-connections"][0] == "1" and values["korvane_connections_active"] == 1
            return settled and (page, values)
        page, values = wait_for(quiet, what="the dashboard's request the only one served")
        shown = tiles(page)
        assert list(shown) == ["requests", "hit-ratio", "bytes", "active-connections", "busy-workers", "errors",
                               "blocks", "peers"], page[-3000:]
        assert shown["requests"][0] == str(int(sum(v for k, v in values.items()
                                                   if k.startswith("korvane_requests_total"))))
        # One hit of two plain look-ups, as /metrics counts them.
        assert values['korvane_cache_requests_total{kind="lookup",result="hit"}'] == 1
        assert shown["hit-ratio"] == ("50%", "1 hits of 2 look-ups")
        assert shown["blocks"] == ("1", "security 1")
        # The dashboard's request and the scrape each count themselves, and nothing else runs.
        assert shown["active-connections"][0] == "1" and values["korvane_connections_active"] == 1
        assert shown["busy-workers"][0] == "1"
        assert shown["peers"] == ("-", "no parent proxies: direct")
        assert '<table class="charts">' in page and '<h1>Dashboard</h1>' in page
        assert '<li><a href="./" aria-current="page">Dashboard</a></li>' in page
        for other in ("Cache information", "Transferring", "Regular expression match", 'class="smalldialog"'):
            assert other not in page, f"another page ran on the dashboard: {other}"
        for link in ("connections", "stats", "cache", "log", "config", "save", "load", "password", "ldap"):
            assert f'<li><a href="{link}">' in page, link

    # Any other path keeps reaching every page it begins, in table order; none is current.
    head, page = interface(instance, "/c?")
    order = [page.index(marker) for marker in ("Transferring", "Cache information")]
    assert order == sorted(order) and "<h1>Dashboard</h1>" not in page
    assert 'aria-current="page"' not in page
