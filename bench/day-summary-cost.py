#!/usr/bin/env python3
"""The recorder's day summary on a wide host, and what binding a summary to its records costs.

Peak resident memory of sample-view --save over a day of 5-minute records (every bucket of the day
holds each interface) for 1,000 and 5,000 interfaces, the summary of the whole day written when
the next one begins. Then, on a day of 10-second records for ten interfaces: the time to hash the
plain day file (XXH64, what a reader does beside a plain day) against reading the compressed day's
frame checksum (its header and last 4 bytes, what a reader does beside a compressed day) and
against reading the day's records (--check). GNU time reports the peak (/usr/bin/time, package time).

Usage: bench/day-summary-cost.py [build-dir] [interfaces ...]   (1000 5000 by default)"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
widths = [int(a) for a in sys.argv[2:]] or [1000, 5000]
view = os.path.join(build, "sample-view")
maker = os.path.join(build, "make-stream")
env = {**os.environ, "TZ": "UTC"}


def peak_of_save(scratch, interfaces):
    """Peak kB and wall seconds of --save over two days and a bit of 5-minute records."""
    stream = os.path.join(scratch, f"wide-{interfaces}.stream")
    with open(stream, "wb") as out:
        subprocess.run([maker, "600", str(interfaces), "plain", "300"], stdout=out, check=True)
    folder = os.path.join(scratch, f"wide-{interfaces}")
    start = time.monotonic()
    with open(stream, "rb") as data:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", view, "--save", folder], stdin=data,
                              capture_output=True, env=env)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"--save failed: {done.stderr.decode()}")
    summaries = sorted(f for f in os.listdir(folder) if f.endswith(".summary"))
    size = os.path.getsize(os.path.join(folder, summaries[0])) if summaries else 0
    os.unlink(stream)
    shutil.rmtree(folder)
    return int(done.stderr.split()[-1]), seconds, len(summaries), size


def best(command, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.monotonic()
        subprocess.run(command, check=True, capture_output=True, env=env)
        times.append(time.monotonic() - start)
    return statistics.median(times)


scratch = tempfile.mkdtemp(prefix="day-summary-cost-")
try:
    for n in widths:
        kb, seconds, count, size = peak_of_save(scratch, n)
        print(f"--save, a day of 5-minute records for {n:5} interfaces: peak {kb / 1024:7.1f} MB "
              f"({count} summaries, each {size / 1e6:.0f} MB; {seconds:.1f} s)")
    # Two days of 10-second records for ten interfaces, saved: closed days compressed. A reader
    # beside a compressed day reads its frame's header and checksum; beside the same day plain,
    # it hashes the whole file; without the summary, it reads the records.
    folder = os.path.join(scratch, "days")
    make = subprocess.Popen([maker, str(8640 * 2 + 10), "10", "plain", "10"], stdout=subprocess.PIPE)
    subprocess.run([view, "--save", folder], stdin=make.stdout, check=True, capture_output=True, env=env)
    make.wait()
    day = sorted(f for f in os.listdir(folder) if f.endswith(".zst"))[1][:10]
    variants = {}
    for name in ("compressed", "plain", "records"):
        one = os.path.join(scratch, name)
        os.mkdir(one)
        shutil.copy(os.path.join(folder, day + ".stream.zst"), one)
        if name != "records":
            shutil.copy(os.path.join(folder, day + ".summary"), one)
        if name == "plain":
            packed = os.path.join(one, day + ".stream.zst")
            subprocess.run(["zstd", "-q", "-d", "--rm", packed], check=True)
        variants[name] = best([view, "--summary=day", "--csv", one], 9)
    size = os.path.getsize(os.path.join(scratch, "plain", day + ".stream"))
    print(f"a day of 10-second records for 10 interfaces ({size / 1e6:.1f} MB plain), --summary=day over it:")
    print(f"  beside the compressed day (its frame's checksum): {variants['compressed'] * 1000:6.1f} ms")
    print(f"  beside the plain day (XXH64 of its {size / 1e6:.1f} MB):     {variants['plain'] * 1000:6.1f} ms")
    print(f"  from its records (no summary):                  {variants['records'] * 1000:6.1f} ms")
finally:
    shutil.rmtree(scratch, ignore_errors=True)
