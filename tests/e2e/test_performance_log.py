"""The performance log of a running proxy: the legend, a row every 2 seconds, rotation on SIGUSR1."""
import gzip
import re
import signal

from conftest import performance_value, set_general, wait_for

COLUMNS = 63
LEGEND_START = "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , "
LEGEND_END = " , System Time Delta , Total Time Delta\n"


def finished_rows(path, count):
    """The first `count` rows once a later one has begun (so none is still being written), else None."""
    if not path.exists():
        return None
    text = path.read_text()
    legend, newline, rest = text.partition("\n")
    lines = rest.split("\n")
    if not newline or len(lines) < count + 2:
        return None
    assert text.startswith(LEGEND_START) and (legend + "\n").endswith(LEGEND_END)
    assert lines[0] == "", "an empty line separates the legend from the rows"
    return [line.split(",") for line in lines[1:count + 1]]


def test_rows_every_two_seconds_and_rotation(instance):
    path = instance.dir / "perf.log"
    instance.start("-r", str(path))

    rows = wait_for(lambda: finished_rows(path, 3), timeout=30, what="three performance rows")
    for row in rows:
        assert len(row) == COLUMNS
        assert re.fullmatch(r"\d{14}", row[0])
        assert int(row[6]) > 0, "spare thread slots come from the thread table"
    elapsed = [int(row[1]) for row in rows]
    assert elapsed[0] == 0, "the first row of a file shows elapsed time 0"
    assert elapsed[0] < elapsed[1] < elapsed[2]

    instance.proc.send_signal(signal.SIGUSR1)
    rotated = wait_for(lambda: instance.rotated("perf.log"), what="a rotated performance log")
    assert re.fullmatch(r"\d{14}-perf\.log", rotated[0].name)
    assert rotated[0].read_text().startswith(LEGEND_START)
    assert not rotated[0].read_text().endswith("\n"), "a row ends without a newline"

    fresh = wait_for(lambda: finished_rows(path, 1), timeout=20, what="rows in a new performance log")
    assert int(fresh[0][1]) == 0, "the first row after a rotation shows elapsed time 0"
    assert "failed to" not in instance.log_text()
    assert instance.stop() == 0


def test_rotated_file_is_gzipped_with_the_access_logs(instance):
    path = instance.dir / "perf.log"
    instance.start("-r", str(path), *instance.access_logs(), "-j", "1")
    wait_for(lambda: finished_rows(path, 1), timeout=20, what="a performance row")
    instance.proc.send_signal(signal.SIGUSR1)
    rotated = wait_for(lambda: instance.rotated("perf.log.gz"), what="a gzipped performance log")
    assert re.fullmatch(r"\d{14}-perf\.log\.gz", rotated[0].name)
    assert gzip.decompress(rotated[0].read_bytes()).decode().startswith(LEGEND_START)
    assert not instance.rotated("perf.log"), "only the compressed copy stays"
    wait_for(lambda: finished_rows(path, 1), timeout=20, what="rows in a new performance log")


def test_counters_move_with_traffic(instance):
    import socket
    path = instance.dir / "perf.log"
    set_general(instance, "timeout", 1)  # silent new clients go to the pool after a second
    instance.start("-r", str(path))
    wait_for(lambda: path.exists() and path.read_text().partition("\n")[0], what="the legend")

    clients = [socket.create_connection(("127.0.0.1", instance.port)) for _ in range(30)]

    def latest(column):
        return performance_value(instance, column, path)
    wait_for(lambda: latest("Client Connections in Pool") == 30, timeout=30, what="30 pooled clients")
    for c in clients[:10]:
        c.close()
    wait_for(lambda: (latest("Client Connections Closed") or 0) >= 10, timeout=30, what="10 closed connections")
    assert latest("Client Connections Handled") >= 30, "the highest client id handled"
    assert instance.stop() == 0
    for c in clients[10:]:
        c.close()
