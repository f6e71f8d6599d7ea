#!/usr/bin/env python3
"""Instructions of each output under callgrind, the measure that a shared, noisy machine keeps
steady: sample-view's --check, --json, --csv, --influx, the screen on a pipe, --summary=day and
--svg on a made stream (`make-stream 8640 10`: 8,640 records of ten interfaces), and sample-ship's
wire formats into a stand-in server on 127.0.0.1 that answers 204 to every request. Given a
second build folder, each row shows both and the change.

Usage: bench/instructions.py [--top N] [build-dir] [other-build-dir] [records] [interfaces]

--top N also prints, for each path of each build, the N functions that spent the most
instructions of their own (callgrind_annotate), which is where to look next."""
import http.server
import os
import re
import subprocess
import sys
import tempfile
import threading

args = sys.argv[1:]
top = 0
if args[:1] == ["--top"]:
    top = int(args[1])
    args = args[2:]
build = args[0] if len(args) > 0 else "build"
other = args[1] if len(args) > 1 and args[1] != "-" else None
records = args[2] if len(args) > 2 else "8640"
interfaces = args[3] if len(args) > 3 else "10"
ENV = {**os.environ, "TZ": "UTC", "LC_ALL": "C"}

VIEW_OUTPUTS = [("--check", ["--check"]), ("--json", ["--json"]), ("--csv", ["--csv"]),
                ("--influx", ["--influx"]), ("the screen on a pipe", []),
                ("--summary=day", ["--summary=day"]), ("--svg", ["--svg"])]
SHIP_FORMATS = [("sample-ship, line protocol", "/write"),
                ("sample-ship, text format", "/api/v1/import/prometheus"),
                ("sample-ship, remote write", "/api/v1/write")]


class Accept(http.server.BaseHTTPRequestHandler):
    """Takes every request whole and answers 204."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def print_top(profile, title):
    """The functions of a callgrind profile that spent the most instructions of their own."""
    done = subprocess.run(["callgrind_annotate", "--inclusive=no", profile], capture_output=True, text=True,
                          check=True)
    rows = [line for line in done.stdout.splitlines() if re.match(r"^\s*[\d,]+ \(", line)]
    print(f"{title}:")
    for line in rows[1:top + 1]:
        count, rest = line.split(None, 1)
        share, name = rest.split(")", 1)
        name = re.sub(r"^\s*\S*:", "", name.strip()).split(" [")[0]
        print(f"  {count:>14} {share.strip('( '):>6}  {name[:50]}")


def instructions(command, stdin=None, title=None):
    """The instructions callgrind counts for one run of command."""
    with tempfile.NamedTemporaryFile(prefix="sampler-callgrind-") as profile:
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile.name}", *command],
                              stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
        found = re.search(rb"Collected : (\d+)", done.stderr)
        if done.returncode != 0 or not found:
            sys.exit(f"{command}: status {done.returncode}: {done.stderr.decode()[-400:]}")
        if top and title:
            print_top(profile.name, title)
    return int(found.group(1))


def measure(folder, scratch, port):
    """Each row's instructions for the build in folder."""
    view = os.path.join(folder, "sample-view")
    ship = os.path.join(folder, "sample-ship")
    stream = os.path.join(scratch, "day.stream")
    out = {}
    for name, args in VIEW_OUTPUTS:
        with open(stream, "rb") as f:
            out[name] = instructions([view, *args], stdin=f, title=f"{folder}: {name}")
    history = os.path.join(scratch, "history")
    for name, path in SHIP_FORMATS:
        state = os.path.join(scratch, "ship.state")
        if os.path.exists(state):
            os.unlink(state)
        out[name] = instructions([ship, "--state", state, "--host", "bench",
                                  f"http://127.0.0.1:{port}{path}", history], title=f"{folder}: {name}")
    return out


def main():
    with tempfile.TemporaryDirectory(prefix="sampler-instructions-") as scratch:
        stream = os.path.join(scratch, "day.stream")
        with open(stream, "wb") as f:
            subprocess.run([os.path.join(build, "make-stream"), records, interfaces], stdout=f, check=True)
        history = os.path.join(scratch, "history")
        with open(stream, "rb") as f:
            subprocess.run([os.path.join(build, "sample-view"), "--save", history], stdin=f, check=True, env=ENV)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Accept)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            now = measure(build, scratch, server.server_address[1])
            before = measure(other, scratch, server.server_address[1]) if other else None
        finally:
            server.shutdown()
    print(f"instructions (callgrind), make-stream {records} {interfaces}")
    if before:
        print(f"| path | {other} | {build} | change |")
        print("|---|---:|---:|---:|")
        for name, count in now.items():
            print(f"| {name} | {before[name] / 1e6:.1f} M | {count / 1e6:.1f} M | {100 * (count / before[name] - 1):+.1f} % |")
    else:
        print(f"| path | {build} |")
        print("|---|---:|")
        for name, count in now.items():
            print(f"| {name} | {count / 1e6:.1f} M |")


main()
