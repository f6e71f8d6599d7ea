#!/usr/bin/env python3
"""sample-ship into a local victoria-metrics (127.0.0.1, a free port, a scratch folder), never run
by the tests:

  bench/ship-cost.py cost [build-dir] [rounds]   a recorded day (86,400 records, ten interfaces):
      points per second and CPU seconds per million points of sample-ship in each wire format,
      beside `sample-view --influx DIR | curl` on the same folder, in turns, medians
  bench/ship-cost.py hosts [build-dir] [hosts] [records] [interfaces]   that many folders shipped
      at once into one victoria-metrics: the total time, and every point of every host counted
  bench/ship-cost.py outage [build-dir] [records] [seconds]   sample-ship --follow while the server is away
      and the recorder writes: its peak resident memory, and the time to catch up
  bench/ship-cost.py latency [build-dir] [records]   sample-ship --follow: from a record written
      to its point answered by a query
  bench/ship-cost.py verify [build-dir] [days] [interfaces]   a month (30 days) of one host at 1 s,
      shipped by remote write, then sample-ship --verify against it: its wall and CPU seconds"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import lib as servers  # noqa: E402

MODE = sys.argv[1] if len(sys.argv) > 1 else "cost"
BUILD = sys.argv[2] if len(sys.argv) > 2 else "build"
VIEW, SHIP, MAKE = (os.path.join(BUILD, p) for p in ("sample-view", "sample-ship", "make-stream"))
ENV = {**os.environ, "TZ": "UTC"}
FORMATS = [("influx", "/write"), ("prometheus", "/api/v1/import/prometheus"), ("remote-write", "/api/v1/write")]


def arg(n, default):
    return int(sys.argv[n]) if len(sys.argv) > n else default


def make_folder(folder, records, interfaces):
    """A saved history of make-stream's records, a file a day as the recorder writes it."""
    maker = subprocess.Popen([MAKE, str(records), str(interfaces)], stdout=subprocess.PIPE)
    subprocess.run([VIEW, "--save", folder], stdin=maker.stdout, check=True, env=ENV)
    maker.wait()


def fetch(url, data=None, timeout=300):
    with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=timeout) as reply:
        return reply.read()


def stored_points(engine, host, end_ms):
    """How many samples of the host the engine holds (deduplicated), counted by the engine: asked
    until two answers a second apart agree, as what was just written becomes searchable."""
    query = urllib.parse.urlencode({"query": 'sum(count_over_time({host="%s"}[30d]))' % host,
                                    "time": end_ms / 1000 + 1})
    counts = []
    while len(counts) < 2 or counts[-1] != counts[-2]:
        if counts:
            time.sleep(1)
        fetch(engine.url + "/internal/force_flush")
        result = json.loads(fetch(engine.url + "/api/v1/query?" + query))["data"]["result"]
        counts.append(int(float(result[0]["value"][1])) if result else 0)
    if len(counts) > 2:
        print(f"  ({host}: the engine's count grew from {counts[0]:,} as it became searchable)")
    return counts[-1]


def last_stamp(folder):
    """The newest record's time, as sample-view reads the folder (closed days may be compressed)."""
    view = subprocess.Popen([VIEW, "--influx", folder], stdout=subprocess.PIPE, env=ENV)
    last = 0
    for line in view.stdout:
        if line.startswith(b"sampler_cpu "):
            last = int(line.rsplit(b" ", 1)[1])
    view.wait()
    return last


