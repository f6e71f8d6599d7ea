#!/usr/bin/env python3
"""CPU time of sample-view on a recorded day (86,400 records at 1 s, ten interfaces), each output
beside `--check` and `wc -l` on the same stream, taken pair by pair in turns so that both of a
pair see the same machine. Prints the medians, the ratios and the peak resident memory.

Usage: bench/view-cost.py [build-dir] [rounds] [interfaces]"""
import os
import statistics
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
interfaces = sys.argv[3] if len(sys.argv) > 3 else "10"
view = os.path.join(build, "sample-view")


def cpu_seconds(command, stream):
    """User and system time of one run."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stream, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    pid = os.posix_spawnp(command[0], command, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{command} failed: {status}")
    return usage.ru_utime + usage.ru_stime


def peak_kb(command, stream):
    """The program's peak resident memory, as GNU time reports it (a child of this process
    would count this process's memory from before its exec), or 0 without it."""
    if not os.path.exists("/usr/bin/time"):
        return 0
    with open(stream, "rb") as stdin:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdin=stdin, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, check=True)
    return int(done.stderr.split()[-1])


scratch = tempfile.mkdtemp(prefix="view-cost-")
stream = os.path.join(scratch, "day.stream")
with open(stream, "wb") as out:
    subprocess.run([os.path.join(build, "make-stream"), "86400", interfaces], stdout=out, check=True)
size = os.path.getsize(stream)
prom = os.path.join(scratch, "sampler.prom")
outputs = {
    "--check": [view, "--check"],
    "screen": [view],
    "--json": [view, "--json"],
    "--influx": [view, "--influx"],
    "--prometheus": [view, "--prometheus", prom],
    "--svg": [view, "--svg"],
    "--csv": [view, "--csv"],
    "--summary=day": [view, "--summary=day"],
    "--summary=hour --csv": [view, "--summary=hour", "--csv"],
}
times = {name: [] for name in outputs}
floor = {name: [] for name in outputs}
memory = {}
for _ in range(rounds):
    for name, command in outputs.items():
        # The pair in turns: the floor (wc -l, or --check for the other outputs), then the output.
        base = ["wc", "-l"] if name == "--check" else outputs["--check"]
        floor[name].append(cpu_seconds(base, stream))
        times[name].append(cpu_seconds(command, stream))
for name, command in outputs.items():
    memory[name] = peak_kb(command, stream)

print(f"stream: 86,400 records, {interfaces} interfaces, {size / 1e6:.1f} MB; medians of {rounds} rounds")
check = statistics.median(times["--check"])
wc = statistics.median(floor["--check"])
print(f"wc -l                {wc:7.3f} s")
print(f"--check              {check:7.3f} s  {size / check / 1e6:6.0f} MB/s  {check / max(wc, 1e-6):5.1f} x wc -l"
      f"  peak {memory['--check']} kB")
for name in outputs:
    if name == "--check":
        continue
    t = statistics.median(times[name])
    c = statistics.median(floor[name])
    print(f"{name:20} {t:7.3f} s  {t / c:5.2f} x --check (its pair: {c:.3f} s)  peak {memory[name]} kB")
os.unlink(stream)
for leftover in os.listdir(scratch):  # the exposition and the lock beside it
    os.unlink(os.path.join(scratch, leftover))
os.rmdir(scratch)
