#!/usr/bin/env python3
"""sample-ship and the folder's days as they change under it, against a real victoria-metrics
(without deduplication, so that a point sent twice is seen twice): a day compressed after it was
shipped halfway goes on in the middle; days that retention removed before they were shipped are
named with the records lost and the run ends with status 1; a day file replaced by another is named
and sent again from its start, with the values it had the first time; records that come for a day
already shipped (a clock set back, into a plain or a compressed day) or for a day far ahead (a
clock that jumps ahead and comes back) are sent in their turn; --follow takes the records appended,
the next day's file and the records that come back to a day it left.

usage: ship_days_test.py SAMPLE-SHIP SAMPLE-VIEW"""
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
VIEW = sys.argv[2] if len(sys.argv) > 2 else "sample-view"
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


def save(folder, records):
    """Records (day, n) saved as the recorder saves them, through sample-view --save: a day that is
    over compressed and summed up."""
    text = "".join(record(n, day) for day, n in records)
    done = subprocess.run([VIEW, "--save", folder], input=text, capture_output=True, text=True, env=ENV)
    check(done.returncode == 0, f"sample-view --save: {done.stderr}")


def day_path(folder, day):
    """The day's file as the folder holds it, plain or compressed."""
    base = os.path.join(folder, "2026-12-%02d.stream" % (16 + day)) if day < 16 else \
        os.path.join(folder, "2027-01-%02d.stream" % (day - 15))
    for suffix in ("", ".zst", ".gz"):
        if os.path.exists(base + suffix):
            return base + suffix
    return None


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
    """Days that --keep (here: the test) removes before they were shipped: each named with the records
    its summary tells were lost, status 1; the days left are shipped whole."""
    folder = os.path.join(scratch, "removed")
    os.makedirs(folder)
    state = os.path.join(scratch, "removed.state")
    url = engine.url + "/write"
    save(folder, [(0, n) for n in range(0, 50)])
    done = ship(["--state", state, "--host", "removed", url, folder])
    check(done.returncode == 0, f"removed, first run: exit {done.returncode}: {done.stderr}")
    save(folder, [(0, n) for n in range(50, 100)] + [(1, n) for n in range(0, 100)] + [(2, n) for n in range(30)])
    os.unlink(day_path(folder, 0))
    os.unlink(day_path(folder, 1))
    done = ship(["--state", state, "--host", "removed", url, folder])
    check(done.returncode == 1, f"removed, second run: exit {done.returncode}: {done.stderr}")
    check("2026-12-16 was removed" in done.stderr and "50 of its 100 records are lost" in done.stderr
          and "2026-12-17 was removed" in done.stderr and "100 of its 100 records are lost" in done.stderr
          and "2 days were removed before they were all shipped, 150 records lost" in done.stderr,
          f"the warnings name each day lost and its records: {done.stderr}")
    done = ship(["--state", state, "--host", "removed", url, folder])
    check(done.returncode == 0 and done.stderr == "", f"removed, third run: named again: {done.stderr}")
    wanted = [(0, n) for n in range(50)] + [(2, n) for n in range(30)]
    expect_once("days removed before they were shipped", wait_points(engine, "removed", len(wanted)), wanted)


def case_clock_jumps(engine, scratch):
    """A clock that jumps days ahead for a few records and comes back: the day ahead is shipped in
    its turn, and the days before it once the clock came back, by the writer and shipped between
    (days, not months: victoria-metrics drops points more than two days ahead of its clock)."""
    folder = os.path.join(scratch, "jumps")
    os.makedirs(folder)
    state = os.path.join(scratch, "jumps.state")
    url = engine.url + "/write"
    save(folder, [(0, n) for n in range(0, 10)] + [(3, n) for n in range(5)])
    done = ship(["--state", state, "--host", "jumps", url, folder])
    check(done.returncode == 0, f"jumps, first run: exit {done.returncode}: {done.stderr}")
    save(folder, [(0, n) for n in range(10, 20)] + [(1, n) for n in range(10)])
    done = ship(["--state", state, "--host", "jumps", url, folder])
    check(done.returncode == 0 and done.stderr == "", f"jumps, second run: exit {done.returncode}: {done.stderr}")
    wanted = [(0, n) for n in range(20)] + [(3, n) for n in range(5)] + [(1, n) for n in range(10)]
    expect_once("a clock that jumped ahead and came back", wait_points(engine, "jumps", len(wanted)), wanted)