def run(command, stdout=subprocess.DEVNULL):
    """Wall time and CPU seconds (user and system) of one command, which must succeed."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE, env=ENV)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    if status != 0:
        sys.exit(f"{command[0]} failed ({status}): {child.stderr.read().decode()[-500:]}")
    return wall, usage.ru_utime + usage.ru_stime


def baseline(folder, engine, host):
    """sample-view --influx DIR | curl: the CPU seconds of each, the wall time of the pipe."""
    started = time.perf_counter()
    view = subprocess.Popen([VIEW, "--influx", "--host", host, folder], stdout=subprocess.PIPE, env=ENV)
    curl = subprocess.Popen(["curl", "-fsS", "--data-binary", "@-", engine.url + "/write?precision=ms"],
                            stdin=view.stdout, stdout=subprocess.DEVNULL)
    view.stdout.close()
    _, view_status, view_usage = os.wait4(view.pid, 0)
    _, curl_status, curl_usage = os.wait4(curl.pid, 0)
    if view_status or curl_status:
        sys.exit(f"the pipe failed: {view_status} {curl_status}")
    return (time.perf_counter() - started, view_usage.ru_utime + view_usage.ru_stime,
            curl_usage.ru_utime + curl_usage.ru_stime)


def cost(scratch):
    rounds = arg(3, 3)
    folder = os.path.join(scratch, "day")
    make_folder(folder, 86400, 10)
    end = last_stamp(folder)
    size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    print(f"a day of 86,400 records, ten interfaces: {size / 1e6:.0f} MB in {sorted(os.listdir(folder))}")
    figures = {}
    for r in range(rounds):
        for name, path in [("view", None)] + (FORMATS if os.access(SHIP, os.X_OK) else []):
            engine = servers.Engine("victoria-metrics", os.path.join(scratch, f"vm-{name}-{r}")).start()
            try:
                host = f"bench-{name}"
                if path is None:
                    wall, cpu, curl_cpu = baseline(folder, engine, host)
                else:
                    wall, cpu = run([SHIP, "--format", name, "--host", host, "--state",
                                     os.path.join(scratch, f"state-{name}-{r}"), engine.url + path, folder])
                    curl_cpu = 0.0
                points = stored_points(engine, host, end)
                figures.setdefault(name, []).append((wall, cpu, curl_cpu, points))
                print(f"round {r + 1} {name}: {wall:.2f} s, {cpu:.2f} s CPU (+{curl_cpu:.2f} s curl), {points:,} points",
                      flush=True)
            finally:
                engine.stop()
    print()
    print("| | points | wall | points/s | CPU | CPU s per million points | against --influx |")
    print("|---|---|---|---|---|---|---|")
    view_cpu = statistics.median(f[1] for f in figures["view"])
    for name, rows in figures.items():
        wall = statistics.median(f[0] for f in rows)
        cpu = statistics.median(f[1] for f in rows)
        points = rows[0][3]
        label = "`sample-view --influx DIR` (its own CPU; curl's beside)" if name == "view" else f"`sample-ship --format {name}`"
        extra = f" + {statistics.median(f[2] for f in rows):.2f} s curl" if name == "view" else ""
        print(f"| {label} | {points:,} | {wall:.2f} s | {points / wall:,.0f} | {cpu:.2f} s{extra} | "
              f"{cpu / points * 1e6:.3f} | {cpu / view_cpu:.2f} x |")


def hosts(scratch):
    count, records, interfaces = arg(3, 100), arg(4, 3600), arg(5, 10)
    template = os.path.join(scratch, "template")
    make_folder(template, records, interfaces)
    end = last_stamp(template)
    folders = []
    for n in range(count):
        folder = os.path.join(scratch, f"host{n:03d}")
        os.mkdir(folder)
        for day in os.listdir(template):
            os.link(os.path.join(template, day), os.path.join(folder, day))
        folders.append(folder)
    engine = servers.Engine("victoria-metrics", os.path.join(scratch, "vm")).start()
    try:
        started = time.perf_counter()
        shippers = [subprocess.Popen([SHIP, "--host", f"host{n:03d}", "--state", os.path.join(scratch, f"state{n:03d}"),
                                      engine.url + "/api/v1/import/prometheus", folder],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
                     for n, folder in enumerate(folders)]
        cpu = 0.0
        for s in shippers:
            _, status, usage = os.wait4(s.pid, 0)
            cpu += usage.ru_utime + usage.ru_stime
            if status != 0:
                print(f"a sample-ship failed ({status}): {s.stderr.read().decode()[-300:]}")
        wall = time.perf_counter() - started
        counts = [stored_points(engine, f"host{n:03d}", end) for n in range(count)]
        short = [n for n, c in enumerate(counts) if c != counts[0]]
        print(f"{count} hosts x {records:,} records x {interfaces} interfaces: {sum(counts):,} points in {wall:.1f} s "
              f"({sum(counts) / wall:,.0f} points/s), sample-ship CPU {cpu:.1f} s in all; {counts[0]:,} points a host; "
              f"hosts with another count: {short}")
        print(f"victoria-metrics' own CPU: {cpu_of(engine.process.pid):.1f} s")
    finally:
        engine.stop()


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def outage(scratch):
    records = arg(3, 86400)
    away = arg(4, 60)
    folder = os.path.join(scratch, "live")
    os.mkdir(folder)
    engine = servers.Engine("victoria-metrics", os.path.join(scratch, "vm")).start()
    engine.stop()   # away from the start; its port is known
    shipper = subprocess.Popen([SHIP, "--follow", "--host", "away", "--state", os.path.join(scratch, "state"),
                                engine.url + "/api/v1/import/prometheus", folder],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
    samples = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            samples.append((time.time(), memory_kb(shipper.pid, "VmRSS")))
            time.sleep(0.2)
    threading.Thread(target=watch, daemon=True).start()
    try:
        started = time.time()
        # The recorder writes the records over the outage, a tenth at a time.
        maker = subprocess.Popen([MAKE, str(records), "10"], stdout=subprocess.PIPE)
        saver = subprocess.Popen([VIEW, "--save", folder], stdin=subprocess.PIPE, env=ENV)
        piece = 1 << 20
        total = 0
        while True:
            data = maker.stdout.read(piece)
            if not data:
                break
            saver.stdin.write(data)
            total += len(data)
            time.sleep(away / 2 / 62)   # a day of ten interfaces is 62 MB
        saver.stdin.close()
        saver.wait()
        maker.wait()
        written = time.time() - started
        time.sleep(max(0.0, away - written))
        away_peak = memory_kb(shipper.pid, "VmHWM")
        end = last_stamp(folder)
        engine.start()
        back = time.time()
        # Caught up once the newest record's CPU point is there and the count holds.
        newest = urllib.parse.urlencode({"match[]": '{__name__="sampler_cpu_seconds_total",host="away",mode="idle"}',
                                         "start": end / 1000, "end": end / 1000 + 1})
        while time.time() - back < 1800:
            fetch(engine.url + "/internal/force_flush")
            if str(end).encode() in fetch(engine.url + "/api/v1/export?" + newest):
                break
            time.sleep(0.2)
        caught_up = time.time() - back
        want = stored_points(engine, "away", end)
        stop.set()
        peak = memory_kb(shipper.pid, "VmHWM")
        size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
        print(f"outage: {records:,} records ({size / 1e6:.0f} MB) written in {written:.0f} s while the server was away "
              f"({time.time() - started - caught_up:.0f} s in all); sample-ship's peak resident memory "
              f"{away_peak / 1024:.1f} MB while away, {peak / 1024:.1f} MB after catching up "
              f"({want:,} points in {caught_up:.0f} s); resident memory over the outage: "
              f"first {samples[1][1] / 1024:.1f} MB, last {samples[-1][1] / 1024:.1f} MB")
    finally:
        shipper.terminate()
        shipper.wait(30)
        engine.stop()


def latency(scratch):
    records = arg(3, 20)
    folder = os.path.join(scratch, "live")
    engine = servers.Engine("victoria-metrics", os.path.join(scratch, "vm")).start()
    saver = subprocess.Popen([VIEW, "--save", folder], stdin=subprocess.PIPE, env=ENV)
    shipper = None
    delays = []
    try:
        for n in range(records):
            stamp = int(time.time() * 1000)
            record = f"120 {stamp} {100 + n} {200 + n} 0 {300 + n}\n\nlo: {n} 0 0 0 0 0 0 0 {n} 0 0 0 0 0 0 0\n#\n"
            written = time.time()
            saver.stdin.write(record.encode())
            saver.stdin.flush()
            if shipper is None:
                time.sleep(0.5)
                shipper = subprocess.Popen([SHIP, "--follow", "--host", "live", "--state",
                                            os.path.join(scratch, "state"), engine.url + "/api/v1/import/prometheus",
                                            folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
                continue
            query = urllib.parse.urlencode({"match[]": '{__name__="sampler_cpu_seconds_total",host="live",mode="idle"}',
                                            "start": stamp / 1000, "end": stamp / 1000 + 1})
            while time.time() - written < 60:
                fetch(engine.url + "/internal/force_flush")
                if str(stamp).encode() in fetch(engine.url + "/api/v1/export?" + query):
                    delays.append(time.time() - written)
                    break
                time.sleep(0.02)
            time.sleep(max(0.0, 1.0 - (time.time() - written)))
        print(f"follow latency over {len(delays)} records, one a second: median {statistics.median(delays):.2f} s, "
              f"max {max(delays):.2f} s, min {min(delays):.2f} s")
    finally:
        if shipper:
            shipper.terminate()
            shipper.wait(30)
        saver.stdin.close()
        saver.wait(30)
        engine.stop()


def verify(scratch):
    days, interfaces = arg(3, 30), arg(4, 10)
    folder = os.path.join(scratch, "month")
    # make-stream begins on 2026-12-18: the month is moved to end before today, as VictoriaMetrics
    # drops (answering 204) samples more than two days ahead of its clock.
    shift = (1797552000000 - (int(time.time()) // 86400 - days - 1) * 86400000)
    maker = subprocess.Popen([MAKE, str(days * 86400), str(interfaces)], stdout=subprocess.PIPE)
    mover = subprocess.Popen(["awk", f'$1 == "120" && NF == 6 {{ $2 = sprintf("%.0f", $2 - {shift}) }} {{ print }}'],
                             stdin=maker.stdout, stdout=subprocess.PIPE)
    subprocess.run([VIEW, "--save", folder], stdin=mover.stdout, check=True, env=ENV)
    maker.wait()
    mover.wait()
    engine = servers.Engine("victoria-metrics", os.path.join(scratch, "vm")).start()
    try:
        state = os.path.join(scratch, "state")
        url = engine.url + "/api/v1/write"
        wall, cpu = run([SHIP, "--host", "month", "--state", state, url, folder])
        print(f"{days} days of 86,400 records, {interfaces} interfaces: shipped in {wall:.1f} s, {cpu:.1f} s CPU")
        stored_points(engine, "month", last_stamp(folder))
        # The table is a line a day: it fits in the pipe until the end.
        started = time.perf_counter()
        child = subprocess.Popen([SHIP, "--host", "month", "--state", state, "--verify", url, folder],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        _, status, usage = os.wait4(child.pid, 0)
        wall, cpu = time.perf_counter() - started, usage.ru_utime + usage.ru_stime
        table = child.stdout.read().decode().splitlines()
        print("\n".join(table[:3] + ["..."] + table[-2:]))
        print(f"sample-ship --verify: status {status >> 8}, {wall:.1f} s, {cpu:.1f} s CPU "
              f"{child.stderr.read().decode()[-300:]}")
    finally:
        engine.stop()


def main():
    scratch = tempfile.mkdtemp(prefix="sampler-ship-bench-")
    try:
        {"cost": cost, "hosts": hosts, "outage": outage, "latency": latency, "verify": verify}[MODE](scratch)
    finally:
        subprocess.run(["rm", "-rf", scratch])


main()
