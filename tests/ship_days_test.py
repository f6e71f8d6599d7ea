#!/usr/bin/env python3
"""sample-ship and the folder's days as they change under it, against a real victoria-metrics
(without deduplication, so that a point sent twice is seen twice): a day compressed after it was
shipped halfway goes on in the middle; days that retention removed before they were shipped are
named and shipping goes on at the oldest day left; a day file replaced by another is named and sent
again from its start; --follow takes the records appended and the next day's file, and says so
when a record comes for a day it left.

usage: ship_days_test.py SAMPLE-SHIP"""
import gzip
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

SHIP = sys.argv[1] if len(sys.argv) > 1 else "sample-ship"
DAY_MS = 86_400_000
START = 1797379200000  # 2026-12-16T00:00:00Z
ENV = {**os.environ, "TZ": "UTC"}


def record(n, day=0):
    """Record n of the test's stream: a minute apart, its CPU idle counter 1000 n, one interface."""
    t = START + day * DAY_MS + n * 60_000
    return lib.record(t, (10 * n, 20 * n, 0, 1000 * n), {"eth0": [n + k for k in range(16)]})


def write_day(folder, day, numbers, name_day=None):
    path = os.path.join(folder, "2026-12-%02d.stream" % (16 + (day if name_day is None else name_day)))
    with open(path, "a") as f:
        f.write("".join(record(n, day) for n in numbers))
    return path


def compress(path):
    with open(path, "rb") as f, gzip.open(path + ".gz", "wb") as g:
        g.write(f.read())
    os.unlink(path)


def ship(args, timeout=120):
    return subprocess.run([SHIP, *args], capture_output=True, text=True, timeout=timeout, env=ENV)


def idle_points(engine, host):
    """{timestamp: [values]} of sampler_cpu's idle field for a host, every copy kept."""
    points = {}
    for series in engine.export('{__name__="sampler_cpu_idle",host="%s"}' % host):
        for t, v in zip(series["timestamps"], series["values"]):
            points.setdefault(t, []).append(v)
    return points


def wait_points(engine, host, count, timeout=30):
    deadline = time.time() + timeout
    while True:
        points = idle_points(engine, host)
        if sum(len(v) for v in points.values()) >= count or time.time() > deadline:
            return points
        time.sleep(0.3)


def expect_once(what, points, wanted):
    """Every (day, n) of wanted once with its value, and nothing else."""
    want = {START + day * DAY_MS + n * 60_000: 1000 * n for day, n in wanted}
    twice = [t for t, v in points.items() if len(v) > 1]
    missing = [t for t in want if t not in points]
    extra = [t for t in points if t not in want]
    wrong = [t for t in want if t in points and points[t][0] != want[t]]
    if check(not twice and not missing and not extra and not wrong,
             f"{what}: {len(twice)} twice, {len(missing)} missing, {len(extra)} extra, {len(wrong)} wrong"):
        print(f"{what}: {len(want)} records, each once with its value")


def case_compressed_halfway(engine, scratch):
    folder = os.path.join(scratch, "halfway")
    os.makedirs(folder)
    state = os.path.join(scratch, "halfway.state")
    url = engine.url + "/write"
    path = write_day(folder, 0, range(0, 100))
    done = ship(["--state", state, "--host", "halfway", url, folder])
    check(done.returncode == 0, f"halfway, first run: exit {done.returncode}: {done.stderr}")
    write_day(folder, 0, range(100, 200))
    compress(path)
    write_day(folder, 1, range(0, 50))
    done = ship(["--state", state, "--host", "halfway", url, folder])
    check(done.returncode == 0 and done.stderr == "", f"halfway, second run: exit {done.returncode}: {done.stderr}")
    wanted = [(0, n) for n in range(200)] + [(1, n) for n in range(50)]
    expect_once("a day compressed after it was shipped halfway", wait_points(engine, "halfway", len(wanted)), wanted)


def case_removed(engine, scratch):
    folder = os.path.join(scratch, "removed")
    os.makedirs(folder)
    state = os.path.join(scratch, "removed.state")
    url = engine.url + "/write"
    first = write_day(folder, 0, range(0, 50))
    done = ship(["--state", state, "--host", "removed", url, folder])
    check(done.returncode == 0, f"removed, first run: exit {done.returncode}: {done.stderr}")
    write_day(folder, 0, range(50, 100))
    second = write_day(folder, 1, range(0, 100))
    write_day(folder, 2, range(0, 30))
    os.unlink(first)
    os.unlink(second)
    done = ship(["--state", state, "--host", "removed", url, folder])
    check(done.returncode == 0, f"removed, second run: exit {done.returncode}: {done.stderr}")
    check("2026-12-16" in done.stderr and "before 2026-12-18" in done.stderr and "lost" in done.stderr,
          f"the warning names the days lost: {done.stderr}")
    wanted = [(0, n) for n in range(50)] + [(2, n) for n in range(30)]
    expect_once("days removed before they were shipped", wait_points(engine, "removed", len(wanted)), wanted)


