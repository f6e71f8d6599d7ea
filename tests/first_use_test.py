#!/usr/bin/env python3
"""sample-view as people first meet it: alone on a terminal it shows this host's sampler (the
package's socket on 127.0.0.1:7120), in a network namespace of the test's own with a stand-in
listening there and with none; --connect to another port; the slips of the command line and the
way out each names; --alert's exit status both ways, on each interface's last period; the same
data in every format (JSON with CSV's rates and times, --commit's columns last, no time for a peak
of nothing).

Usage: tests/first_use_test.py path/to/sample-view"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

VIEW = sys.argv[1]
T0 = 1797588000000  # 2026-12-18 10:00:00 UTC


def record(t, interfaces):
    """A record at t ms; interfaces maps a name to its (rx bytes, tx bytes)."""
    s = (t - T0) // 1000
    return lib.record(t, (10 * s, 20 * s, 0, 70 * s), interfaces)


def on_terminal(command, columns=80, env=None):
    """Run a command alone on a pseudo-terminal: its status and its output's plain lines."""
    status, out = lib.on_terminal(command, None, columns, 24, env, timeout=20)
    check(status is not None, f"{command}: still running after 20 s")
    return status, re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", out.replace("\r", ""))


STAND_IN = r"""
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(1)
print("listening", flush=True)
reader, _ = server.accept()
reader.sendall(sys.stdin.buffer.read())
reader.close()
"""


