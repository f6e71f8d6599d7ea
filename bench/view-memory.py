#!/usr/bin/env python3
"""Peak resident memory of every sample-view output on the streams hosts make: a churning day
(10 interfaces and a new veth every 10 s that lives 60 s), a week of 10 interfaces and an hour of
5,000 interfaces; each read from a file and from a pipe. Beside it the CPU time of --svg against
--check on the same stream. GNU time reports the peak (/usr/bin/time, package time).

Usage: bench/view-memory.py [build-dir] [stream ...]   (streams: churn, week, wide; all by default)"""
import os
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
chosen = sys.argv[2:] or ["churn", "week", "wide"]
view = os.path.join(build, "sample-view")
STREAMS = {
    "churn": ("a churning day: 86,400 records, 10 interfaces + a veth every 10 s", ["86400", "10", "churn"]),
    "week": ("a week: 604,800 records, 10 interfaces", ["604800", "10"]),
    "wide": ("an hour of 5,000 interfaces: 3,600 records", ["3600", "5000"]),
}


def measure(command, stream, pipe):
    """Peak kB and CPU seconds of one run, reading the file or a pipe from cat."""
    timed = ["/usr/bin/time", "-f", "%M %U %S", *command]
    with open(os.devnull, "wb") as null:
        if pipe:
            cat = subprocess.Popen(["cat", stream], stdout=subprocess.PIPE)
            done = subprocess.run(timed, stdin=cat.stdout, stdout=null, stderr=subprocess.PIPE)
            cat.stdout.close()
            cat.wait()
        else:
            with open(stream, "rb") as stdin:
                done = subprocess.run(timed, stdin=stdin, stdout=null, stderr=subprocess.PIPE)
    # A damaged or incomplete record would say so above the figures; these streams have none.
    fields = done.stderr.decode().split()
    return int(fields[-3]), float(fields[-2]) + float(fields[-1])


if not os.path.exists("/usr/bin/time"):
    sys.exit("GNU time is needed: apt-get install time")
scratch = tempfile.mkdtemp(prefix="view-memory-")
prom = os.path.join(scratch, "sampler.prom")
outputs = {
    "--check": [view, "--check"],
    "screen": [view],
    "--json": [view, "--json"],
    "--influx": [view, "--influx"],
    "--prometheus": [view, "--prometheus", prom],
    "--svg": [view, "--svg"],
    "--svg --interface eth1": [view, "--svg", "--interface", "eth1"],
    "--csv": [view, "--csv"],
    "--summary=day": [view, "--summary=day"],
    "--summary=hour --csv": [view, "--summary=hour", "--csv"],
}
try:
    for key in chosen:
        title, arguments = STREAMS[key]
        stream = os.path.join(scratch, key + ".stream")
        with open(stream, "wb") as out:
            subprocess.run([os.path.join(build, "make-stream"), *arguments], stdout=out, check=True)
        print(f"{title}: {os.path.getsize(stream) / 1e6:.0f} MB")
        print(f"  {'output':24} {'file, peak':>12} {'pipe, peak':>12} {'CPU s (file)':>13}")
        cpu = {}
        for name, command in outputs.items():
            file_kb, seconds = measure(command, stream, False)
            pipe_kb, _ = measure(command, stream, True)
            cpu[name] = seconds
            print(f"  {name:24} {file_kb:9} kB {pipe_kb:9} kB {seconds:12.2f}")
        print(f"  --svg takes {cpu['--svg'] / max(cpu['--check'], 1e-3):.2f} x the time of --check")
        os.unlink(stream)
finally:
    if os.path.exists(prom):
        os.unlink(prom)
    for leftover in os.listdir(scratch):
        os.unlink(os.path.join(scratch, leftover))
    os.rmdir(scratch)
