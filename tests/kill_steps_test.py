#!/usr/bin/env python3
"""The saved history killed at each step of its writes, by strace's fault injection: sample-view
--save --keep 3 given five days, killed with SIGKILL as it enters its Nth write, writev,
pwrite64, ftruncate, fsync, rename, renameat2 or unlinkat, for every N that the run makes, each
step once. After each kill the restart leaves a whole prefix of the input with --check clean;
the rest of the input given then, the folder is that of a run never killed: the same files, the
same records in each day, the same summaries, no temporary file.

Usage: tests/kill_steps_test.py path/to/sample-view"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

VIEW = sys.argv[1]
UTC = {**os.environ, "TZ": "UTC"}
CLOCK = None   # the recorder's clock: late on the last day of the records, as a recorder's would be
DAY_MS = 86_400_000
START = 1796083200000  # 2026-12-01 00:00 UTC
STEPS = ["write", "writev", "pwrite64", "ftruncate", "fsync", "rename", "renameat2", "unlinkat"]
SAVE = ["--save"]  # the folder follows
KEEP = ["--keep", "3"]


def records():
    """Five days of records six hours apart, each its own bytes."""
    return [lib.record(START + d * DAY_MS + 3_600_000 * h, (d, h, 0, 1), {"eth0": (1000 * h + d, 10 * h)}).encode()
            for d in range(5) for h in range(0, 24, 6)]


def save(folder, data, wrapper=()):
    done = subprocess.run([*wrapper, VIEW, *SAVE, folder, *KEEP], input=data, capture_output=True, env=CLOCK)
    return done.returncode, done.stderr.decode(errors="replace")


def plain(path):
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-q", "-d", "-c", path], capture_output=True, check=True).stdout
    with open(path, "rb") as f:
        return f.read()


def folder_view(folder):
    """What a folder holds, as a reader sees it: {name: plain bytes} of its days and summaries
    (compressed days by their records), and the names of its hidden temporaries."""
    files, hidden = {}, []
    for name in sorted(os.listdir(folder)):
        if name.startswith("."):
            if name != ".sample-view.lock":
                hidden.append(name)
            continue
        files[name] = plain(os.path.join(folder, name))
    return files, hidden


def day_of(record):
    """The UTC day of a record, as its day file is named."""
    ms = int(record.split(b" ", 2)[1])
    return time.strftime("%Y-%m-%d", time.gmtime(ms // 1000))


def prefix_length(given, folder):
    """How many of the records given the folder holds, or -1 where it holds no whole prefix of
    them: each day before its newest whole (or removed by --keep, its summary kept), the newest
    a whole prefix of that day's records."""
    files, _ = folder_view(folder) if os.path.isdir(folder) else ({}, [])
    held = {name.split(".")[0]: data for name, data in files.items() if ".stream" in name}
    if not held:
        return 0
    by_day = {}
    for r in given:
        by_day.setdefault(day_of(r), []).append(r)
    newest, count = max(held), 0
    for day, day_records in by_day.items():
        if day < newest:
            if held.get(day, b"".join(day_records)) != b"".join(day_records) or \
                    (day not in held and day + ".summary" not in files):
                return -1
            count += len(day_records)
            continue
        data, at, k = held[newest], 0, 0
        while k < len(day_records) and data.startswith(day_records[k], at):
            at += len(day_records[k])
            k += 1
        return count + k if at == len(data) else -1
    return -1


def test_each_step(scratch):
    given = records()
    data = b"".join(given)
    reference = os.path.join(scratch, "never-killed")
    status, err = save(reference, data)
    check(status == 0, f"the run never killed: {status} {err}")
    want = folder_view(reference)
    check(want[1] == [], f"the run never killed left temporaries: {want[1]}")
    kills, faults = {}, []
    for step in STEPS:
        n = 1
        while n < 1000:
            folder = os.path.join(scratch, f"{step}-{n}")
            wrapper = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={step}",
                       "-e", f"inject={step}:signal=SIGKILL:when={n}"]
            # (LeakSanitizer, where it is built in, cannot work under ptrace; the runs that are not
            # traced keep it.)
            traced = {**CLOCK, "ASAN_OPTIONS": CLOCK["ASAN_OPTIONS"] + ":detect_leaks=0"}
            killed = subprocess.run([*wrapper, VIEW, *SAVE, folder, *KEEP], input=data, capture_output=True,
                                    env=traced)
            if killed.returncode == 0:
                break   # the run made fewer than n such calls
            what = f"killed entering {step} #{n}"
            if not check(killed.returncode in (-9, 128 + 9), f"{what}: strace says {killed.returncode}: "
                                                       f"{killed.stderr.decode(errors='replace')[-300:]}"):
                break
            kills[step] = n
            # The restart repairs what the kill left, and the folder is a whole prefix of the input.
            status, err = save(folder, b"")
            ok = check(status == 0, f"{what}: the restart: {status} {err}")
            done = prefix_length(given, folder)
            ok &= check(done >= 0, f"{what}: after the restart the folder is no whole prefix of the input")
            checked = subprocess.run([VIEW, "--check", folder], capture_output=True, env=CLOCK) \
                if os.path.isdir(folder) else None
            ok &= check(checked is None or checked.returncode == 0,
                        f"{what}: --check after the restart: {checked and checked.stderr.decode()}")
            # The rest given: the folder is that of the run never killed.
            if done >= 0:
                status, err = save(folder, b"".join(given[done:]))
                ok &= check(status == 0, f"{what}: the rest saved: {status} {err}")
                got = folder_view(folder)
                ok &= check(got[1] == [], f"{what}: temporaries left at the end: {got[1]}")
                differ = sorted(set(got[0]) ^ set(want[0]) | {k for k in got[0] if got[0][k] != want[0].get(k)})
                ok &= check(not differ, f"{what}: these files differ from the run never killed: {differ}")
            if not ok:
                faults.append(what)
            shutil.rmtree(folder, ignore_errors=True)
            n += 1
    check(kills.get("fsync", 0) > 0 and kills.get("writev", 0) > 0 and kills.get("renameat2", 0) > 0,
          f"the run was killed at too few steps: {kills}")
    print("killed at each step:", ", ".join(f"{step} {n} times" for step, n in kills.items()),
          f"- {len(faults)} of them left a folder that differs")


def main():
    global CLOCK
    library = lib.faketime_library()
    if shutil.which("strace") is None or shutil.which("zstd") is None or library is None:
        lib.missing("strace, zstd and libfaketime")
        return
    CLOCK = lib.faked_clock(UTC, library, START + 4 * DAY_MS + 23 * 3_600_000)
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "inject=getpid:signal=SIGKILL:when=1",
                            sys.executable, "-c", "import os; os.getpid()"], capture_output=True)
    if probe.returncode not in (-9, 128 + 9):
        # strace cannot trace here (no ptrace in this container).
        lib.missing(f"strace's fault injection (it ended {probe.returncode}: {probe.stderr.decode()[-200:]})")
        return
    scratch = tempfile.mkdtemp(prefix="sample-view-kill-steps-")
    try:
        test_each_step(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
