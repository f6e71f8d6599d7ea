#!/usr/bin/env python3
"""sample-view and sample-ship take the same days of one history folder, by the history's one
rule: the writer's own days (one compressed, with its summary), a plain day, a day compressed with
gzip by hand and a day whose date is impossible are read by both, in the same order; a FIFO and a
folder named like days are passed over with a note by both; hidden scratch files, summaries and
other names by neither. A stream file named as no day (a stranger) is read by sample-view, and
named and left out by sample-ship, whose state is kept by day.

usage: history_listing_test.py SAMPLE-VIEW SAMPLE-SHIP"""
import gzip
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

VIEW, SHIP = sys.argv[1], sys.argv[2]
UTC = {**os.environ, "TZ": "UTC"}
DAY_MS = 86_400_000
# Days before today (UTC), so that the writer takes them for days that are over.
TODAY = int(time.time()) // 86400 * DAY_MS


def day_name(days_ago):
    return time.strftime("%Y-%m-%d", time.gmtime((TODAY - days_ago * DAY_MS) // 1000))


def stream(days_ago, first, count=3):
    """Records of a day, an hour apart, numbered from first so that every file has its own."""
    start = TODAY - days_ago * DAY_MS + 3_600_000 + first * 60_000
    return "".join(lib.record(start + k * 3_600_000, (first + k, 1, 0, 100 * (first + k)),
                              {"eth0": (1000 * (first + k), 500 * (first + k))}) for k in range(count))


def stamps(text):
    return [int(line.split(" ", 2)[1]) for line in text.splitlines() if line.startswith("120 ")]


def make_folder(folder):
    """The folder, and {what: the timestamps of its records} for the files of it that hold records."""
    held = {}
    saved = stream(6, 0) + stream(5, 10)
    done = subprocess.run([VIEW, "--save", folder], input=saved, capture_output=True, text=True, env=UTC)
    check(done.returncode == 0, f"sample-view --save: {done.stderr}")
    held["the writer's days"] = stamps(saved)
    # The day that is over is compressed and summed up; the last one stays as the writer left it.
    check(sorted(os.listdir(folder)) == [".sample-view.lock", day_name(6) + ".stream.zst", day_name(6) + ".summary",
                                         day_name(5) + ".stream"],
          f"the writer's days: {sorted(os.listdir(folder))}")

    def put(name, text, what):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
        held[what] = stamps(text)

    put(day_name(4) + ".stream", stream(4, 20), "a plain day")
    with gzip.open(os.path.join(folder, day_name(7) + ".stream.gz"), "wt") as f:
        text = stream(7, 30)
        f.write(text)
    held["a day compressed with gzip"] = stamps(text)
    put("2026-02-30.stream", stream(9, 40), "an impossible date")
    put("notes.stream", stream(3, 50), "a stranger")
    put("." + day_name(3) + ".stream.part", stream(3, 60), "a scratch file")
    put("." + day_name(3) + ".summary.4242.new", "", "a summary's scratch file")
    put("README", "the host's history\n", "other names")
    os.mkfifo(os.path.join(folder, day_name(2) + ".stream"))
    os.mkdir(os.path.join(folder, day_name(1) + ".stream"))
    return held


def view_read(folder):
    """The timestamps of the records sample-view reads from the folder, in its order, and its stderr."""
    done = subprocess.run([VIEW, "--json", folder], capture_output=True, text=True, env=UTC, timeout=60)
    check(done.returncode == 0, f"sample-view --json: status {done.returncode}: {done.stderr}")
    return [json.loads(line)["timestamp_ms"] for line in done.stdout.splitlines()], done.stderr


def ship_sent(folder, state):
    """The timestamps of the records sample-ship sends from the folder (each once, in its order),
    and its stderr."""
    with lib.Sink() as sink:
        done = subprocess.run([SHIP, "--state", state, "--host", "h1", sink.url + "/write?db=sampler", folder],
                              capture_output=True, text=True, env=UTC, timeout=120)
        bodies = list(sink.bodies)
    # Status 1: the stranger is left out, and said.
    check(done.returncode == 1, f"sample-ship: status {done.returncode}: {done.stderr}")
    sent = []
    for body in bodies:
        for line in body.decode().splitlines():
            t = int(line.rsplit(" ", 1)[1])
            if not sent or sent[-1] != t:
                sent.append(t)
    return sent, done.stderr


def main():
    scratch = lib.scratch("history-listing-")
    try:
        folder = os.path.join(scratch, "days")
        held = make_folder(folder)
        read, view_said = view_read(folder)
        sent, ship_said = ship_sent(folder, os.path.join(scratch, "state"))
        days = sorted(held["the writer's days"] + held["a plain day"] + held["a day compressed with gzip"])
        # The impossible date's name comes first: both take the days in the order of their names.
        both = held["an impossible date"] + days
        check(sent == both, f"sample-ship sends the days in name order: {sent} against {both}")
        check(read == both + held["a stranger"], f"sample-view reads the days, then the stranger: {read}")
        for what in ("a scratch file", "a summary's scratch file", "other names"):
            check(not set(held[what]) & set(read + sent), f"{what}: read by neither")
        for name, kind in ((day_name(2) + ".stream", "a FIFO"), (day_name(1) + ".stream", "a folder")):
            path = os.path.join(folder, name)
            check(f"{path}: {kind}, not a stream file; skipped" in view_said, f"sample-view names {kind}: {view_said}")
            check(f"{path}: {kind}, not a day file; left out" in ship_said, f"sample-ship names {kind}: {ship_said}")
        stranger = os.path.join(folder, "notes.stream")
        check(f"{stranger}: not named as a day file" in ship_said, f"sample-ship names the stranger: {ship_said}")
        check("notes.stream" not in view_said, f"sample-view reads the stranger without a word: {view_said}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


if __name__ == "__main__":
    main()