def test_alone_in_a_namespace():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        check(not lib.REQUIRED, "a network namespace needs root and ip")
        print("SKIP: sample-view alone: a network namespace needs root and ip")
        return
    name = f"sample-view-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        inside = ["ip", "netns", "exec", name]
        subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
        env = {**os.environ, "TZ": "UTC"}
        # Nothing listens: one line of at most 80 columns that says how to start the sampler,
        # status 2, at once.
        status, text = on_terminal(inside + [VIEW], env=env)
        lines = [l.rstrip("\r") for l in text.split("\n") if l.strip()]
        check(status == 2 and len(lines) == 1, f"alone with nothing listening: status {status}, {lines}")
        check("127.0.0.1:7120" in text and "systemctl start net-sampler.socket" in text and len(lines[0]) <= 80,
              f"alone with nothing listening says how to start the sampler: {text!r}")
        # A stand-in for the sampler on 127.0.0.1:7120, and one on another port for --connect.
        data = (record(T0, {"eth0": (0, 0), "lo": (0, 0)})
                + record(T0 + 1000, {"eth0": (250_000, 1000), "lo": (300, 300)})).encode()
        for port, args in [(7120, []), (7121, ["--connect", ":7121"]), (7122, ["--connect", "localhost:7122"])]:
            stand_in = subprocess.Popen(inside + [sys.executable, "-c", STAND_IN, str(port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            stand_in.stdin.write(data)
            stand_in.stdin.close()
            check(stand_in.stdout.readline() == b"listening\n", f"the stand-in on {port} listens")
            status, text = on_terminal(inside + [VIEW, *args], env=env)
            stand_in.wait(timeout=20)
            check(status == 0, f"{args or 'alone'}: status {status}: {text}")
            check(re.search(r"^eth0 +250\.0 k", text, re.M) and "2026-12-18 10:00:01.000 UTC" in text,
                  f"{args or 'alone'}: the live view of the stand-in's records: {text}")
        # --connect to a port where nothing listens names it; no hint of the local socket.
        status, text = on_terminal(inside + [VIEW, "--connect", "127.0.0.1:7123"], env=env)
        check(status == 2 and "127.0.0.1:7123: Connection refused" in text, f"--connect refused: {status} {text}")
    finally:
        subprocess.run(["ip", "netns", "delete", name])
    # A FILE beside --connect is a slip.
    done = subprocess.run([VIEW, "--connect", ":7120", "saved.stream"], capture_output=True, text=True)
    check(done.returncode == 2 and "--connect" in done.stderr, f"--connect and a FILE: {done.stderr}")
    # An output that answers at the stream's end, given nothing on a terminal, asks for a stream
    # at once instead of reading a sampler without end.
    for args in (["--summary=day"], ["--summary", "--csv"], ["--svg"], ["--check"]):
        status, text = on_terminal([VIEW, *args])
        check(status == 2 and "answers at the end of a stream: name a FILE or DIR, or pipe one in" in text,
              f"{args} alone on a terminal: status {status}, {text!r}")
    print("sample-view alone: the local sampler's records, or the way to give it some")


def test_slips():
    folder = tempfile.mkdtemp(prefix="first-use-")
    try:
        saved = os.path.join(folder, "saved.stream")
        with open(saved, "w") as f:
            f.write(record(T0, {"eth0": (0, 0), "lo": (0, 0)}) + record(T0 + 1000, {"eth0": (10, 10), "lo": (0, 0)}))
        # name, arguments, status, a line that stderr holds
        rows = [
            ("a period apart from --summary", ["--summary", "day", saved], 2,
             "sample-view: day: No such file or directory; did you mean --summary=day?"),
            ("the same with --csv", ["--summary", "--csv", "month", saved], 2,
             "sample-view: month: No such file or directory; did you mean --summary=month?"),
            ("--top without a summary", ["--top", "3", saved], 2,
             "sample-view: --top has no meaning for the screen; it goes with --summary"),
            ("--commit with --json", ["--json", "--commit", "1MB", saved], 2,
             "sample-view: --commit has no meaning for --json; it goes with --summary"),
            ("--exclude that matches nothing", ["--summary", "--exclude", "veth*", saved], 0,
             "sample-view: --exclude veth*: no interface of the stream matches"),
            ("--exclude that matches nothing, JSON", ["--json", "--exclude", "eht0", "--exclude", "lo", saved], 0,
             "sample-view: --exclude eht0: no interface of the stream matches"),
            ("--exclude that matches nothing, the screen", ["--exclude", "eht0", saved], 0,
             "sample-view: --exclude eht0: no interface of the stream matches"),
            ("a file named day that is not there, no summary", ["day"], 2,
             "sample-view: day: No such file or directory"),
        ]
        for name, args, status, line in rows:
            done = subprocess.run([VIEW, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
            said = done.stderr.split("\n")
            check(done.returncode == status and line in said, f"{name}: status {done.returncode}, {done.stderr!r}")
        done = subprocess.run([VIEW, "--json", "--exclude", "lo", saved], capture_output=True, text=True)
        check(done.stderr == "", f"an --exclude that matches says nothing: {done.stderr!r}")
        # A folder that cannot be read, for a user who may not: status 2, as the manual gives.
        if os.geteuid() == 0 and shutil.which("setpriv"):
            locked = os.path.join(folder, "locked")
            os.mkdir(locked)
            shutil.copy(saved, os.path.join(locked, "2026-12-18.stream"))
            os.chmod(folder, 0o755)
            os.chmod(locked, 0)
            nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            for args in (["--summary=day", locked], [locked], ["--json", locked]):
                done = subprocess.run(nobody + [VIEW, *args], capture_output=True, text=True)
                check(done.returncode == 2 and done.stderr == f"sample-view: {locked}: Permission denied\n",
                      f"{args}: an unreadable folder: status {done.returncode}, {done.stderr!r}")
            os.chmod(locked, 0o755)
        else:
            print("SKIP: an unreadable folder needs root to take another user's rights")
    finally:
        shutil.rmtree(folder)
    print("slips: each names its way out")


def alert_stream():
    """Records a minute apart from 2026-12-18 00:00 to 2026-12-19 06:00 UTC: eth0 receiving 2 MB/s
    and sending 0.5 MB/s, lo 1 kB/s, old0 10 MB/s on the 18th only, idle0 nothing."""
    start, text = 1797552000000, []
    for k in range(30 * 60 + 1):
        t, s = start + 60_000 * k, 60 * k
        interfaces = {"eth0": (2_000_000 * s, 500_000 * s), "lo": (1000 * s, 1000 * s), "idle0": (0, 0)}
        if t < start + 86_400_000:
            interfaces["old0"] = (10_000_000 * s, 0)
        counters = {n: (rx, rx // 1000, tx, tx // 1000) for n, (rx, tx) in interfaces.items()}
        text.append(lib.record(t, (s, 2 * s, 0, 7 * s), counters))
    return "".join(text).encode()


def test_alert():
    data = alert_stream()
    # name, the summary's arguments, status, the lines on stderr; each interface in its last period:
    # old0 on the 18th (its last record at 23:59: 863.4 GB), the others on the 19th, whose steps
    # from 23:59 to 06:00 count in it: a quarter of the day passed, eth0's 54.15 GB so far four
    # times over, and 73 of its buckets above 1 MB/s.
    rows = [
        ("a total in each interface's last period", ["--summary=day", "--alert", "total>100GB"], 3,
         ["sample-view: alert: old0: total>100GB: 863.4 GB in 2026-12-18"]),
        ("an estimate: none for a finished day or an idle interface", ["--summary=day", "--alert", "estimate>100GB"], 3,
         ["sample-view: alert: eth0: estimate>100GB: 216.6 GB in 2026-12-19"]),
        ("the 95th percentiles, both directions", ["--summary=day", "--alert", "rx_p95>10Mbit", "--alert", "tx_p95>10Mbit"], 3,
         ["sample-view: alert: eth0: rx_p95>10Mbit: 2.0 MB/s in 2026-12-19",
          "sample-view: alert: old0: rx_p95>10Mbit: 10.0 MB/s in 2026-12-18"]),
        ("the buckets above --commit, as CSV", ["--summary=day", "--csv", "--commit", "1MB", "--alert", "commit>36"], 3,
         ["sample-view: alert: eth0: commit>36: 73 in 2026-12-19",
          "sample-view: alert: old0: commit>36: 288 in 2026-12-18"]),
        ("the whole range as JSON", ["--summary", "--json", "--alert", "tx>50GB"], 3,
         ["sample-view: alert: eth0: tx>50GB: 54.0 GB over the whole range"]),
        ("none holds", ["--summary=month", "--alert", "total>1TB", "--alert", "rx_peak>1GB"], 0, []),
        ("commit without --commit", ["--summary=day", "--alert", "commit>36"], 2,
         ["sample-view: --alert on commit counts the buckets above --commit RATE: give it",
          "Try 'sample-view --help'."]),
        ("no such column", ["--summary=day", "--alert", "peak>1MB"], 2,
         ["sample-view: --alert: a column such as total, estimate, rx_p95 or commit (see sample-view(1))",
          "Try 'sample-view --help'."]),
        ("not a summary", ["--json", "--alert", "total>1MB"], 2,
         ["sample-view: --alert has no meaning for --json; it goes with --summary", "Try 'sample-view --help'."]),
    ]
    for name, args, status, lines in rows:
        done = subprocess.run([VIEW, *args], input=data, capture_output=True, env={**os.environ, "TZ": "UTC"})
        said = done.stderr.decode().splitlines()
        check(done.returncode == status and said == lines, f"--alert, {name}: status {done.returncode}, {said}")
        if status != 2:
            check(done.stdout.count(b"old0") >= 1, f"--alert, {name}: the summary is written too")
    print("--alert: status 3 and a line for each interface and condition that holds, 0 where none does")


def test_same_data_in_every_format():
    import csv
    import io
    import json
    data = alert_stream()
    env = {**os.environ, "TZ": "Europe/Berlin"}
    view = lambda *args: subprocess.run([VIEW, *args], input=data, capture_output=True, env=env).stdout.decode()
    # --json has the rates, the notes, the ISO time and the CPU shares that --csv has.
    rows = {(r["time"], r["interface"]): r for r in csv.DictReader(io.StringIO(view("--csv")))}
    seen = 0
    for line in view("--json").splitlines():
        record = json.loads(line)
        check("timestamp_ms" in record and "cpu" in record, f"--json keeps its fields: {sorted(record)}")
        shares = record["cpu_shares"]
        for interface in record["interfaces"]:
            row = rows[(record["time"], interface["name"])]
            for key in ("rx_bytes_per_s", "tx_bytes_per_s", "rx_packets_per_s", "tx_packets_per_s"):
                value = interface[key]
                check((value is None and row[key] == "") or abs(value - float(row[key])) < 0.001,
                      f"{record['time']} {interface['name']}: {key} {value} in JSON, {row[key]!r} in CSV")
            check((interface["note"] or "") == row["note"], f"{record['time']}: the note {interface['note']!r}, {row['note']!r}")
            for name in ("system", "user", "nice", "idle"):
                check((shares is None and row["cpu_" + name] == "") or
                      abs(shares[name] - float(row["cpu_" + name])) < 0.01, f"{record['time']}: cpu_{name}")
            check(interface["rx_bytes"] >= 0 and "tx_compressed" in interface, "--json keeps the counters")
            seen += 1
    check(seen == len(rows) and seen > 4000, f"--json and --csv: {seen} interface rows of {len(rows)}")
    # The summary's CSV with --commit: its columns at the end, the others where they were.
    plain = list(csv.reader(io.StringIO(view("--summary=day", "--csv"))))
    commit = list(csv.reader(io.StringIO(view("--summary=day", "--csv", "--commit", "1MB"))))
    check(commit[0] == plain[0] + ["rx_over_commit", "tx_over_commit"], f"--commit's columns last: {commit[0]}")
    check(all(c[:-2] == p for c, p in zip(commit[1:], plain[1:])) and len(commit) == len(plain),
          "--commit leaves the other columns as they were")
    # A peak of nothing has no time, in CSV and in JSON, as on the screen.
    heading = plain[0]
    idle = [dict(zip(heading, r)) for r in plain[1:] if r[2] == "idle0"]
    check(idle and all(r["rx_peak_bytes_per_s"] == "0" and r["rx_peak_time"] == "" and r["tx_peak_time"] == ""
                       for r in idle), f"CSV: no time for a peak of nothing: {idle}")
    busy = [dict(zip(heading, r)) for r in plain[1:] if r[2] == "eth0"]
    check(busy and all(r["rx_peak_time"] for r in busy), f"CSV: a peak's time: {busy}")
    idle = [json.loads(l) for l in view("--summary=day", "--json").splitlines() if '"idle0"' in l]
    check(idle and all(r["rx_peak_bytes_per_s"] == 0 and r["rx_peak_time"] is None and r["tx_peak_time"] is None
                       for r in idle), f"JSON: no time for a peak of nothing: {idle}")
    print("formats: --json with the rates, shares and times of --csv; --commit's columns last; no time for a peak of nothing")


def main():
    test_same_data_in_every_format()
    test_alert()
    test_slips()
    test_alone_in_a_namespace()
    lib.finish()


main()
