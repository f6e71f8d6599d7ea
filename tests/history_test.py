#!/usr/bin/env python3
"""History with the real sample-view: exact totals of --summary over hours, days and months (in
Europe/Berlin, across a wrap, a reset and a gap), --csv through Python's csv module, --save over a
midnight, after a crash and with --keep, files and folders against standard input, and the live
view on a pseudo-terminal of 80x24 and on a pipe.

Usage: tests/history_test.py path/to/sample-view"""
import csv
import datetime
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check, record, utc_ms  # noqa: E402

VIEW = sys.argv[1]
BERLIN = {**os.environ, "TZ": "Europe/Berlin"}


def stream_of(start_ms, steps, cpu_start=(100, 4294960000, 0, 1000)):
    """A stream from steps (seconds, rx bytes carried, counter reset?): eth0's receive counter
    carries exactly that many bytes in the step; a reset starts it again from zero, so that the
    step carries its new value. The CPU counts 100 ticks a second, 60 % of them user time, and
    its user counter wraps within the first minutes."""
    t, rx, cpu = start_ms, 10_000_000, list(cpu_start)
    text = record(t, cpu, {"eth0": (rx, 0)})
    for seconds, carried, reset in steps:
        t += seconds * 1000
        rx = carried if reset else rx + carried
        ticks = 100 * seconds
        cpu = [(cpu[0] + ticks // 5) % 2**32, (cpu[1] + ticks * 3 // 5) % 2**32, cpu[2], (cpu[3] + ticks // 5) % 2**32]
        text += record(t, cpu, {"eth0": (rx, carried // 10)})
    return text.encode()


def day_files(folder):
    """The day files of a save folder, without the writer's hidden lock and its day summaries."""
    return sorted(f for f in os.listdir(folder) if not f.startswith(".") and not f.endswith(".summary"))


def run(args, data=b"", env=None):
    done = subprocess.run([VIEW, *args], input=data, capture_output=True, env=env or BERLIN)
    return done.returncode, done.stdout, done.stderr.decode()


def summary_rows(args, data):
    status, out, err = run(args, data)
    check(status == 0, f"{args}: status {status}: {err}")
    return list(csv.DictReader(io.StringIO(out.decode(), newline="")))


def test_summaries():
    # Berlin is UTC+1 in winter: local midnight of the 18th is 23:00 UTC of the 17th.
    day_edge = stream_of(utc_ms("2026-12-17 22:57:00"), [
        (60, 1000, False),   # 23:58 local, the 17th
        (60, 2000, False),   # 23:59
        (60, 500, True),     # 00:00 of the 18th: a reset carries its new value
        (60, 4000, False),   # 00:01
        (600, 6000, False),  # 00:11 after a gap: its bytes count, it is no peak
        (60, 3000, False),   # 00:12
    ])
    month_edge = stream_of(utc_ms("2026-12-31 22:58:00"), [
        (60, 7000, False),   # 23:59 local, the 31st of December
        (60, 8000, False),   # 00:00 of the 1st of January
        (60, 9000, False),   # 00:01
    ])
    cases = [
        ("a day boundary, by day", ["--summary=day", "--csv"], day_edge, {
            "2026-12-17T00:00:00+01:00": (3000, 3000 / 120, 2000 / 60),
            "2026-12-18T00:00:00+01:00": (13500, 13500 / 780, 4000 / 60),
        }),
        ("a day boundary, by hour", ["--summary=hour", "--csv"], day_edge, {
            "2026-12-17T23:00:00+01:00": (3000, 3000 / 120, 2000 / 60),
            "2026-12-18T00:00:00+01:00": (13500, 13500 / 780, 4000 / 60),
        }),
        ("a month boundary, by month", ["--summary=month", "--csv"], month_edge, {
            "2026-12-01T00:00:00+01:00": (7000, 7000 / 60, 7000 / 60),
            "2027-01-01T00:00:00+01:00": (17000, 17000 / 120, 9000 / 60),
        }),
        ("the whole range", ["--summary", "--csv"], day_edge, {
            "2026-12-17T23:57:00+01:00": (16500, 16500 / 900, 4000 / 60),
        }),
    ]
    for name, args, data, expected in cases:
        rows = {r["period"]: r for r in summary_rows(args, data) if r["interface"] == "eth0"}
        check(sorted(rows) == sorted(expected), f"{name}: periods {sorted(rows)}")
        for period, (rx_bytes, mean, peak) in expected.items():
            row = rows.get(period, {})
            check(row.get("rx_bytes") == str(rx_bytes), f"{name}, {period}: rx_bytes {row.get('rx_bytes')}, not {rx_bytes}")
            check(abs(float(row.get("rx_bytes_per_s") or 0) - mean) < 0.001,
                  f"{name}, {period}: mean {row.get('rx_bytes_per_s')}, not {mean:.3f}")
            check(abs(float(row.get("rx_peak_bytes_per_s") or 0) - peak) < 0.001,
                  f"{name}, {period}: peak {row.get('rx_peak_bytes_per_s')}, not {peak:.3f}")
            # The CPU counts 60 % user time in every step, across the wrap of its counter too.
            check(row.get("cpu_user") == "60", f"{name}, {period}: cpu_user {row.get('cpu_user')}")
    # The same rows as JSON lines.
    status, out, err = run(["--summary=day", "--json"], day_edge)
    import json
    lines = [json.loads(line) for line in out.decode().splitlines()]
    check([(x["period"], x["interface"], x["rx_bytes"]) for x in lines] ==
          [("2026-12-17T00:00:00+01:00", "eth0", 3000), ("2026-12-18T00:00:00+01:00", "eth0", 13500)],
          f"--summary=day --json: {lines}")
    # The screen's table: aligned, with units, its rates in bits where asked and its totals in bytes.
    status, out, err = run(["--summary=day", "--bits"], day_edge)
    text = out.decode()
    check(status == 0 and "day from 2026-12-18T00:00:00+01:00" in text and "bit/s" in text
          and " 13.5 kB " in text and "kbit " not in text, f"--summary --bits: {text}")
    print("summaries: exact totals by hour, day and month, as CSV and JSON")


def counters_record(t, interfaces, cpu=(100, 600, 0, 300)):
    """A record whose interfaces give (rx bytes, rx packets, tx bytes, tx packets) as they are."""
    return record(t, cpu, interfaces)


def test_counted_apart():
    # A 32-bit byte counter wraps while the packets go on at five million: each column on its own.
    t = utc_ms("2026-12-18 10:00:00")
    steps = [(4294967000, 5_000_000), (4294967200, 5_000_002), (100, 5_000_008), (400, 5_000_010)]
    wrap = "".join(counters_record(t + 10_000 * k, {"eth0": (b, p, 7_000_000_000 + 10 * k, 9_000_000 + k)})
                   for k, (b, p) in enumerate(steps)).encode()
    for args in (["--summary", "--csv"], ["--summary=day", "--csv"], ["--summary=hour", "--csv"]):
        rows = summary_rows(args, wrap)
        got = [(r["rx_bytes"], r["rx_packets"], r["tx_bytes"], r["tx_packets"]) for r in rows]
        check(got == [("600", "10", "30", "3")], f"a byte wrap, {args}: {got}")

    # An NTP step back over Berlin's midnight: one row a day, the step counted where its record falls.
    times = ["2026-12-17 22:59:40", "2026-12-17 22:59:50", "2026-12-17 23:00:00", "2026-12-17 23:00:10",
             "2026-12-17 22:59:55", "2026-12-17 23:00:05", "2026-12-17 23:00:15"]
    back = "".join(counters_record(utc_ms(x), {"eth0": (1000 * k, k, 0, 0), "lo": (5 * k, k, 5 * k, k)})
                   for k, x in enumerate(times)).encode()
    rows = summary_rows(["--summary=day", "--csv"], back)
    got = [(r["period"], r["interface"], r["rx_bytes"]) for r in rows]
    check(got == [("2026-12-17T00:00:00+01:00", "eth0", "2000"), ("2026-12-17T00:00:00+01:00", "lo", "10"),
                  ("2026-12-18T00:00:00+01:00", "eth0", "4000"), ("2026-12-18T00:00:00+01:00", "lo", "20")],
          f"a step back over midnight, CSV: {got}")
    status, out, err = run(["--summary=day", "--json"], back)
    import json
    got = [(x["period"], x["interface"], x["rx_bytes"]) for x in map(json.loads, out.decode().splitlines())]
    check(status == 0 and got == [("2026-12-17T00:00:00+01:00", "eth0", 2000), ("2026-12-17T00:00:00+01:00", "lo", 10),
                                  ("2026-12-18T00:00:00+01:00", "eth0", 4000), ("2026-12-18T00:00:00+01:00", "lo", 20)],
          f"a step back over midnight, JSON: {got}")
    status, out, err = run(["--summary=day"], back)
    check(out.decode().count("day from ") == 2, f"a step back over midnight, the screen: {out.decode()}")

    # Lord Howe Island changes its clock by half an hour: its hours have their true offsets and never overlap.
    lord_howe = {**os.environ, "TZ": "Australia/Lord_Howe"}
    cases = [
        ("back to standard time", "2026-04-04 13:30:00",
         ["2026-04-05T00:00:00+11:00", "2026-04-05T01:00:00+11:00", "2026-04-05T01:30:00+10:30",
          "2026-04-05T02:00:00+10:30", "2026-04-05T03:00:00+10:30"]),
        ("on to summer time", "2026-10-03 14:00:00",
         ["2026-10-04T00:00:00+10:30", "2026-10-04T01:00:00+10:30", "2026-10-04T02:30:00+11:00",
          "2026-10-04T03:00:00+11:00", "2026-10-04T04:00:00+11:00"]),
    ]
    for name, first, expected in cases:
        # Every 5 minutes for three and a half hours, 1000 bytes a step.
        data = "".join(counters_record(utc_ms(first) + 300_000 * k, {"eth0": (1000 * k, k, 0, 0)}) for k in range(43)).encode()
        done = subprocess.run([VIEW, "--summary=hour", "--csv"], input=data, capture_output=True, env=lord_howe)
        rows = list(csv.DictReader(io.StringIO(done.stdout.decode(), newline="")))
        check([r["period"] for r in rows] == expected, f"Lord Howe, {name}: {[r['period'] for r in rows]}")
        # The hours cover the steps once: 42 steps of 1000 bytes.
        check(sum(int(r["rx_bytes"]) for r in rows) == 42000, f"Lord Howe, {name}: {[r['rx_bytes'] for r in rows]}")
    print("summaries: counters apart across a wrap, one row a period after a step back, Lord Howe's hours")


def test_csv():
    # Names hold no blank, so no line end either; commas, quotes and backslashes they may.
    names = ["plain", "a,b", 'say"hi"', "back\\slash", 'q"', ",lead"]
    shown = [n.replace("\\", "\\\\") for n in names]
    t = utc_ms("2026-12-18 10:00:00")
    data = (record(t, (1, 2, 0, 3), {n: (1000 * i, 10 * i) for i, n in enumerate(names)}) +
            record(t + 1000, (11, 32, 0, 63), {n: (1000 * i + 500, 10 * i + 7) for i, n in enumerate(names)}))
    status, out, err = run(["--csv"], data.encode())
    check(status == 0, f"--csv: {err}")
    rows = list(csv.DictReader(io.StringIO(out.decode(), newline="")))
    check([r["interface"] for r in rows] == shown + shown,
          f"--csv names: {[r['interface'] for r in rows]}")
    first, second = rows[0], rows[len(names)]
    check(first["rx_bytes_per_s"] == "" and first["cpu_user"] == "", f"the first record has no rates: {first}")
    check(second["time"] == "2026-12-18T11:00:01.000+01:00" and second["timestamp_ms"] == str(t + 1000),
          f"time columns: {second}")
    check(second["rx_bytes_per_s"] == "500" and second["tx_bytes_per_s"] == "7", f"rates: {second}")
    check(second["cpu_system"] == "10" and second["cpu_user"] == "30" and second["cpu_idle"] == "60",
          f"shares: {second}")
    # Why a row has no rates: a record of each kind of step, 10 s apart as a rule.
    t = utc_ms("2026-12-18 10:00:00")
    steps = [  # (seconds after the start, eth0's rx bytes, wlan0 there?, note of eth0, of wlan0)
        (0, 100, False, "first record", None), (10, 200, False, "", None), (20, 300, False, "", None),
        (20, 400, False, "no time passed", None), (15, 500, False, "time went back", None),
        (25, 600, True, "", "new interface"), (200, 700, True, "gap", "gap"), (210, 50, True, "rx reset", ""),
    ]
    data = "".join(counters_record(t + 1000 * sec, {"eth0": (rx, 1, 0, 0), **({"wlan0": (1, 1, 1, 1)} if wlan else {})})
                   for sec, rx, wlan, _, _ in steps).encode()
    status, out, err = run(["--csv"], data)
    rows = list(csv.DictReader(io.StringIO(out.decode(), newline="")))
    expected = [(i, "eth0", e) for i, (_, _, _, e, _) in enumerate(steps)] + \
               [(i, "wlan0", w) for i, (_, _, wlan, _, w) in enumerate(steps) if wlan]
    got = []
    record_index = -1
    for r in rows:
        if r["interface"] == "eth0":
            record_index += 1
        got.append((record_index, r["interface"], r["note"]))
    check(sorted(got) == sorted(expected), f"--csv notes: {got}")
    check(all((r["rx_bytes_per_s"] == "") == (r["note"] not in ("", "tx reset")) for r in rows),
          f"--csv: a note where the receive rate is missing, and only there: {rows}")
    print("csv: RFC 4180, names with commas, quotes and backslashes intact, a note where rates are missing")


def test_csv_rows():
    # Each case: records as (ms after the start, {name: (rx bytes, rx packets, tx bytes, tx packets)}),
    # and the last record's rows as (interface, the four rates, note).
    t = utc_ms("2026-12-18 10:00:00")
    long_name = "x" * 90 + ",y"
    many = {f"if{i}": (1000 * i, i, 2000 * i, 2 * i) for i in range(40)}
    many_later = {name: (rx + 7 * i, rp + 1, tx + 9 * i, tp + 2) for i, (name, (rx, rp, tx, tp)) in enumerate(many.items())}
    many_long = {**dict(list(many.items())[:20]), long_name: (0, 0, 0, 0), **dict(list(many.items())[20:])}
    many_long_later = {**dict(list(many_later.items())[:20]), long_name: (5, 1, 6, 1),
                       **dict(list(many_later.items())[20:])}
    cases = [
        ("the same bytes of names split anew", [(0, {"ab": (1, 1, 1, 1), "c": (2, 2, 2, 2)}),
                                                (1000, {"a": (3, 3, 3, 3), "bc": (4, 4, 4, 4)})],
         [("a", "", "", "", "", "new interface"), ("bc", "", "", "", "", "new interface")]),
        ("a renamed interface", [(0, {"eth0": (1, 1, 1, 1), "eth1": (2, 2, 2, 2)}),
                                 (1000, {"eth0": (11, 2, 21, 3), "wan1": (4, 4, 4, 4)})],
         [("eth0", "10", "20", "1", "2", ""), ("wan1", "", "", "", "", "new interface")]),
        ("a long name, quoted", [(0, {long_name: (1, 1, 1, 1)}), (1000, {long_name: (6, 2, 8, 4)})],
         [(long_name, "5", "7", "1", "3", "")]),
        ("more rows than one piece holds", [(0, many), (1000, many_later)],
         [(name, str(7 * i), str(9 * i), "1", "2", "") for i, name in enumerate(many)]),
        ("a long name among many rows", [(0, many_long), (1000, many_long_later)],
         [(name, str(7 * i), str(9 * i), "1", "2", "") for i, name in enumerate(list(many)[:20])] +
         [(long_name, "5", "6", "1", "1", "")] +
         [(name, str(7 * i), str(9 * i), "1", "2", "") for i, name in enumerate(list(many)[20:], 20)]),
        ("one second, differences at and past 10^15", [(0, {"e": (0, 0, 0, 0)}),
                                                       (1000, {"e": (10**15 - 1, 10**15, 2 * 10**15 + 1, 10**19)})],
         [("e", "999999999999999", "2000000000000001", "1000000000000000", "10000000000000000000", "")]),
        ("one second, a direction reset", [(0, {"e": (100, 10, 100, 10)}), (1000, {"e": (50, 11, 300, 12)})],
         [("e", "", "200", "", "2", "rx reset")]),
        ("two seconds: halves", [(0, {"e": (0, 0, 0, 0)}), (2000, {"e": (3, 1, 2001, 4)})],
         [("e", "1.5", "1000.5", "0.5", "2", "")]),
        ("1.5 s", [(0, {"e": (0, 0, 0, 0)}), (1500, {"e": (3, 1, 1000, 2)})],
         [("e", "2", "666.667", "0.667", "1.333", "")]),
    ]
    for name, records, expected in cases:
        data = "".join(counters_record(t + ms, ifaces) for ms, ifaces in records).encode()
        status, out, err = run(["--csv"], data)
        check(status == 0, f"--csv, {name}: {err}")
        rows = list(csv.DictReader(io.StringIO(out.decode(), newline="")))
        last = str(t + records[-1][0])
        got = [(r["interface"], r["rx_bytes_per_s"], r["tx_bytes_per_s"], r["rx_packets_per_s"],
                r["tx_packets_per_s"], r["note"]) for r in rows if r["timestamp_ms"] == last]
        check(got == expected, f"--csv, {name}: {got}")
    print("csv rows: names split anew, renamed and long, many rows, one second and other steps")


def plain(path):
    """The records of a day file, plain or compressed."""
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-d", "-c", path], capture_output=True, check=True).stdout
    return open(path, "rb").read()


def test_save(scratch):
    folder = os.path.join(scratch, "saved")
    # Records every 10 minutes across Berlin's midnight, and a damaged one that is not kept.
    t = utc_ms("2026-12-17 22:30:00")
    records = [record(t + 600_000 * k, (k, k, 0, k), {"eth0": (k * 100, k)}) for k in range(7)]
    damaged = "120 1797589800000 1 2 3 4\n\neth0: 1 2\n#\n"
    data = "".join(records[:3]) + damaged + "".join(records[3:])
    status, out, err = run(["--save", folder], data.encode())
    check(status == 1 and "record skipped" in err and out == b"", f"--save: {status} {err}")
    files = day_files(folder)
    check([f for f in os.listdir(folder) if f.endswith(".summary")] == ["2026-12-17.summary"],
          "the day that ended has its summary")
    # The 17th is over once a record of the 18th came: it is kept compressed.
    check(files == ["2026-12-17.stream.zst", "2026-12-18.stream"], f"day files: {files}")
    joined = b"".join(plain(os.path.join(folder, f)) for f in files)
    check(joined == "".join(records).encode(), "the day files are the input less the damaged record")
    for f in files:
        status, out, _ = run(["--check", os.path.join(folder, f)])
        check(status == 0, f"{f} passes --check")
    check(plain(os.path.join(folder, "2026-12-17.stream.zst")) == "".join(records[:3]).encode(), "the 17th holds 23:30 to 23:50")

    # A crash left half a record: the next start cuts it back, says so, and appends after it.
    last = os.path.join(folder, files[-1])
    with open(last, "ab") as f:
        f.write(records[0].encode()[:30])
    later = record(t + 600_000 * 7, (7, 7, 0, 7), {"eth0": (700, 7)})
    status, out, err = run(["--save", folder], later.encode())
    check(status == 0 and "was cut off" in err, f"a torn tail: {status} {err}")
    check(open(last).read() == "".join(records[3:]) + later, "the torn tail is gone, the new record after it")

    # Beside another output: the output as usual, the records saved.
    status, out, err = run(["--save", folder + "2", "--json"], "".join(records).encode())
    check(status == 0 and out.count(b"\n") == 7 and len(day_files(folder + "2")) == 2, f"--save with --json: {err}")

    # --keep: the days before the last DAYS up to today are removed, at start and when a day begins.
    keep = os.path.join(scratch, "keep")
    os.mkdir(keep)
    today = datetime.datetime.now(zoneinfo.ZoneInfo("Europe/Berlin")).date()
    day = lambda n: (today - datetime.timedelta(days=n)).isoformat()
    for n in (48, 17, 2, 1):
        open(os.path.join(keep, day(n) + ".stream"), "w").write(record(utc_ms(day(n) + " 12:00:00"), (1, 1, 0, 1), {}))
    open(os.path.join(keep, "notes.txt"), "w").write("not a day file\n")
    status, out, err = run(["--save", keep, "--keep", "2"], record(utc_ms(day(0) + " 11:00:00"), (1, 1, 0, 1), {}).encode())
    check(status == 0, f"--save --keep: {status} {err}")
    left = day_files(keep)
    check(left == [day(1) + ".stream.zst", day(0) + ".stream", "notes.txt"], f"--keep 2 leaves {left}")
    print("save: a file a day, whole records, a torn tail cut back, --keep")
    return folder


def test_inputs(folder):
    files = [os.path.join(folder, f) for f in day_files(folder)]
    joined = b"".join(plain(f) for f in files)
    for args in (["--json"], ["--summary=hour", "--csv"], []):
        by_stdin = run(args, joined)
        by_files = run(args + files)
        by_folder = run(args + [folder])
        by_dash = run(args + [files[0], "-"], open(files[1], "rb").read())
        check(by_stdin[1] == by_files[1] == by_folder[1] == by_dash[1] and by_stdin[0] == 0,
              f"{args}: files, a folder and standard input differ")
    status, out, err = run(["--json", files[0], "/nonexistent.stream"])
    check(status == 2 and out == b"" and "/nonexistent.stream" in err, f"a file that cannot be opened: {err}")
    print("inputs: files, folders and - as one stream")


def on_terminal(args, data, columns=80, rows=24):
    """What sample-view writes to a pseudo-terminal of the given size."""
    return lib.on_terminal([VIEW, *args], data, columns, rows, BERLIN)[1]


def cells(line):
    import unicodedata
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 0 if unicodedata.combining(c) else 1 for c in line)


def test_live_view():
    t = utc_ms("2026-12-18 10:00:00")
    names = ["eth0", "a-very-long-interface-name", "\u65e5\u672c\u8a9e", "veth9"]
    records = [record(t + 1000 * k, (10 * k, 20 * k, 0, 70 * k), {n: (100000 * k * (i + 1), 1000 * k) for i, n in enumerate(names)})
               for k in range(5)]
    data = "".join(records).encode()
    for args in ([], ["--errors"], ["--errors", "--iec", "--bits"]):
        screen = on_terminal(args, data)
        plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", screen).replace("\r", "")
        widest = max(cells(line) for line in plain.split("\n"))
        check(widest <= 80, f"{args}: a line of {widest} cells on an 80-column terminal")
        check(screen.count("\x1b[H") == len(records) + 1, f"{args}: {screen.count(chr(27) + '[H')} redraws for {len(records)} records")
        check("rx errs" in plain or "--errors" not in args, f"{args}: the errors fit 80 columns")
        leftover = re.sub(r"\x1b\[(H|2J|K|J)", "", screen)
        check("\x1b" not in leftover, f"{args}: no escape but those of the redraw")
    narrow = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", on_terminal(["--errors"], data, 40)).replace("\r", "")
    check(max(cells(line) for line in narrow.split("\n")) <= 40, "a 40-column terminal")
    status, out, err = run(["--errors"], data)
    check(status == 0 and b"\x1b" not in out and out.count(b"\ninterface ") == len(records),
          "on a pipe: plain text, a block per record")
    print("live view: redrawn in place on 80x24, fitted, plain on a pipe")


def main():
    scratch = tempfile.mkdtemp(prefix="sample-view-history-")
    try:
        test_summaries()
        test_counted_apart()
        test_csv()
        test_csv_rows()
        folder = test_save(scratch)
        test_inputs(folder)
        test_live_view()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