def case_replaced(engine, scratch):
    folder = os.path.join(scratch, "replaced")
    os.makedirs(folder)
    state = os.path.join(scratch, "replaced.state")
    url = engine.url + "/write"
    path = write_day(folder, 0, range(0, 40))
    done = ship(["--state", state, "--host", "replaced", url, folder])
    check(done.returncode == 0, f"replaced, first run: exit {done.returncode}: {done.stderr}")
    # Another file of the same day: other records, none of them where the state points.
    os.unlink(path)
    write_day(folder, 0, range(1000, 1060))
    done = ship(["--state", state, "--host", "replaced", url, folder])
    check(done.returncode == 0, f"replaced, second run: exit {done.returncode}: {done.stderr}")
    check("replaced?" in done.stderr and "again from its start" in done.stderr, f"the replaced day is named: {done.stderr}")
    wanted = [(0, n) for n in range(0, 40)] + [(0, n) for n in range(1000, 1060)]
    expect_once("a day file replaced", wait_points(engine, "replaced", len(wanted)), wanted)


def case_late(engine, scratch):
    """A record for a day that an earlier run left for the next (the clock went back): named by the next run."""
    folder = os.path.join(scratch, "late")
    os.makedirs(folder)
    state = os.path.join(scratch, "late.state")
    url = engine.url + "/write"
    write_day(folder, 0, range(0, 10))
    write_day(folder, 1, range(0, 10))
    done = ship(["--state", state, "--host", "late", url, folder])
    check(done.returncode == 0 and done.stderr == "", f"late, first run: exit {done.returncode}: {done.stderr}")
    write_day(folder, 0, [10])
    write_day(folder, 1, [10])
    done = ship(["--state", state, "--host", "late", url, folder])
    check(done.returncode == 0 and "2026-12-16.stream grew by " in done.stderr and done.stderr.count("\n") == 1,
          f"late, second run: exit {done.returncode}: {done.stderr}")
    done = ship(["--state", state, "--host", "late", url, folder])
    check(done.returncode == 0 and done.stderr == "", f"late, third run: said again: {done.stderr}")
    wanted = [(0, n) for n in range(10)] + [(1, n) for n in range(11)]
    expect_once("a record for a day left", wait_points(engine, "late", len(wanted)), wanted)


def case_follow(engine, scratch):
    folder = os.path.join(scratch, "follow")
    os.makedirs(folder)
    state = os.path.join(scratch, "follow.state")
    write_day(folder, 0, range(0, 10))
    shipper = subprocess.Popen([SHIP, "--follow", "--state", state, "--host", "follow", engine.url + "/write", folder],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        wait_points(engine, "follow", 10)
        for n in range(10, 20):
            write_day(folder, 0, [n])
            time.sleep(0.1)
        # The recorder closes a day before it opens the next.
        write_day(folder, 1, range(0, 10))
        wanted = [(0, n) for n in range(20)] + [(1, n) for n in range(10)]
        points = wait_points(engine, "follow", len(wanted))
        expect_once("--follow, the day appended to and the next day's file", points, wanted)
        with open(state) as f:
            check("day 2026-12-17\n" in f.read(), "the state is at the next day")
        # A record for the day before, after the next began (the clock went back): said, not lost in silence.
        write_day(folder, 0, [20])
        time.sleep(2.5)
    finally:
        shipper.send_signal(signal.SIGTERM)
        out, err = shipper.communicate(timeout=30)
    check(err.count("\n") == 1 and "2026-12-16.stream grew by " in err and "not sent" in err,
          f"--follow said: {err}")


def main():
    if not lib.installed("victoria-metrics"):
        return lib.missing("victoria-metrics")
    scratch = tempfile.mkdtemp(prefix="sampler-ship-days-")
    engine = lib.Engine("victoria-metrics", os.path.join(scratch, "vm"), dedup=False).start()
    try:
        case_compressed_halfway(engine, scratch)
        case_removed(engine, scratch)
        case_replaced(engine, scratch)
        case_late(engine, scratch)
        case_follow(engine, scratch)
    finally:
        engine.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
