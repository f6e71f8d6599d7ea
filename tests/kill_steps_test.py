#!/usr/bin/env python3
"""The saved history killed at each step of its writes, by strace's fault injection: sample-view
--save --keep 3 given five days ending today, killed with SIGKILL as it enters its Nth write, writev,
pwrite64, ftruncate, fsync, rename, renameat2 or unlinkat, for every N that the run makes, each
step once (the kills side by side, as many as there are cores). After each kill the restart leaves a whole prefix of the input with --check clean;
the rest of the input given then, the folder is that of a run never killed: the same files, the
same records in each day, the same summaries, no temporary file.

Usage: tests/kill_steps_test.py path/to/sample-view"""
import concurrent.futures
import os
import re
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
# The runs under strace: LeakSanitizer, where it is built in, cannot work under ptrace (the runs
# that are not traced keep it).
TRACED = {**UTC, "ASAN_OPTIONS": ":".join(filter(None, [UTC.get("ASAN_OPTIONS"), "detect_leaks=0"]))}
DAY_MS = 86_400_000
# The days end today (UTC), so that the clock agrees with the records on which days are over.
START = (int(time.time()) // 86400 - 4) * DAY_MS
STEPS = ["write", "writev", "pwrite64", "ftruncate", "fsync", "rename", "renameat2", "unlinkat"]
SAVE = ["--save"]  # the folder follows
KEEP = ["--keep", "3"]


def records():
    """Five days of records, each its own bytes: four days six hours apart, then today's first
    minutes."""
    times = [START + d * DAY_MS + 3_600_000 * h for d in range(4) for h in range(0, 24, 6)]
    times += [START + 4 * DAY_MS + 60_000 * m for m in range(4)]
    return [lib.record(t, (k, k % 4, 0, 1), {"eth0": (1000 * k, 10 * k)}).encode() for k, t in enumerate(times)]


def save(folder, data, wrapper=()):
    done = subprocess.run([*wrapper, VIEW, *SAVE, folder, *KEEP], input=data, capture_output=True, env=UTC)
    return done.returncode, done.stderr.decode(errors="replace")


UNPACKED = {}   # compressed bytes: their plain bytes (the runs compress the same days alike)


def plain(path):
    """A file's bytes, a compressed day's uncompressed."""
    with open(path, "rb") as f:
        data = f.read()
    if not path.endswith(".zst"):
        return data
    if data not in UNPACKED:
        UNPACKED[data] = subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True, check=True).stdout
    return UNPACKED[data]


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


def traced(step, n, folder, data):
    """A run under strace, killed with SIGKILL as it enters its nth call of step (n 0: never)."""
    wrapper = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={step}"]
    if n > 0:
        wrapper += ["-e", f"inject={step}:signal=SIGKILL:when={n}"]
    return subprocess.run([*wrapper, VIEW, *SAVE, folder, *KEEP], input=data, capture_output=True, env=TRACED)


def calls_made(scratch, data):
    """How many calls of each step a run makes, in the thread that makes most of them: {step:
    count}. strace counts the calls to inject at in each thread of its own."""
    trace = os.path.join(scratch, "calls")
    done = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=" + ",".join(STEPS), VIEW, *SAVE,
                           os.path.join(scratch, "counted"), *KEEP], input=data, capture_output=True, env=TRACED)
    check(done.returncode == 0, f"the counted run: {done.returncode} {done.stderr.decode(errors='replace')[-300:]}")
    per_thread = {}
    for line in open(trace):
        match = re.match(r"(\d+) +([a-z0-9_]+)\(", line)
        if match and match[2] in STEPS:
            per_thread[match[1], match[2]] = per_thread.get((match[1], match[2]), 0) + 1
    return {step: max([n for (_, s), n in per_thread.items() if s == step], default=0) for step in STEPS}


def killed_at(scratch, given, want, step, n):
    """The run killed entering the nth call of step, started again, then given the rest: what went
    wrong, or None."""
    folder = os.path.join(scratch, f"{step}-{n}")
    what = f"killed entering {step} #{n}"
    killed = traced(step, n, folder, b"".join(given))
    try:
        if killed.returncode not in (-9, 128 + 9):
            return f"{what}: not killed (strace says {killed.returncode}): {killed.stderr.decode(errors='replace')[-300:]}"
        # The restart repairs what the kill left, and the folder is a whole prefix of the input.
        status, err = save(folder, b"")
        if status != 0:
            return f"{what}: the restart: {status} {err}"
        done = prefix_length(given, folder)
        if done < 0:
            return f"{what}: after the restart the folder is no whole prefix of the input"
        checked = subprocess.run([VIEW, "--check", folder], capture_output=True, env=UTC)
        if os.path.isdir(folder) and checked.returncode != 0:
            return f"{what}: --check after the restart: {checked.stderr.decode()}"
        # The rest given: the folder is that of the run never killed.
        status, err = save(folder, b"".join(given[done:]))
        if status != 0:
            return f"{what}: the rest saved: {status} {err}"
        got = folder_view(folder)
        if got[1]:
            return f"{what}: temporaries left at the end: {got[1]}"
        differ = sorted(set(got[0]) ^ set(want[0]) | {k for k in got[0] if got[0][k] != want[0].get(k)})
        if differ:
            return f"{what}: these files differ from the run never killed: {differ}"
        return None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_each_step(scratch):
    given = records()
    data = b"".join(given)
    reference = os.path.join(scratch, "never-killed")
    status, err = save(reference, data)
    check(status == 0, f"the run never killed: {status} {err}")
    want = folder_view(reference)
    check(want[1] == [], f"the run never killed left temporaries: {want[1]}")
    made = calls_made(scratch, data)
    check(made["fsync"] > 0 and made["writev"] > 0 and made["renameat2"] > 0 and made["unlinkat"] > 0,
          f"the run makes too few of the steps to kill it at: {made}")
    # Each kill is a run of its own: side by side, as many as there are cores.
    cases = [(step, n) for step in STEPS for n in range(1, made[step] + 1)]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        faults = [f for f in pool.map(lambda c: killed_at(scratch, given, want, *c), cases) if f]
    for fault in faults:
        check(False, fault)
    # One call past the count, the run is not killed: the count was every call.
    for step in STEPS:
        past = traced(step, made[step] + 1, os.path.join(scratch, f"{step}-past"), data)
        check(past.returncode == 0, f"{step}: a run killed past its {made[step]} calls: {past.returncode}")
    print("killed at each step:", ", ".join(f"{step} {n} times" for step, n in made.items() if n),
          f"- {len(faults)} of them left a folder that differs")


def main():
    if shutil.which("strace") is None or shutil.which("zstd") is None:
        lib.missing("strace and zstd")
        return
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
