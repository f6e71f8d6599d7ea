#!/usr/bin/env python3
"""What compressed history costs and saves: --check on a day kept as .zst (as --save writes it)
against the same day plain, in turns, wall and CPU time (a compressed file is decompressed in a
thread of its own, ahead of the reader: less wall time, a little more CPU), and .gz beside them; a year of 10-second
records for ten interfaces made by make-stream and kept through --save, with the time and peak
memory of the writer and the space on disk raw, compressed and of the day summaries; the same
for a quiet host (three busy interfaces of ten), a week of it scaled to a year.

Usage: bench/storage-cost.py [build-dir] [rounds] [days of the year]"""
import gzip
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
year_days = int(sys.argv[3]) if len(sys.argv) > 3 else 365
view = os.path.join(build, "sample-view")
make = os.path.join(build, "make-stream")
START_MS = 1797552000000   # make-stream's first record, a UTC midnight
UTC = {**os.environ, "TZ": "UTC"}


def cpu_seconds(command):
    """User and system time of one run, and its wall time, its output thrown away."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    began = time.monotonic()
    pid = os.posix_spawnp(command[0], command, UTC, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{command} failed: {status}")
    return usage.ru_utime + usage.ru_stime, time.monotonic() - began


def peak_kb(command, stdin=None):
    """Peak resident memory as GNU time reports it, or 0 without it."""
    if not os.path.exists("/usr/bin/time"):
        return 0
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdin=stdin, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True, env=UTC)
    return int(done.stderr.split()[-1])


def next_day_record(ms):
    return b"120 %d 1 2 3 4\n\n#\n" % ms


def save(folder, producer):
    """Feed what producer writes to sample-view --save folder; the bytes fed, the wall time and peak memory."""
    writer = subprocess.Popen(["/usr/bin/time", "-f", "%M", view, "--save", folder, "--utc"], stdin=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=UTC)
    began = time.monotonic()
    fed = 0
    for block in producer:
        writer.stdin.write(block)
        fed += len(block)
    writer.stdin.close()
    err = writer.stderr.read().decode()
    if writer.wait() != 0:
        sys.exit(f"--save failed: {err}")
    return fed, time.monotonic() - began, int(err.split()[-1])


def sizes(folder):
    """Bytes on disk of the compressed days, the plain days and the day summaries."""
    total = {"zst": 0, "plain": 0, "summary": 0}
    for name in os.listdir(folder):
        size = os.path.getsize(os.path.join(folder, name))
        if name.endswith(".stream.zst"):
            total["zst"] += size
        elif name.endswith(".stream"):
            total["plain"] += size
        elif name.endswith(".summary"):
            total["summary"] += size
    return total


def make_stream_blocks(records, step_ms):
    with subprocess.Popen([make, str(records), "10", "steady", str(step_ms // 1000)], stdout=subprocess.PIPE) as maker:
        while block := maker.stdout.read(1 << 20):
            yield block
    yield next_day_record(START_MS + records * step_ms + 86_400_000)


def quiet_blocks(days):
    """A quiet host: 10-second records, lo, two busy interfaces and seven that seldom move."""
    rng = random.Random(7)
    rx = [10**9 * (i + 1) for i in range(10)]
    tx = list(rx)
    cpu = [1000, 4294000000, 0, 100000]
    names = ["lo", "eth0", "eth1"] + ["veth%d" % i for i in range(3, 10)]
    per_day = 8640
    for r in range(days * per_day):
        cpu = [(cpu[0] + 50 + rng.randrange(40)) % 2**32, (cpu[1] + 200 + rng.randrange(300)) % 2**32, cpu[2],
               (cpu[3] + 3000 + rng.randrange(500)) % 2**32]
        lines = ["120 %d %d %d %d %d" % (START_MS + r * 10000, *cpu), ""]
        for i in range(10):
            if i == 0:
                d = 2000 + rng.randrange(200)
            elif i < 3:
                d = int((1 + (r % per_day) / per_day) * 10**6 * i * (0.5 + rng.random()))
            else:
                d = rng.randrange(2000) if rng.random() < 0.05 else 0
            rx[i] += d
            tx[i] += d // 3
            lines.append("%s: %d %d 0 0 0 0 0 0 %d %d 0 0 0 0 0 0" % (names[i], rx[i], rx[i] // 900, tx[i], tx[i] // 900))
        yield ("\n".join(lines) + "\n#\n").encode()
    yield next_day_record(START_MS + days * 86_400_000 + 86_400_000)


scratch = tempfile.mkdtemp(prefix="storage-cost-")
try:
    # A day of one-second records, kept by --save: the .zst is --save's own.
    day_folder = os.path.join(scratch, "day")
    fed, took, _ = save(day_folder, make_stream_blocks(86400, 1000))
    packed = os.path.join(day_folder, "2026-12-18.stream.zst")
    plain = os.path.join(scratch, "day.stream")
    with open(plain, "wb") as out:
        subprocess.run([make, "86400", "10"], stdout=out, check=True)
    gz = plain + ".gz"
    with open(plain, "rb") as f, gzip.open(gz, "wb", 6) as out:
        shutil.copyfileobj(f, out)
    times = {"plain": [], "zst": [], "gz": []}
    walls = {"plain": [], "zst": [], "gz": []}
    for _ in range(rounds):
        for name, path in (("plain", plain), ("zst", packed), ("gz", gz)):
            cpu, wall = cpu_seconds([view, "--check", path])
            times[name].append(cpu)
            walls[name].append(wall)
    size = os.path.getsize(plain)
    base = statistics.median(times["plain"])
    base_wall = statistics.median(walls["plain"])
    print(f"a day: 86,400 records at 1 s, 10 interfaces, {size / 1e6:.1f} MB plain; medians of {rounds} rounds")
    for name, path in (("plain", plain), ("zst", packed), ("gz", gz)):
        t, w = statistics.median(times[name]), statistics.median(walls[name])
        print(f"--check {name:5} {os.path.getsize(path) / 1e6:7.1f} MB  ratio {size / os.path.getsize(path):5.2f}"
              f"  wall {w:6.3f} s {w / base_wall:4.2f} x plain  CPU {t:6.3f} s {t / base:4.2f} x plain"
              f"  peak {peak_kb([view, '--check', path])} kB")

    # A year of 10-second records through --save.
    year = os.path.join(scratch, "year")
    records = year_days * 8640
    fed, took, peak = save(year, make_stream_blocks(records, 10000))
    s = sizes(year)
    print(f"\na year ({year_days} days) of 10-second records, 10 interfaces (make-stream): {records:,} records")
    print(f"  --save took {took:.1f} s, peak {peak} kB")
    print(f"  raw {fed / 1e9:.2f} GB; compressed days {s['zst'] / 1e9:.3f} GB (ratio {fed / max(s['zst'], 1):.2f}),"
          f" the open day plain {s['plain'] / 1e6:.1f} MB; day summaries {s['summary'] / 1e6:.1f} MB")
    check_cpu, check_wall = cpu_seconds([view, "--check", year])
    print(f"  --check of the folder: {check_cpu:.2f} s CPU ({check_wall:.2f} s wall),"
          f" peak {peak_kb([view, '--check', year])} kB")
    shutil.rmtree(year)

    # A quiet host: a week, scaled to a year.
    quiet = os.path.join(scratch, "quiet")
    fed, took, peak = save(quiet, quiet_blocks(7))
    s = sizes(quiet)
    per_year = 365 / 7
    print(f"\na quiet host (3 busy interfaces of 10), 10-second records: a week, scaled to a year")
    print(f"  raw {fed * per_year / 1e9:.2f} GB; compressed days {s['zst'] * per_year / 1e6:.0f} MB"
          f" (ratio {fed / max(s['zst'], 1):.2f}); day summaries {s['summary'] * per_year / 1e6:.1f} MB;"
          f" --save peak {peak} kB")
finally:
    shutil.rmtree(scratch, ignore_errors=True)