def case_far_state(engine, scratch):
    """A state made by hand (the first layout) at a day far ahead: every day of the folder is shipped, said once."""
    folder = os.path.join(scratch, "far")
    os.makedirs(folder)
    state = os.path.join(scratch, "far.state")
    url = engine.url + "/write"
    write_day(folder, 0, range(0, 10))
    write_day(folder, 1, range(0, 10))
    with open(state, "w") as f:
        f.write("sample-ship state 1\ndestination %s/write?precision=ms\nformat influx\nfolder %s\nday 2031-01-01\n"
                "record_at 0\noffset 10\nline 3\ntimestamp_ms 1\ncpu 0 0 0 0\nrecords 1\nsteps 0 0 0\n"
                "last_gap_ms 0\ntick_rate 0x0p+0\ncpu_total 0 0 0 0\n" % (engine.url, os.path.realpath(folder)))
    done = ship(["--state", state, "--host", "far", url, folder])
    check(done.returncode == 0 and "2031-01-01 is not in" in done.stderr, f"far: exit {done.returncode}: {done.stderr}")
    wanted = [(0, n) for n in range(10)] + [(1, n) for n in range(10)]
    expect_once("a state at a day far ahead", wait_points(engine, "far", len(wanted)), wanted)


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
    """Records for a day that an earlier run left for the next (the clock went back), plain or
    compressed by the writer: sent by the next run."""
    for compressed in (False, True):
        what = "compressed" if compressed else "plain"
        folder = os.path.join(scratch, "late-" + what)
        os.makedirs(folder)
        state = os.path.join(scratch, "late-%s.state" % what)
        url = engine.url + "/write"
        host = "late-" + what
        if compressed:
            save(folder, [(0, n) for n in range(10)] + [(1, n) for n in range(10)])
            check(day_path(folder, 0).endswith(".zst"), f"the writer compressed the day: {os.listdir(folder)}")
        else:
            write_day(folder, 0, range(0, 10))
            write_day(folder, 1, range(0, 10))
        done = ship(["--state", state, "--host", host, url, folder])
        check(done.returncode == 0 and done.stderr == "", f"late {what}, first run: exit {done.returncode}: {done.stderr}")
        if compressed:
            save(folder, [(0, 10), (0, 11), (1, 10)])
        else:
            write_day(folder, 0, [10, 11])
            write_day(folder, 1, [10])
        done = ship(["--state", state, "--host", host, url, folder])
        check(done.returncode == 0 and done.stderr == "", f"late {what}, second run: exit {done.returncode}: {done.stderr}")
        done = ship(["--state", state, "--host", host, url, folder])
        check(done.returncode == 0 and done.stderr == "", f"late {what}, third run: {done.stderr}")
        wanted = [(0, n) for n in range(12)] + [(1, n) for n in range(11)]
        expect_once(f"records for a {what} day left", wait_points(engine, host, len(wanted)), wanted)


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
            check("\nday 2026-12-17 " in f.read(), "the state holds the next day")
        # A record for the day before, after the next began (the clock went back): sent.
        write_day(folder, 0, [20])
        wanted.append((0, 20))
        expect_once("--follow, a record for the day left", wait_points(engine, "follow", len(wanted)), wanted)
    finally:
        shipper.send_signal(signal.SIGTERM)
        out, err = shipper.communicate(timeout=30)
    check(err == "", f"--follow said: {err}")


