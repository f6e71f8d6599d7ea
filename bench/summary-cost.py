#!/usr/bin/env python3
"""A year of history and the questions asked of it: a year of 10-second records for ten interfaces
(make-stream through sample-view --save: closed days compressed, each with its day summary), then
--summary=month over the year folder and --summary=day over one month of it, with the day summaries
and without them (the same folder, its summaries removed), against the same summaries of the raw
stream. Prints the wall time (the median of some rounds), the peak resident memory, that the rows
are the same, and the space of the year on disk.

Usage: bench/summary-cost.py [build-dir] [rounds] [days]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
days = int(sys.argv[3]) if len(sys.argv) > 3 else 365
view = os.path.join(build, "sample-view")
env = {**os.environ, "TZ": "Europe/Berlin"}


def timed(command, stdin=None):
    """Wall time, peak resident kB (GNU time) and the output of one run."""
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdin=stdin, capture_output=True, env=env)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{command} failed: {done.stderr.decode()}")
    return seconds, int(done.stderr.split()[-1]), done.stdout


def space(folder, ends):
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder) if f.endswith(ends))


scratch = tempfile.mkdtemp(prefix="summary-cost-")
try:
    year = os.path.join(scratch, "year")
    records = days * 8640
    start = time.monotonic()
    maker = subprocess.Popen([os.path.join(build, "make-stream"), str(records), "10", "plain", "10"], stdout=subprocess.PIPE)
    saved = subprocess.run([view, "--save", year], stdin=maker.stdout, env=env, capture_output=True)
    maker.wait()
    if saved.returncode != 0 or maker.returncode != 0:
        sys.exit(f"making the year failed: {saved.stderr.decode()}")
    made = time.monotonic() - start
    without = os.path.join(scratch, "without-summaries")
    shutil.copytree(year, without)
    for f in os.listdir(without):
        if f.endswith(".summary"):
            os.unlink(os.path.join(without, f))
    month = ["--from", "2027-01-01", "--until", "2027-01-31T23:59:59"]
    questions = {
        "--summary=month, a year": ["--summary=month", "--csv"],
        "--summary=day, a month": ["--summary=day", "--csv", *month],
    }
    print(f"a year: {days} days of 10-second records for 10 interfaces, saved in {made:.0f} s")
    print(f"{'':32} {'with summaries':>22} {'without':>22} {'raw stream':>22}")
    for name, args in questions.items():
        cells, rows = [], []
        for folder in (year, without):
            runs = [timed([view, *args, folder]) for _ in range(rounds if folder == year else 1)]
            cells.append((statistics.median(r[0] for r in runs), max(r[1] for r in runs)))
            rows.append(runs[0][2])
        maker = subprocess.Popen([os.path.join(build, "make-stream"), str(records), "10", "plain", "10"], stdout=subprocess.PIPE)
        raw = timed([view, *args], stdin=maker.stdout)
        maker.wait()
        cells.append((raw[0], raw[1]))
        rows.append(raw[2])
        same = "the same rows" if rows[0] == rows[1] == rows[2] else "ROWS DIFFER"
        print(f"{name:32} " + " ".join(f"{t:9.3f} s {kb / 1024:7.1f} MB" for t, kb in cells) + f"  {same}")
    maker = subprocess.Popen([os.path.join(build, "make-stream"), str(records), "10", "plain", "10"], stdout=subprocess.PIPE)
    stream_bytes = int(subprocess.run(["wc", "-c"], stdin=maker.stdout, capture_output=True).stdout)
    maker.wait()
    print(f"on disk: the raw stream {stream_bytes / 1e6:.1f} MB; compressed days {space(year, '.zst') / 1e6:.1f} MB, plain (the open day) "
          f"{space(year, '.stream') / 1e6:.1f} MB, day summaries {space(year, '.summary') / 1e6:.1f} MB")
finally:
    shutil.rmtree(scratch, ignore_errors=True)
