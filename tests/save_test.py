#!/usr/bin/env python3
"""The saved history with the real sample-view: folders holding what it never wrote (left byte for
byte), two writers at once, a writer killed with SIGKILL again and again (each restart checked),
the whole history (day files, compressed days, day summaries, --keep) under SIGKILL, SIGTERM
with the sync seen by strace, a file-size limit, the folder as its own input, a folder removed
while it is written, times past 9999, and a folder read while its writer changes it.

Usage: tests/save_test.py path/to/sample-view"""
import datetime
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

VIEW = sys.argv[1]
UTC = {**os.environ, "TZ": "UTC"}
DAY_MS = 86_400_000


def record(t, interfaces=1, fill=0):
    counters = {"eth%d" % k: (t // 1000 + fill, 2, k, 4) for k in range(interfaces)}
    return lib.record(t, (1, 2, 3, 4), counters).encode()


def day_name(ms):
    return time.strftime("%Y-%m-%d", time.gmtime(ms // 1000)) + ".stream"


def now_ms():
    return int(time.time()) * 1000


def run(args, data=b"", **kw):
    done = subprocess.run([VIEW, *args], input=data, capture_output=True, env=UTC, **kw)
    return done.returncode, done.stdout, done.stderr.decode()


def snapshot(path):
    """What an entry is, without following it: its kind and its bytes, target or listing."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return ("folder", sorted((n, open(os.path.join(path, n), "rb").read()) for n in os.listdir(path)))
    if stat.S_ISFIFO(st.st_mode):
        return ("fifo", None)
    return ("file", open(path, "rb").read(), st.st_ino)


UNPACKED = {}   # compressed bytes: their plain bytes, as the same day is read again and again


def contents(path):
    """A day's records: its plain file, or else its compressed one (a day that is over)."""
    try:
        return open(path, "rb").read()
    except FileNotFoundError:
        pass
    try:
        packed = open(path + ".zst", "rb").read()
    except FileNotFoundError:
        return b""
    if packed not in UNPACKED:
        done = subprocess.run(["zstd", "-d", "-c"], input=packed, capture_output=True)
        if done.returncode != 0:
            return b""   # not whole yet, or damaged: not kept, so that it is read again
        UNPACKED[packed] = done.stdout
    return UNPACKED[packed]


def wait_until(condition, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return False


def test_hostile_folders(scratch):
    today = now_ms()
    old = today - 30 * DAY_MS
    outside = os.path.join(scratch, "outside.stream")
    open(outside, "wb").write(record(old))
    # name, how it is made, whether it carries a day's name that deserves a warning
    odd = [
        (" 026-01-01.stream", lambda p: open(p, "wb").write(record(old)), False),
        ("+026-01-01.stream", lambda p: open(p, "wb").write(record(old)), False),
        ("2020-01-1 .stream", lambda p: open(p, "wb").write(record(old)), False),
        ("2020-+1-01.stream", lambda p: open(p, "wb").write(record(old)), False),
        ("2020-02-30.stream", lambda p: open(p, "wb").write(record(old)), True),
        ("2020-1-01.stream", lambda p: open(p, "wb").write(record(old)), False),
        ("2020-01-01.stream.bak", lambda p: open(p, "wb").write(record(old)), False),
        ("2020-01-01.streams", lambda p: open(p, "wb").write(record(old)), False),
        ("notes.txt", lambda p: open(p, "wb").write(b"not a day file\n"), False),
        ("2020-01-01.stream", lambda p: os.symlink(outside, p), True),
        ("2020-01-02.stream", lambda p: (os.mkdir(p), open(os.path.join(p, "x"), "wb").write(b"inside")), True),
        ("2020-01-03.stream", lambda p: os.mkfifo(p), True),
        ("2020-01-04.stream", lambda p: os.symlink("2020-01-04.stream", p), True),
        ("2020-01-05.stream", lambda p: open(p, "wb").write(b"my notes\n"), True),
        ("2020-01-06.stream", lambda p: open(p, "wb").write(b"120 12:00 lunch\n"), True),
        ("2020-01-07.stream", lambda p: os.symlink("/nonexistent", p), True),
        # a day file ahead of the clock, with a torn tail: neither removed nor repaired, since nothing is appended to it
        ("3000-01-01.stream", lambda p: open(p, "wb").write(record(32503680000000) + b"120 3250"), False),
    ]
    # day files: the old are removed by --keep, today's is repaired and appended to
    removed = ["2020-01-08.stream", day_name(old), day_name(today - 2 * DAY_MS)]
    kept = day_name(today - DAY_MS)
    for with_keep in (True, False):
        folder = os.path.join(scratch, "hostile-keep" if with_keep else "hostile")
        os.mkdir(folder)
        for name, make, _ in odd:
            make(os.path.join(folder, name))
        for name in removed + [kept]:
            open(os.path.join(folder, name), "wb").write(b"" if name == "2020-01-08.stream" else record(old))
        torn = record(today - 60_000) + record(today - 30_000)[:40]
        open(os.path.join(folder, day_name(today)), "wb").write(torn)
        before = {name: snapshot(os.path.join(folder, name)) for name, _, _ in odd}
        fresh = b"".join(record(today + k) for k in range(3))
        status, out, err = run(["--save", folder] + (["--keep", "2"] if with_keep else []), fresh)
        what = "--keep 2" if with_keep else "no --keep"
        check(status == 0, f"hostile folder, {what}: status {status}: {err}")
        for name, _, warned in odd:
            check(snapshot(os.path.join(folder, name)) == before[name], f"{what}: {name!r} is unchanged")
            told = err.count(f"{folder}/{name}:")
            check(told == (1 if warned else 0), f"{what}: {name!r} told {told} times: {err}")
        left = set(os.listdir(folder))
        for name in removed:
            check((name + ".zst" in left) != with_keep and name not in left,
                  f"{what}: the old day file {name} {'removed' if with_keep else 'kept, compressed'}")
        check(kept + ".zst" in left and kept not in left, f"{what}: yesterday's day file is kept, compressed")
        saved = open(os.path.join(folder, day_name(today)), "rb").read()
        check(saved == record(today - 60_000) + fresh, f"{what}: today's file repaired, then the records after it")
        check("was cut off" in err, f"{what}: the repair is told")
        check(open(outside, "rb").read() == record(old), f"{what}: the target of a link is unchanged")

    # The very file to write now is not a day file: it is left, and the run ends naming it.
    for kind, make in (("a folder", os.mkdir), ("a link", lambda p: os.symlink(outside, p)),
                       ("notes", lambda p: open(p, "wb").write(b"my notes\n")), ("a FIFO", os.mkfifo)):
        folder = os.path.join(scratch, "own-" + kind.replace(" ", "-"))
        os.mkdir(folder)
        path = os.path.join(folder, day_name(today))
        make(path)
        before = snapshot(path)
        status, out, err = run(["--save", folder, "--keep", "3"], record(today), timeout=20)
        check(status == 1 and path in err and snapshot(path) == before, f"today's name is {kind}: {status} {err}")
    # The lock's name taken by something else: left as it is, and no writer runs there.
    for kind, make in (("a link", lambda p: os.symlink(outside, p)), ("notes", lambda p: open(p, "wb").write(b"my notes\n")),
                       ("a folder", os.mkdir)):
        folder = os.path.join(scratch, "lock-" + kind.replace(" ", "-"))
        os.mkdir(folder)
        path = os.path.join(folder, ".sample-view.lock")
        make(path)
        before = snapshot(path)
        status, out, err = run(["--save", folder], record(today), timeout=20)
        check(status == 1 and path in err and snapshot(path) == before and day_name(today) not in os.listdir(folder),
              f"the lock's name is {kind}: {status} {err}")
    print("hostile folders: only day files removed or repaired, one warning for each odd day name")


def test_two_writers(scratch):
    folder = os.path.join(scratch, "two")
    start = now_ms()
    data = [b"".join(record(start + 1000 * (k * 1000 + i), 50) for i in range(1000)) for k in range(2)]
    writers = [subprocess.Popen([VIEW, "--save", folder], stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=UTC)
               for _ in range(2)]
    done = [None, None]

    def feed(k):
        try:
            for i in range(0, len(data[k]), 65536):
                writers[k].stdin.write(data[k][i:i + 65536])
                time.sleep(0.001)
            writers[k].stdin.close()
        except BrokenPipeError:
            pass
        done[k] = (writers[k].wait(), writers[k].stderr.read().decode())

    threads = [threading.Thread(target=feed, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = sorted(d[0] for d in done)
    check(statuses == [0, 2], f"two writers: {done}")
    refused = [d for d in done if d[0] == 2]
    winner = [k for k in range(2) if done[k][0] == 0]
    if refused and winner:
        check("in use" in refused[0][1] and re.search(r"process \d+", refused[0][1]),
              f"the refusal says the folder is in use and by whom: {refused[0][1]}")
        saved = b"".join(contents(os.path.join(folder, n[:-4] if n.endswith(".zst") else n))
                         for n in sorted(os.listdir(folder)) if n.endswith((".stream", ".stream.zst")))
        check(saved == data[winner[0]], "every record of the one writer is saved, whole")
    print("two writers: the second refused with the first's process id, exit 2")


def test_kill_loop(scratch, rounds=30):
    """SIGKILL at any moment: each restart cuts the torn tail back and --check passes while it
    writes; every run saved a whole prefix of what it was given, and only its end is missing.
    Round n gives a small record of day n, then large records (3.6 MB, as big hosts write) of
    day n + 1, and is killed among them; round n + 1 appends to that file first."""
    folder = os.path.join(scratch, "killed")
    base = 1_577_836_800_000   # 2020-01-01
    body = b"".join(b"veth%d: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n" % k for k in range(80000)) + b"#\n"
    big = lambda t: b"120 %d 1 2 3 4\n\n" % t + body
    cuts, torn_kills = 0, 0
    rng = lib.seeded("kill -9 loop")
    before = []   # the large records the run before was given
    for n in range(rounds):
        day = base + n * DAY_MS
        path = os.path.join(folder, day_name(day))
        writer = subprocess.Popen([VIEW, "--save", folder, "--utc"], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        first = record(day + 3_600_000 + n)
        writer.stdin.write(first)
        writer.stdin.flush()
        # The restart cuts the torn tail back and takes up the large day left: 0.4 s here, 8 s
        # under AddressSanitizer on a loaded machine, so the wait is long (it ends when saved).
        check(wait_until(lambda: contents(path).endswith(first), 60), f"round {n}: the first record is saved")
        status, out, err = run(["--check", folder])
        check(status == 0, f"round {n}: --check of the folder after the restart: {err}")
        given = [big(day + DAY_MS + k) for k in range(3)]

        def feed():
            try:
                for r in given:
                    writer.stdin.write(r)
                writer.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

        feeder = threading.Thread(target=feed)
        feeder.start()
        # The kill comes at a moment of chance, or (every other round) in the middle of a write, once
        # the file's size shows part of a record.
        following = os.path.join(folder, day_name(day + DAY_MS))
        if n % 2 == 0:
            time.sleep(rng.uniform(0, 0.2))
        else:
            whole_sizes = {len(given[0]) * k for k in range(4)}
            end = time.monotonic() + 5
            while time.monotonic() < end:
                try:
                    if os.stat(following).st_size not in whole_sizes:
                        torn_kills += 1
                        break
                except FileNotFoundError:
                    pass
        writer.kill()
        writer.wait()
        feeder.join()
        cuts += "was cut off" in writer.stderr.read().decode()
        writer.stderr.close()
        try:
            writer.stdin.close()
        except BrokenPipeError:
            pass
        # Day n is whole now: a whole prefix of the run before's large records, then this run's first.
        saved, taken = contents(path), 0
        while taken < len(before) and saved.startswith(b"".join(before[:taken + 1])):
            taken += 1
        check(saved == b"".join(before[:taken]) + first, f"round {n}: day {day_name(day)} is whole records given, in order")
        for done in (path, path + ".zst"):
            if os.path.exists(done):
                os.unlink(done)
        before = given
    check(torn_kills > 0 and cuts > 0, f"kill -9 loop: {torn_kills} kills in the middle of a record's write, "
          f"{cuts} torn tails cut back: the loop never killed inside a write")
    print(f"kill -9 loop: {rounds} kills ({torn_kills} in the middle of a write), {cuts} torn tails cut back at "
          "restart, --check clean after each")


def day_contents(folder):
    """Each day of a save folder, as a reader takes it: its plain file where there is one (a crash
    leaves the plain file whole until the compressed one is), else its compressed one."""
    days = {}
    for name in os.listdir(folder):
        if re.fullmatch(r"\d{4}-\d\d-\d\d\.stream(\.zst)?", name):
            days.setdefault(name[:10], contents(os.path.join(folder, name[:17])))
    return days


def first_difference(got, want):
    """The first line where two outputs differ, for a message."""
    for a, b in zip(got.split(b"\n"), want.split(b"\n")):
        if a != b:
            return f"got {a[:300]!r}, want {b[:300]!r}"
    return f"{len(got)} bytes against {len(want)}"


def temporaries(folder):
    names = os.listdir(folder) if os.path.isdir(folder) else []
    return sorted(n for n in names if n.startswith(".") and n != ".sample-view.lock")


def test_history_kill_loop(scratch, rounds=36):
    """The whole history under SIGKILL: a recorder (--save --keep 3) given records over twenty days
    of Europe/Berlin (a 25-hour day among them), so that days end, are summed up and compressed, and
    old ones removed, is killed at moments of
    chance, in the middle of a compression and in the middle of a day summary's write, again and
    again (every fourth time by SIGTERM, which leaves whole records and no temporary file), with its
    clock at its first record's time as a recorder's would be. After each kill the
    folder holds a whole prefix of the input (only the record being written may be torn), never a
    day twice; after each restart --check is clean and every summary over the folder is the summary
    of the input saved so far; at the end no temporary file is left and each day is whole."""
    library = lib.faketime_library()
    if library is None:
        print("libfaketime is not installed: the history under SIGKILL is not tried")
        check(not lib.REQUIRED, "libfaketime is needed")
        return
    if shutil.which("zstd") is None:
        print("zstd is not installed: the history under SIGKILL is not tried")
        check(not lib.REQUIRED, "zstd is needed")
        return
    folder = os.path.join(scratch, "history-killed")
    keep, step = 3, 30_000
    start = 1_792_490_400_000   # 2026-10-20 10:00 UTC
    zone = zoneinfo.ZoneInfo("Europe/Berlin")
    berlin = {**os.environ, "TZ": "Europe/Berlin"}
    local = lambda ms, form: datetime.datetime.fromtimestamp(ms / 1000, zone).strftime(form)

    def run(args, data=b""):
        done = subprocess.run([VIEW, *args], input=data, capture_output=True, env=berlin)
        return done.returncode, done.stdout, done.stderr.decode()

    records, day_of, first_of = [], [], {}
    for i in range(20 * 86_400_000 // step):
        t = start + i * step
        records.append(record(t, 6, fill=(i * 7919) % 100_000 + (2**32 - 5_000_000 if i > 20_000 else 0)))
        day_of.append(local(t, "%Y-%m-%d"))
        first_of.setdefault(day_of[-1], i)
    by_day = {}
    for i, r in enumerate(records):
        by_day[day_of[i]] = by_day.get(day_of[i], b"") + r
    days = sorted(by_day)
    periods = (["--summary=day", "--csv"], ["--summary=hour", "--csv"], ["--summary=month", "--json"])

    def whole_prefix(what, torn=True):
        """The records saved, as a count of the input's: each day before the last whole, the
        last a prefix of its records (and of the record after them, where it was being written
        and torn is allowed)."""
        have = day_contents(folder)
        present = sorted(have)
        if not present:
            return 0
        last = present[-1]
        for d in days[:days.index(last)]:
            if d in have:
                check(have[d] == by_day[d], f"{what}: day {d} holds its records whole, once: {len(have[d])} of {len(by_day[d])} bytes")
            else:
                newest_removed = days.index(last) - keep
                check(newest_removed >= 0 and d <= days[newest_removed] and os.path.exists(os.path.join(folder, d + ".summary")),
                      f"{what}: day {d} removed only when --keep no longer keeps it, its summary kept")
        k, text = first_of[last], have[last]
        while k < len(records) and day_of[k] == last and text.startswith(records[k]):
            text = text[len(records[k]):]
            k += 1
        check(torn and k < len(records) and records[k].startswith(text) or text == b"",
              f"{what}: day {last} ends with whole records, or the one being written: {text[:80]!r}")
        for name in os.listdir(folder):
            if name.endswith(".summary") and not name.startswith("."):
                check(name[:10] < last or (name[:10] == last and (k == len(records) or day_of[k] != last)),
                      f"{what}: a summary only for a day that is over: {name}")
        return k

    # Files of others in the folder, named like the writer's own: never touched.
    os.mkdir(folder)
    strangers = {"notes.txt": b"mine\n", ".2026-10-21.summary.x.new": b"mine too\n",
                 "2026-10-21.stream.bak": records[0], ".2026-10-21.stream.zst.part.keep": b"kept\n"}
    for name, data in strangers.items():
        open(os.path.join(folder, name), "wb").write(data)
    killed_pids, stages, k = [], set(), 0
    rng = lib.seeded("history under kill -9")
    inside = {".zst.part": 0, ".new": 0}   # SIGKILLs that came while a day was compressed, or summed up
    for n in range(rounds):
        if k >= len(records):
            break
        # (AddressSanitizer's allocator, where it is built in, must not read the clock before libfaketime is set up.)
        clock = {**berlin, "LD_PRELOAD": library, "NO_FAKE_STAT": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                 "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "allocator_release_to_os_interval_ms=-1"])),
                 "FAKETIME": local(start + k * step, "@%Y-%m-%d %H:%M:%S")}
        writer = subprocess.Popen([VIEW, "--save", folder, "--keep", str(keep)], stdin=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=clock)
        writer.stdin.write(records[k])
        writer.stdin.flush()
        path = os.path.join(folder, day_of[k] + ".stream")
        if not wait_until(lambda: contents(path).endswith(records[k]), 30):
            writer.kill()
            writer.wait()
            check(False, f"round {n}: the restart saves record {k}: {writer.stderr.read().decode()}")
            return
        k += 1
        # The restart took up where the killed run ended: its temporaries gone, the folder whole.
        stale = [t for t in temporaries(folder) if any(".%d." % pid in t for pid in killed_pids)]
        check(stale == [], f"round {n}: temporaries of killed runs left: {stale}")
        present = day_contents(folder)
        kept = sum(1 for i in range(k) if day_of[i] in present)
        status, out, err = run(["--check", folder])
        check(status == 0 and out == (b"%d records\n" % kept if kept != 1 else b"1 record\n"),
              f"round {n}: --check after the restart: {out} {err}")
        for args in periods[:1] if n % 4 else periods:
            status, out, err = run(args + [folder])
            want = run(args, b"".join(records[:k]))
            check(status == 0 and out == want[1],
                  f"round {n}: {args} over the folder is that of the input: {err} {first_difference(out, want[1])}")
            # And from the day summaries: after any kill, each day over has one that is of its
            # records as they are (only the first day kept is read from its records: nothing before it).
            check(err.count("read from its records") <= 1, f"round {n}: {args}: summaries not taken: {err}")
        given = b"".join(records[k:k + 86_400_000 // step * (1 if n % 3 == 0 else 5) // 4])

        def feed():
            try:
                writer.stdin.write(given)
                writer.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

        feeder = threading.Thread(target=feed)
        feeder.start()
        # A moment of chance, or as soon as a day is being compressed or summed up.
        if n % 3 == 0:
            time.sleep(rng.uniform(0, 0.05))
        else:
            mark = ".zst.part" if n % 3 == 1 else ".new"
            end = time.monotonic() + 2
            while time.monotonic() < end and not any(t.endswith(mark) for t in temporaries(folder)):
                pass
        stages.add(tuple(t.rsplit(".", 1)[-1] for t in temporaries(folder)))
        # Every fourth round SIGTERM instead: it waits for the record, compression or summary under
        # way, so that it leaves whole records and no temporary file.
        ending = signal.SIGTERM if n % 4 == 2 else signal.SIGKILL
        writer.send_signal(ending)
        if ending == signal.SIGKILL:
            # What was under way at the kill: the temporaries that the killed run left.
            for mark in inside:
                inside[mark] += any(t.endswith(mark) for t in temporaries(folder))
        check(writer.wait(timeout=60) == -ending, f"round {n}: the end by {ending.name}")
        killed_pids.append(writer.pid)
        feeder.join()
        writer.stderr.close()
        try:
            writer.stdin.close()
        except BrokenPipeError:
            pass
        k = whole_prefix(f"after {ending.name} {n}", ending == signal.SIGKILL)
        if ending == signal.SIGTERM:
            check(temporaries(folder) == sorted(t for t in strangers if t.startswith(".")),
                  f"round {n}: no temporary file after SIGTERM: {temporaries(folder)}")

    # The rest without a kill: the folder is then the input, every day whole and summed up.
    writer = subprocess.run([VIEW, "--save", folder, "--keep", str(keep)], input=b"".join(records[k:]),
                            capture_output=True, env={**clock, "FAKETIME": local(start + k * step, "@%Y-%m-%d %H:%M:%S")})
    check(writer.returncode == 0, f"the last run: {writer.returncode} {writer.stderr.decode()}")
    check(whole_prefix("at the end") == len(records), "every record saved")
    check(temporaries(folder) == sorted(n for n in strangers if n.startswith(".")),
          f"no temporary file left: {temporaries(folder)}")
    for name, data in strangers.items():
        check(open(os.path.join(folder, name), "rb").read() == data, f"{name}, not the writer's, is left as it is")
    check(sorted(n[:10] for n in os.listdir(folder) if n.endswith(".summary")) == days[:-1], "a summary for each day over")
    for args in periods:
        status, out, err = run(args + [folder])
        want = run(args, b"".join(records))[1]
        check(status == 0 and out == want, f"at the end: {args} over the folder is that of the input: {err} {first_difference(out, want)}")
    check(inside[".zst.part"] > 0, "the history loop never killed the recorder in the middle of a compression")
    check(inside[".new"] > 0, "the history loop never killed the recorder in the middle of a day summary's write")
    print(f"the history's SIGKILLs: {inside['.zst.part']} in the middle of a compression, {inside['.new']} in the "
          "middle of a day summary's write")
    print(f"history under kill -9 and SIGTERM: {n + 1} ends ({(n + 2) // 4} by SIGTERM), {len(stages)} different moments "
          "of the folder, every restart clean")


def test_days_summed_at_start(scratch):
    """Plain days that a crash left with no summary are summed up at the next start, before any
    record: the day saved after them takes up where they ended, so that its summary gives the rows
    of its records once the raw days are gone; a record that comes back to such a day and leaves it
    again before it is compressed has its summary made anew."""
    midnight = now_ms() // DAY_MS * DAY_MS
    day = lambda n: midnight + n * DAY_MS
    count = [0]

    def records_of(start, n, every=600_000):
        out = b""
        for i in range(n):
            count[0] += 1
            out += record(start + i * every, 3, fill=count[0] * 1000)
        return out

    folder = os.path.join(scratch, "summed")
    os.mkdir(folder)
    left = {n: records_of(day(n) + 3_600_000, 100) for n in (-2, -1)}
    for n, data in left.items():
        open(os.path.join(folder, day_name(day(n))), "wb").write(data)
    # Today, then a record ahead of the clock: today is over and summed up by the writer itself.
    given = records_of(day(0) + 60_000, 50) + records_of(day(1) + 60_000, 1)
    status, out, err = run(["--save", folder], given)
    check(status == 0, f"days left without summaries: {status} {err}")
    summaries = sorted(n for n in os.listdir(folder) if n.endswith(".summary"))
    check(summaries == [day_name(day(n))[:10] + ".summary" for n in (-2, -1, 0)], f"each day over summed up: {summaries}")
    only = os.path.join(scratch, "summed-only")
    shutil.copytree(folder, only)
    for n in (-2, -1, 0):
        for name in (day_name(day(n)), day_name(day(n)) + ".zst"):
            if os.path.exists(os.path.join(only, name)):
                os.unlink(os.path.join(only, name))
    stream = left[-2] + left[-1] + given
    for args in (["--summary=day", "--csv"], ["--summary=hour", "--csv"]):
        status, out, err = run(args + [only])
        want = run(args, stream)[1]
        check(status == 0 and out == want, f"{args} from the summaries alone: {err} {first_difference(out, want)}")

    # A day summed up at start that a record comes back to and leaves for an older day before it is compressed.
    folder = os.path.join(scratch, "summed-back")
    os.mkdir(folder)
    for n in (-3, -2):
        open(os.path.join(folder, day_name(day(n))), "wb").write(records_of(day(n) + 3_600_000, 20))
    status, out, err = run(["--save", folder], records_of(day(-2) + 80_000_000, 1) + records_of(day(-6), 1) + records_of(day(0), 1))
    check(status == 0 and os.path.exists(os.path.join(folder, day_name(day(-2))[:10] + ".summary")),
          f"a day that records came back to keeps a summary: {status} {err} {sorted(os.listdir(folder))}")
    print("days left without summaries: summed up at start, the day after them taking up where they ended")


def test_sigterm_sync(scratch):
    if shutil.which("strace") is None:
        print("strace is not installed: the sync at SIGTERM is not watched")
        check(not lib.REQUIRED, "strace is needed")
        return
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        ending_signal_syncs(scratch, number)
    print("SIGTERM, SIGINT, SIGHUP: the day file synced, then the end by the signal")


def ending_signal_syncs(scratch, number):
    name = signal.Signals(number).name
    folder = os.path.join(scratch, "term-" + name)
    log = os.path.join(scratch, "strace-%s.log" % name)
    # The signal's own action for the writer: a shell's background job starts with SIGINT
    # ignored, and the writer keeps a signal ignored by whoever started it.
    writer = subprocess.Popen(["strace", "-f", "-o", log, "-e", "trace=openat,fsync,fdatasync,write,kill",
                               VIEW, "--save", folder], stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=UTC,
                              preexec_fn=lambda: signal.signal(number, signal.SIG_DFL))
    t = now_ms()
    writer.stdin.write(record(t))
    writer.stdin.flush()
    check(wait_until(lambda: os.path.exists(os.path.join(folder, day_name(t)))
                     and os.path.getsize(os.path.join(folder, day_name(t))) == len(record(t))), f"{name}: the record is saved")
    time.sleep(0.2)
    pid = int(open(os.path.join(folder, ".sample-view.lock")).read())
    os.kill(pid, number)
    writer.wait(timeout=10)
    trace = open(log).read()
    opened = re.search(r'openat\(\d+, "%s", [^)]*\) = (\d+)' % re.escape(day_name(t)), trace)
    check(opened is not None, f"{name}: strace saw the day file opened: {trace[-2000:]}")
    if opened:
        fd = opened.group(1)
        tail = trace[trace.index(name):] if name in trace else ""
        check(re.search(r"fsync\(%s\)\s+= 0" % fd, tail) is not None, f"fsync of the day file after {name}: {tail}")
        check("+++ killed by %s +++" % name in tail, f"the end is the signal's: {tail}")


def limited(size):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


def test_size_limit(scratch):
    folder = os.path.join(scratch, "limit")
    t = now_ms()
    data = b"".join(record(t + k, 10) for k in range(100))
    one = len(record(t, 10))
    done = subprocess.run([VIEW, "--save", folder], input=data, capture_output=True, env=UTC,
                          preexec_fn=limited(one * 5 + one // 2))
    err = done.stderr.decode()
    check(done.returncode == 1 and "File too large" in err, f"--save under a size limit: {done.returncode} {err}")
    saved = open(os.path.join(folder, day_name(t)), "rb").read()
    check(saved == data[:5 * one], f"under a size limit the day file holds whole records only ({len(saved)} bytes)")
    prom = os.path.join(scratch, "limit.prom")
    done = subprocess.run([VIEW, "--prometheus", prom], input=data, capture_output=True, env=UTC, preexec_fn=limited(200))
    err = done.stderr.decode()
    left = [n for n in os.listdir(scratch) if n.startswith(".limit.prom.") and not n.endswith(".lock")]
    check(done.returncode == 1 and "File too large" in err and left == [], f"--prometheus under a size limit: {err} {left}")
    done = subprocess.run([VIEW, "--json"], input=data, stdout=open(os.path.join(scratch, "limit.json"), "wb"),
                          stderr=subprocess.PIPE, env=UTC, preexec_fn=limited(1000))
    check(done.returncode == 1 and b"File too large" in done.stderr, f"--json to a file under a size limit: {done.stderr}")
    # A full disk: a small tmpfs in a mount namespace of the test's own.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("not root, or no unshare: the full disk is not tried")
        check(not lib.REQUIRED, "a full disk needs root and unshare")
    else:
        full, copy = os.path.join(scratch, "full"), os.path.join(scratch, "full-copy")
        os.mkdir(full)
        script = 'mount -t tmpfs -o size=64k tmpfs "$1" || exit 99; "$2" --save "$1" < "$3"; echo "status $?"; ' \
                 '"$2" --check "$1"; cp "$1"/*.stream "$4"'
        source = os.path.join(scratch, "full.stream")
        data = b"".join(record(t + k, 10) for k in range(1000))
        open(source, "wb").write(data)
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", full, VIEW, source, copy],
                              capture_output=True, env=UTC)
        out, err = done.stdout.decode(), done.stderr.decode()
        saved = contents(copy)
        check("status 1" in out and "No space left on device" in err, f"--save on a full disk: {out} {err}")
        check(re.search(r"^\d+ records$", out, re.M) and 0 < len(saved) < len(data) and data.startswith(saved)
              and len(saved) % one == 0, f"on a full disk the day file holds whole records only: {out} {len(saved)}")
    print("size limit and full disk: a write error with its message, exit 1, whole records, no temporary file")


def test_own_input(scratch):
    folder = os.path.join(scratch, "self")
    t = now_ms()
    status, _, err = run(["--save", folder], record(t))
    check(status == 0, err)
    day = os.path.join(folder, day_name(t))
    link = os.path.join(scratch, "self-link")
    os.symlink(folder, link)
    hard = os.path.join(scratch, "self-hard.stream")
    os.link(day, hard)
    # A folder given as DIR that holds a hard or a symbolic link to a file of the save folder.
    holders = []
    for kind, make in (("hard", os.link), ("symbolic", os.symlink)):
        holder = os.path.join(scratch, "holds-" + kind)
        os.mkdir(holder)
        open(os.path.join(holder, "2020-01-01.stream"), "wb").write(record(t - 1000))
        make(day, os.path.join(holder, day_name(t)))
        holders.append(holder)
    before = open(day, "rb").read()
    for args, stdin in (([folder], None), ([folder + "/"], None), ([day], None), ([link], None),
                        ([os.path.join(link, day_name(t))], None), ([hard], None), ([], day),
                        ([holders[0]], None), ([holders[1]], None)):
        started = time.monotonic()
        done = subprocess.run([VIEW, "--save", folder, *args], stdin=open(stdin, "rb") if stdin else subprocess.DEVNULL,
                              capture_output=True, env=UTC, timeout=20)
        err = done.stderr.decode()
        check(done.returncode == 2 and "is read from the folder" in err, f"--save {folder} {args} stdin={stdin}: {done.returncode} {err}")
        check(open(day, "rb").read() == before, f"{args}: the day file is unchanged")
    print("own input: the save folder, its files and links to them (also inside a DIR) refused at start")


def test_removed_folder(scratch):
    for what in ("folder", "replaced", "file"):
        folder = os.path.join(scratch, "removed-" + what)
        t = now_ms()
        writer = subprocess.Popen([VIEW, "--save", folder], stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=UTC)
        writer.stdin.write(record(t))
        writer.stdin.flush()
        day = os.path.join(folder, day_name(t))
        check(wait_until(lambda: os.path.exists(day) and os.path.getsize(day) > 0), f"{what}: the first record saved")
        if what == "folder":
            shutil.rmtree(folder)
        elif what == "replaced":
            os.rename(folder, folder + ".old")
            os.mkdir(folder)
        else:
            os.unlink(day)
        writer.stdin.write(record(t + 1))
        writer.stdin.close()
        status = writer.wait(timeout=10)
        err = writer.stderr.read().decode()
        check(status == 0 and "removed or replaced" in err, f"{what} removed: {status} {err}")
        check(os.path.exists(day) and open(day, "rb").read() == record(t + 1), f"{what}: the next record is saved anew")
        check(os.path.exists(os.path.join(folder, ".sample-view.lock")), f"{what}: the new folder is locked")
        if what == "replaced":
            check(contents(os.path.join(folder + ".old", day_name(t))) == record(t), "the folder moved away keeps its record")
    print("removed folder: told, made again, the records after it saved")


def test_far_times(scratch):
    folder = os.path.join(scratch, "far")
    t = now_ms()
    far = 400_000_000_000_000   # some 12,700 years after 1970
    status, out, err = run(["--save", folder], record(t) + record(far) + record(t + 1))
    check(status == 1 and "9999-12-31" in err, f"a record past 9999 under --save: {status} {err}")
    check(sorted(n for n in os.listdir(folder) if not n.startswith(".")) == [day_name(t)], f"no day file for it: {os.listdir(folder)}")
    check(open(os.path.join(folder, day_name(t)), "rb").read() == record(t) + record(t + 1), "the others saved")
    # Times past 9999 in ISO 8601's expanded form, never as a year 0000.
    status, out, err = run(["--csv", "--utc"], record(far) + record(far + 1000))
    check(status == 0 and b"\n+14645-06-30T15:06:41.000+00:00,400000000001000,eth0," in out, f"--csv past 9999: {out} {err}")
    status, out, err = run(["--summary=day", "--csv", "--utc"], record(far) + record(far + 1000))
    check(status == 0 and b"\n+14645-06-30T00:00:00+00:00," in out and b"0000-" not in out, f"--summary past 9999: {out} {err}")
    status, out, err = run(["--utc"], record(far) + record(far + 1000))
    check(status == 0 and b"\n+14645-06-30 15:06:41.000 UTC  (1.000 s)\n" in out, f"the screen past 9999: {out} {err}")
    status, out, err = run(["--utc"], record(253402300799000) + record(253402300800000))
    check(status == 0 and b"9999-12-31 23:59:59.000 UTC" in out and b"\n+10000-01-01 00:00:00.000 UTC" in out,
          f"the screen at the turn of 9999: {out} {err}")
    print("far times: no day file past 9999-12-31, said; CSV, summaries and the screen in the expanded form")


def test_inputs_once(scratch):
    """A FIFO given as FILE is opened once and read to its end; in a DIR, what is not a regular file
    is skipped with a note, never waited on."""
    t = now_ms()
    data = record(t) + record(t + 1000) + record(t + 2000)
    fifo = os.path.join(scratch, "feed.fifo")
    for args in (["--json"], ["--check"], ["--svg"], ["--summary", "--csv"]):
        os.mkfifo(fifo)
        wrote = []

        def feed():
            try:
                with open(fifo, "wb") as f:
                    f.write(data)
                wrote.append(True)
            except BrokenPipeError:
                wrote.append(False)

        writer = threading.Thread(target=feed)
        writer.start()
        try:
            status, out, err = run(args + [fifo], timeout=20)
        except subprocess.TimeoutExpired:
            status, out, err = -1, b"", "timed out"
            open(fifo, "rb").close()
        writer.join()
        os.unlink(fifo)
        expected = run(args, data)
        check(status == 0 and wrote == [True] and out == expected[1], f"a FIFO as FILE, {args}: {status} {wrote} {err}")
    folder = os.path.join(scratch, "odd-inputs")
    os.mkdir(folder)
    open(os.path.join(folder, "a.stream"), "wb").write(record(t))
    os.mkfifo(os.path.join(folder, "b.stream"))
    os.mkdir(os.path.join(folder, "c.stream"))
    open(os.path.join(scratch, "elsewhere"), "wb").write(record(t + 1000))
    os.symlink(os.path.join(scratch, "elsewhere"), os.path.join(folder, "d.stream"))
    try:
        status, out, err = run(["--json", folder], timeout=20)
    except subprocess.TimeoutExpired:
        status, out, err = -1, b"", "timed out"
    check(status == 0 and out == run(["--json"], record(t) + record(t + 1000))[1],
          f"a DIR with a FIFO and a folder named *.stream: {status} {out} {err}")
    check("b.stream: a FIFO, not a stream file; skipped" in err and "c.stream: a folder, not a stream file; skipped" in err,
          f"the skipped entries are told: {err}")
    print("inputs: a FIFO read once to its end, odd entries of a DIR skipped with a note")


def test_days_change_while_read(scratch):
    """A reader of a folder beside its writer: a day compressed after the folder was listed is read
    from its compressed file, once; a day removed since (by --keep) is told and skipped."""
    if shutil.which("zstd") is None:
        print("zstd is not installed: days compressed while they are read are not tried")
        check(not lib.REQUIRED, "zstd is needed")
        return
    base = 1_796_083_200_000   # 2026-12-01 UTC
    days = [b"".join(record(base + d * DAY_MS + 4000 * i, 5) for i in range(20000 if d == 0 else 50)) for d in range(3)]
    names = [day_name(base + d * DAY_MS) for d in range(3)]
    for change in ("compressed", "removed"):
        folder = os.path.join(scratch, "read-while-" + change)
        os.mkdir(folder)
        for name, data in zip(names, days):
            open(os.path.join(folder, name), "wb").write(data)
        reader = subprocess.Popen([VIEW, "--json", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=UTC,
                                  bufsize=0)
        # Its first line: the folder is listed, and the first day, far larger than a pipe, is being read.
        first = reader.stdout.readline()
        second = os.path.join(folder, names[1])
        if change == "compressed":
            subprocess.run(["zstd", "-q", second, "-o", second + ".zst"], check=True)
        os.unlink(second)
        out, err = reader.communicate(timeout=60)
        err = err.decode()
        kept = days if change == "compressed" else [days[0], days[2]]
        want = run(["--json"], b"".join(kept))[1]
        check(reader.returncode == 0 and first + out == want,
              f"a day {change} while the folder is read: {reader.returncode} {err} {first_difference(first + out, want)}")
        told = f"{second}: removed since its folder was listed; skipped"
        check((told in err) == (change == "removed"), f"a day {change} while read, told as such: {err}")
    # A link to nothing is not a day removed since the listing: its error as any other unreadable file's.
    os.symlink("/nonexistent", os.path.join(folder, "zz.stream"))
    status, out, err = run(["--check", folder])
    check(status == 2 and "zz.stream: No such file or directory" in err, f"a link to nothing in a folder: {status} {err}")
    print("a folder read beside its writer: a day compressed since the listing read once, one removed told")


def main():
    scratch = tempfile.mkdtemp(prefix="sample-view-save-")
    try:
        test_hostile_folders(scratch)
        test_two_writers(scratch)
        test_kill_loop(scratch)
        test_history_kill_loop(scratch)
        test_days_summed_at_start(scratch)
        test_sigterm_sync(scratch)
        test_size_limit(scratch)
        test_own_input(scratch)
        test_removed_folder(scratch)
        test_far_times(scratch)
        test_inputs_once(scratch)
        test_days_change_while_read(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