def case_follow_removed(engine, scratch):
    """--follow held up (SIGSTOP) while the writer went on and --keep removed two days it had not
    shipped: each day named once with its records lost, the day after shipped."""
    folder = os.path.join(scratch, "follow-removed")
    os.makedirs(folder)
    state = os.path.join(scratch, "follow-removed.state")
    save(folder, [(0, n) for n in range(10)])
    shipper = subprocess.Popen([SHIP, "--follow", "--state", state, "--host", "follow-removed",
                                engine.url + "/write", folder],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        wait_points(engine, "follow-removed", 10)
        shipper.send_signal(signal.SIGSTOP)
        save(folder, [(0, n) for n in range(10, 20)] + [(1, n) for n in range(20)] + [(2, n) for n in range(10)])
        os.unlink(day_path(folder, 0))
        os.unlink(day_path(folder, 1))
        shipper.send_signal(signal.SIGCONT)
        wanted = [(0, n) for n in range(10)] + [(2, n) for n in range(10)]
        expect_once("--follow, two days removed unshipped", wait_points(engine, "follow-removed", len(wanted)), wanted)
        time.sleep(1.5)
    finally:
        shipper.send_signal(signal.SIGCONT)
        shipper.send_signal(signal.SIGTERM)
        out, err = shipper.communicate(timeout=30)
    check(err.count("\n") == 2 and "2026-12-16 was removed" in err and "10 of its 20 records are lost" in err
          and "2026-12-17 was removed" in err and "20 of its 20 records are lost" in err,
          f"--follow names each day lost once: {err}")


def case_odd_entries(engine, scratch):
    """Entries with a day's name that are no regular files (a FIFO, a folder) and a stream file
    that is no day of the writer's: each named once and passed over, never opened, status 1; the
    days shipped. sample-view takes the same stream files of the folder."""
    folder = os.path.join(scratch, "odd")
    os.makedirs(folder)
    state = os.path.join(scratch, "odd.state")
    write_day(folder, 0, range(10))
    os.mkfifo(os.path.join(folder, "2026-12-17.stream"))
    os.mkdir(os.path.join(folder, "2026-12-18.stream.zst"))
    write_day(folder, 2, range(10), name_day=3)
    with open(os.path.join(folder, "web1.stream"), "w") as f:
        f.write(record(0, 5))
    for run in (1, 2):
        done = ship(["--state", state, "--host", "odd", engine.url + "/write", folder], timeout=60)
        lines = done.stderr.splitlines()
        check(done.returncode == 1 and len(lines) == 3 and "2026-12-17.stream: a FIFO, not a day file" in done.stderr
              and "2026-12-18.stream.zst: a folder, not a day file" in done.stderr
              and "web1.stream: not named as a day file" in done.stderr,
              f"odd entries, run {run}: exit {done.returncode}: {done.stderr}")
    view = subprocess.run([VIEW, "--check", folder], capture_output=True, text=True, timeout=60, env=ENV)
    check("2026-12-17.stream: a FIFO" in view.stderr and "2026-12-18.stream.zst: a folder" in view.stderr,
          f"sample-view passes over the same entries: {view.stderr}")
    wanted = [(0, n) for n in range(10)] + [(2, n) for n in range(10)]
    expect_once("a folder with a FIFO and a folder named as days", wait_points(engine, "odd", len(wanted)), wanted)


def case_resend(engine, scratch):
    """A day sent again from its start after its state no longer matched its file, and after
    records came back to the day before it: each point sent again carries the values it carried
    the first time (the running totals of the text format's sampler_records_total and CPU
    seconds), compared point for point."""
    folder = os.path.join(scratch, "resend")
    os.makedirs(folder)
    state = os.path.join(scratch, "resend.state")
    url = engine.url + "/api/v1/import/prometheus"
    write_day(folder, 0, range(0, 40))
    write_day(folder, 1, range(0, 30))
    done = ship(["--state", state, "--host", "resend", url, folder])
    check(done.returncode == 0, f"resend, first run: exit {done.returncode}: {done.stderr}")
    # The second day's position made wrong: the record it names is not there.
    with open(state) as f:
        lines = f.read().splitlines(True)
    for i, line in enumerate(lines):
        if line.startswith("day 2026-12-17 "):
            words = line.split(" ")
            words[17] = str(int(words[17]) - 1)  # the record's begin, one byte early
            lines[i] = " ".join(words)
    with open(state, "w") as f:
        f.write("".join(lines))
    # Records that came back to the first day since: the second begins where it began, all the same.
    write_day(folder, 0, range(40, 45))
    done = ship(["--state", state, "--host", "resend", url, folder])
    check(done.returncode == 0 and "shipped again from its start" in done.stderr,
          f"resend, second run: exit {done.returncode}: {done.stderr}")
    day1 = {START + DAY_MS + n * 60_000 for n in range(30)}
    for metric in ('sampler_records_total{host="resend"}', 'sampler_cpu_seconds_total{host="resend",mode="idle"}'):
        points = {}
        for series in engine.export(metric):
            for t, v in zip(series["timestamps"], series["values"]):
                points.setdefault(t, []).append(v)
        copies = {t: v for t, v in points.items() if t in day1}
        same = all(len(v) == 2 and v[0] == v[1] for v in copies.values())
        if check(len(copies) == 30 and same, f"{metric}: the points sent again differ: "
                 f"{[(t, v) for t, v in sorted(copies.items()) if len(v) != 2 or v[0] != v[1]][:3]}"):
            print(f"{metric}: 30 points sent twice, each time with the same value")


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
        case_clock_jumps(engine, scratch)
        case_far_state(engine, scratch)
        case_follow(engine, scratch)
        case_follow_removed(engine, scratch)
        case_odd_entries(engine, scratch)
        case_resend(engine, scratch)
    finally:
        engine.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
