#!/usr/bin/env python3
"""The live view on a pseudo-terminal: --sort rate, the rows that do not fit its height counted, the
totals since it started, the channel line once a channel was shown, --interface patterns that match
nothing, names alike but for their ends kept apart, each row's name that of its record however the
names changed, the CPU line's idle kept, and every line within
40, 80, 132 and 200 columns. The summary's table on 40, 80, 132 and 200
columns and on a pipe: the columns kept longest, its bars, peak times with their date (the year and
the zone where the range needs them), none for an interface that moved nothing; the estimate of an
unfinished period as a column with its basis; --bits for the rates alone. Each screen's time as
its zone writes it, record after record.

Usage: tests/live_view_test.py path/to/sample-view"""
import datetime
import os
import re
import subprocess
import sys
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check, utc_ms  # noqa: E402

VIEW = sys.argv[1]
UTC = {**os.environ, "TZ": "UTC"}
T0 = 1797588000000  # 2026-12-18 10:00:00 UTC


def record(t, interfaces, channels=""):
    """A record at t ms; interfaces maps a name to its (rx bytes, tx bytes)."""
    s = (t - T0) // 1000
    return lib.record(t, (10 * s, 20 * s, 0, 70 * s), interfaces, channels)


def on_terminal(args, data, columns=80, rows=24, env=UTC):
    """The screens sample-view draws on a pseudo-terminal of the given size, as plain lines each."""
    status, out = lib.on_terminal([VIEW, *args], data, columns, rows, env)
    check(status == 0, f"{args}: status {status}")
    screens = out.replace("\r", "").split("\x1b[H")[1:]
    plain = [re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", s) for s in screens]
    # The first is the clearing of the screen; each of the others ends with the clearing of the rest.
    return [s.rstrip("\n").split("\n") for s in plain[1:]]


def on_pipe(args, data):
    done = subprocess.run([VIEW, *args], input=data, capture_output=True, env=UTC)
    check(done.returncode == 0, f"{args}: status {done.returncode}: {done.stderr}")
    return done.stdout.decode()


def rows_of(screen):
    """The interface rows of a screen: the lines after the heading, by their first word."""
    start = next(i for i, line in enumerate(screen) if line.startswith("interface"))
    return [line.split()[0] for line in screen[start + 1:] if line and not line.startswith("--interface")]


def busy_stream(names, records=4, step=1000):
    """Interfaces each receiving a rate of its own: the k-th name 1000 * (k * 7 % len + 1) bytes a second."""
    n = len(names)
    rate = {name: 1000 * (k * 7 % n + 1) for k, name in enumerate(names)}
    return "".join(record(T0 + step * r, {name: (rate[name] * r, 10 * r) for name in names})
                   for r in range(records)).encode(), rate


def test_sort_and_height():
    names = ["if%02d" % k for k in range(30)]
    data, rate = busy_stream(names)
    busiest = sorted(names, key=lambda name: -rate[name])
    for rows, args, expected_rows in [
            (40, [], names),                          # all fit: the record's order
            (40, ["--sort", "rate"], busiest),        # busiest first
            (12, ["--sort", "rate"], busiest[:7]),    # 12 rows: 11 used, 3 heading lines, the count
            (12, [], names[:7]),
            (6, ["--sort", "rate"], busiest[:1]),
            (5, [], [])]:
        screen = on_terminal(args, data, 80, rows)[-1]
        check(len(screen) <= rows - 1, f"{rows} rows {args}: {len(screen)} lines")
        shown = [r for r in rows_of(screen) if r.startswith("if")]
        check(shown == expected_rows, f"{rows} rows {args}: rows {shown}")
        more = len(names) - len(expected_rows)
        check((f"{more} more interfaces" in screen) == (more > 0), f"{rows} rows {args}: the count of {more}: {screen}")
    # The first screen has no rates to sort by: the record's order.
    first = on_terminal(["--sort", "rate"], data, 80, 40)[0]
    check(rows_of(first) == names, "--sort rate before any rate: the record's order")
    # Where one row does not fit, the count takes its line and the one before: two are counted.
    screen = on_terminal([], busy_stream(names[:5])[0], 80, 8)[-1]
    check("2 more interfaces" in screen and len(rows_of(screen)) == 4, f"two more interfaces: {screen}")
    print("live view: --sort rate, N more interfaces")


def test_totals():
    # eth0 carries 1,500,000 bytes a step, resets (its counter back to 200 bytes: they count) and goes on;
    # wlan0 comes in the third record with 5,000 bytes (a new interface's counter started from zero).
    recs = [record(T0, {"eth0": (10_000_000, 0)}),
            record(T0 + 1000, {"eth0": (11_500_000, 700)}),
            record(T0 + 2000, {"eth0": (200, 700), "wlan0": (5000, 0)}),
            record(T0 + 3000, {"eth0": (1_500_200, 1400), "wlan0": (6000, 0)})]
    data = "".join(recs).encode()
    screen = on_terminal(["--iec"], data, 200, 24)[-1]
    line = {row.split()[0]: row for row in screen if row.startswith(("eth0", "wlan0"))}
    # eth0 received 1,500,000 + 200 + 1,500,000 bytes, sent 1400; wlan0 received 6000.
    check(line["eth0"].split()[-4:] == ["2.9", "MiB", "1.4", "KiB"], f"eth0's totals: {line['eth0']}")
    check(line["wlan0"].split()[-4:] == ["5.9", "KiB", "0", "B"], f"wlan0's totals: {line['wlan0']}")
    check("totals since 10:00:00" in "\n".join(screen), f"the start of the totals: {screen}")
    pipe = on_pipe([], data)
    check(re.search(r"^eth0$", pipe.split("\n\n")[0], re.M), f"the first record has no totals yet: {pipe}")
    check(" 3.0 MB " in pipe.split("\n\n")[3] and " 6.0 kB " in pipe.split("\n\n")[3], f"totals on a pipe: {pipe}")
    # Once a day has passed since its start, the note gives the start's date too.
    later = on_pipe([], (record(T0, {"eth0": (0, 0)}) + record(T0 + 50_000_000, {"eth0": (10, 0)})
                         + record(T0 + 100_000_000, {"eth0": (20, 0)})).encode()).split("\n\n")
    check("totals since 10:00:00)" in later[1] and "totals since 12-18 10:00:00)" in later[2], f"the start's date: {later}")
    print("live view: totals since it started")


def test_channels():
    eth = {"eth0": (0, 0)}
    quiet = "".join(record(T0 + 1000 * r, eth) for r in range(3))
    check(" isdn " not in on_pipe([], quiet.encode()) and "isdn" not in on_pipe([], quiet.encode()),
          "no channel line for a stream without channels")
    # A slot without a state word is no channel shown; ippp1 OFFLINE is, and the line stays after it.
    data = (record(T0, eth, "ippp3:") + record(T0 + 1000, eth, "ippp1:OFFLINE ")
            + record(T0 + 2000, eth)).encode()
    screens = on_terminal([], data)
    check(not any(line.startswith("isdn") for line in screens[0]), f"ippp3 without a word: {screens[0]}")
    check("isdn  ippp1 OFFLINE" in screens[1], f"the channel line once shown: {screens[1]}")
    check("isdn  no channel in use" in screens[2], f"the channel line stays: {screens[2]}")
    print("live view: the channel line once a channel was shown")


def test_unmatched_patterns():
    data = busy_stream(["eth0", "lo"])[0]
    args = ["--interface", "veth*", "--interface", "e*", "--interface", "\x1b[2Jbr*"]
    screens = on_terminal(args, data)
    for screen in screens:
        text = "\n".join(screen)
        check("--interface veth*: no interface matches" in text, f"on a terminal, each screen says so: {screen}")
        check("--interface \\x1b[2Jbr*: no interface matches" in text, f"the pattern escaped: {screen}")
        check("--interface e*" not in text and rows_of(screen) == ["eth0"], f"e* matches: {screen}")
    pipe = on_pipe(args, data)
    check(pipe.count("--interface veth*: no interface matches") == 1, f"on a pipe said once: {pipe}")
    check("\x1b" not in pipe, "a pattern's escape never reaches the pipe")
    print("live view: --interface patterns that match nothing")


def test_widths():
    names = ["eth0", "a-very-long-interface-name", "\u65e5\u672c\u8a9e", "veth9"]
    data = busy_stream(names)[0]
    for columns in (40, 80, 132, 200):
        for args in ([], ["--errors"], ["--errors", "--iec", "--bits"]):
            for screen in on_terminal(args, data, columns):
                widest = max(len(line) + sum(1 for c in line if "\u3000" <= c <= "\u9fff") for line in screen)
                check(widest <= columns, f"{columns} columns {args}: a line of {widest} cells")
            last = on_terminal(args, data, columns)[-1]
            heading = next(line for line in last if line.startswith("interface"))
            if columns == 200:
                check("rx total" in heading and "tx total" in heading, f"200 columns {args}: {heading}")
            if columns == 80:
                check(("rx errs" in heading) == ("--errors" in args), f"80 columns {args}: {heading}")
    print("live view: fitted to 40, 80, 132 and 200 columns")


BERLIN = {**os.environ, "TZ": "Europe/Berlin"}
BAR = {"\u2588": 8, "\u2589": 7, "\u258a": 6, "\u258b": 5, "\u258c": 4, "\u258d": 3, "\u258e": 2, "\u258f": 1}


def summary_on_terminal(args, data, columns):
    """The lines that sample-view --summary writes on a pseudo-terminal."""
    status, out = lib.on_terminal([VIEW, *args], data, columns, 50, BERLIN, stdin=True)
    check(status == 0, f"--summary {args}: status {status}")
    return out.replace("\r", "").rstrip("\n").split("\n")


def steady_stream(start_ms, rates, seconds=3600, step=10):
    """Records every step seconds; each interface of rates carries its bytes a second, evenly."""
    text = ""
    for k in range(seconds // step + 1):
        t = start_ms + 1000 * step * k
        interfaces = {name: (rate * step * k, rate * step * k // 4) for name, rate in rates.items()}
        counters = {name: (rx, rx // 1000, tx, tx // 1000) for name, (rx, tx) in interfaces.items()}
        text += lib.record(t, (10 * k, 20 * k, 0, 70 * k), counters)
    return text.encode()


def bar_eighths(line):
    return sum(BAR.get(c, 0) for c in line)


def table_rows(lines):
    """The rows of the tables: by their first word, after each heading row."""
    rows, inside = {}, False
    for line in lines:
        if line.startswith(("interface", "period")):
            inside, heading = True, line
            continue
        if not line or line.startswith(("  ", "estimate")):
            inside = False
        elif inside:
            rows.setdefault(line.split()[0], []).append(line)
    return rows, heading


def test_summary_table():
    # 18 December 2026, 10:00 in Berlin; totals of 1, 2, 4 and 8 parts, and one that moves nothing.
    rates = {"eth0": 1000, "eth1": 2000, "wlan0": 4000, "bond0": 8000, "dummy0": 0}
    data = steady_stream(utc_ms("2026-12-18 09:00"), rates)
    every = ["received", "sent", "total", "rx mean", "tx mean", "rx 95%", "tx 95%", "rx peak", "tx peak",
             "rx packets", "tx packets"]
    # The columns billing asks for stay longest: the 95th percentiles before the peaks.
    for columns, headings, left_out in [
            (40, ["received", "total"], ["rx 95%", "rx peak"]),
            (80, ["received", "sent", "total", "rx 95%", "tx 95%"], ["rx peak", "tx packets"]),
            (132, ["received", "sent", "total", "rx 95%", "tx 95%", "rx peak"], ["tx packets"]),
            (200, every, [])]:
        lines = summary_on_terminal(["--summary"], data, columns)
        widest = max(len(line) for line in lines)
        check(widest <= columns, f"--summary on {columns} columns: a line of {widest}")
        rows, heading = table_rows(lines)
        check(all(h in heading for h in headings) and not any(h in heading for h in left_out),
              f"{columns} columns: the heading {heading}")
        if columns == 40:
            continue
        bars = {name: bar_eighths(row[0]) for name, row in rows.items()}
        # The largest row's bar fills its column: to the last cell of the terminal, or 40 cells.
        check(bars["bond0"] % 8 == 0 and (len(rows["bond0"][0]) == columns or bars["bond0"] == 8 * 40),
              f"{columns}: the largest bar fills its column: {rows['bond0']}")
        for name, parts in [("eth0", 1), ("eth1", 2), ("wlan0", 4)]:
            expected = bars["bond0"] * parts / 8
            check(abs(bars[name] - expected) <= 1, f"{columns}: {name}'s bar {bars[name]} eighths, not {expected}")
        check(bars["dummy0"] == 0, f"{columns}: an idle interface has no bar")
        if "at" not in heading.split():
            continue
        times = re.findall(r"\b(\d\d-\d\d \d\d:\d\d:\d\d)\b( [A-Z]+)?", rows["bond0"][0])
        check(times and times[0][0].startswith("12-18 10:") and not times[0][1],
              f"{columns}: a peak time with its date, no year, no zone: {rows['bond0']}")
        check(not re.search(r"\d\d:\d\d:\d\d", rows["dummy0"][0]), f"{columns}: no peak time where nothing moved: {rows['dummy0']}")
    # --top's tables and --commit's counts fit too; the counts stay where the width is short.
    for columns in (40, 80, 132, 200):
        lines = summary_on_terminal(["--summary=hour", "--top", "2", "--commit", "3kB"], data, columns)
        check(max(len(line) for line in lines) <= columns, f"--top on {columns} columns: {lines}")
        rows, heading = table_rows(lines)
        check(heading.startswith("period") and ("rx >commit" in heading) == (columns >= 80),
              f"--top on {columns}: {heading}")
        # The heading says what the counts count, where they are shown.
        said = any(">commit: 5-minute intervals above 3.0 kB/s" in line for line in lines)
        check(said == (columns >= 80), f"--top on {columns}: what >commit counts: {lines[:2]}")
        if columns == 40:
            continue
        # Each 5-minute bucket of wlan0 (4 kB/s received, 1 kB/s sent) is above 3 kB/s: 12 of 12 in its hour.
        wlan0 = [line for line in lines if line.startswith("2026-12-18T10:00:00+01:00 ") and " 14.4 MB " in line]
        check(len(wlan0) == 1 and re.search(r" 12 +0 [^0-9]*$" if columns >= 132 else r" 12 [^0-9]*$", wlan0[0]),
              f"--commit's counts on {columns}: {wlan0}")
    # On a pipe: every column and a bar of 20 cells.
    done = subprocess.run([VIEW, "--summary"], input=data, capture_output=True, env=BERLIN)
    rows, heading = table_rows(done.stdout.decode().split("\n"))
    check(all(h in heading for h in every) and bar_eighths(rows["bond0"][0]) == 160, f"on a pipe: {heading} {rows['bond0']}")
    # A range across the year's end: the peak times name their year.
    data = steady_stream(utc_ms("2026-12-31 22:30"), {"eth0": 1000, "eth1": 5000})
    rows, heading = table_rows(summary_on_terminal(["--summary=hour"], data, 200))
    check(all(re.search(r"\b20(26-12-31|27-01-01) \d\d:\d\d:\d\d\b", r) for r in rows["eth1"]), f"the year: {rows['eth1']}")
    # A range across the spring change of the clock: the peak times name their zone.
    data = steady_stream(utc_ms("2026-03-29 00:30"), {"eth0": 1000, "eth1": 5000})
    lines = summary_on_terminal(["--summary=hour"], data, 200)
    rows, heading = table_rows(lines)
    zones = {m for r in rows["eth1"] for m in re.findall(r"\d\d:\d\d:\d\d (CES?T)\b", r)}
    check(zones == {"CET", "CEST"}, f"the zone: {zones} {rows['eth1']}")
    check(not any(re.search(r"\b2026-03", r) for r in rows["eth1"]), f"no year where one is enough: {rows['eth1']}")
    print("summary: the screen's table at 80 and 200 columns, bars, peak times")


def test_summary_estimate():
    # Six hours of the 18th in Berlin: eth0 receives 1000 B/s and sends 250, idle0 moves nothing.
    data = steady_stream(utc_ms("2026-12-17 23:00"), {"eth0": 1000, "idle0": 0}, seconds=6 * 3600, step=60)
    for columns in (40, 80, 132):
        for args in (["--summary=day"], ["--summary=day", "--bits"]):
            lines = summary_on_terminal(args, data, columns)
            check(max(len(line) for line in lines) <= columns, f"{args} on {columns} columns: {lines}")
            rows, heading = table_rows(lines)
            # The estimate is a column, a quarter of the day having passed: four times the total so far.
            check(heading.split()[:4] == ["interface", "received", "total", "estimate"] or
                  heading.split()[:5] == ["interface", "received", "sent", "total", "estimate"],
                  f"{args} on {columns}: the estimate's column {heading}")
            check(re.search(r" 27\.0 MB +108\.0 MB", rows["eth0"][0]), f"{args} on {columns}: eth0 {rows['eth0']}")
            check(re.search(r" 0 B +- ", rows["idle0"][0] + " "), f"{args} on {columns}: no estimate for idle0 {rows['idle0']}")
            text = " ".join(line.strip() for line in lines)
            check("estimate: the bytes so far scaled to the whole day, 25% of it passed" in text,
                  f"{args} on {columns}: the estimate's basis: {lines}")
            check("estimate for" not in text, f"{args} on {columns}: no line per interface: {lines}")
            # --bits turns the rates to bits; the amounts stay in bytes.
            if "--bits" in args and columns >= 80:
                check(re.search(r" 8\.0 kbit/s", rows["eth0"][0]) and "bit " not in rows["eth0"][0],
                      f"--bits on {columns}: {rows['eth0']}")
    # A finished day has no estimate column; the unfinished one after it has.
    data = steady_stream(utc_ms("2026-12-17 23:00"), {"eth0": 1000}, seconds=30 * 3600, step=300)
    lines = summary_on_terminal(["--summary=day"], data, 80)
    headings = [line for line in lines if line.startswith("interface")]
    check(len(headings) == 2 and "estimate" not in headings[0] and "estimate" in headings[1], f"two days: {headings}")
    print("summary: the estimate as a column of the unfinished period, with its basis, at 40, 80 and 132 columns")


def test_names_apart():
    # Eight names alike but for their ends: cut in the middle, each row still tells which it is.
    names = ["vethpeer-long-%d" % k for k in range(8)]
    data = busy_stream(names)[0]
    for columns in (40, 80, 132):
        screen = on_terminal([], data, columns)[-1]
        shown = rows_of(screen)
        check(len(set(shown)) == 8 and all(row.endswith("-%d" % k) for k, row in enumerate(shown)),
              f"{columns} columns: the names kept apart: {shown}")
        check(columns > 40 or all("\u2026" in row for row in shown), f"{columns} columns: cut with an ellipsis: {shown}")
        # The CPU line keeps idle: on two lines where one does not fit.
        cpu = screen[screen.index(next(line for line in screen if line.startswith("cpu"))):]
        cpu = cpu[:2] if columns < 58 else cpu[:1]
        check(all(len(line) <= columns for line in screen) and "idle" in " ".join(cpu) and "\u2026" not in " ".join(cpu),
              f"{columns} columns: the CPU line with idle: {cpu}")
    print("live view: names cut in the middle, idle kept, at 40, 80 and 132 columns")


def test_names_at_their_places():
    # Each row has its record's name, whatever the record before had at its place: the same bytes
    # of names split anew, a rename of the same length, two names that swap places.
    steps = [["ab", "c"], ["ab", "c"], ["ax", "c"], ["a", "xc"], ["a", "xc"], ["xc", "ab"], ["ab", "xc"]]
    data = "".join(record(T0 + 1000 * k, {name: (1000 * k, 0) for name in names})
                   for k, names in enumerate(steps)).encode()
    screens = on_pipe([], data).split("\n\n")
    for k, names in enumerate(steps):
        gone = [name for name in steps[k - 1] if name not in names] if k > 0 else []
        shown = rows_of(screens[k].split("\n"))
        check(shown == names + gone, f"record {k}: rows {shown}, not {names + gone}")
    print("live view: each row's name that of its record, split anew, renamed or moved")


def test_record_times():
    # Each screen's time as the zone's rules write it, record after record: within a minute, across
    # minutes, hours and days, the clock set back inside a minute, the same minute of the clock
    # twice as summer time ends, the start of summer time, a zone of half hours and --utc.
    runs = [
        ("within a minute and past it", "UTC", [], ["2026-12-18 10:00:00", "+1", "+998", "+58001", "+1000", "+1"]),
        ("past an hour and a day", "UTC", [], ["2026-12-31 23:59:58", "+1500", "+1000", "+3600000"]),
        ("set back inside a minute", "UTC", [], ["2026-12-18 10:00:30", "-20000", "+1", "+45000"]),
        ("the minute twice as summer time ends", "Europe/Berlin", [],
         ["2026-10-25 00:30:10", "+1000", "+3600000", "+1000"]),
        ("summer time starts", "Europe/Berlin", [], ["2026-03-29 00:59:58", "+1000", "+1000", "+1000"]),
        ("half hours", "Asia/Kolkata", [], ["2026-12-18 10:29:58", "+1000", "+1000", "+60000"]),
        ("the same records in UTC", "Europe/Berlin", ["--utc"], ["2026-10-25 00:30:10", "+1000", "+3600000"]),
    ]
    for name, zone, args, moments in runs:
        times = []
        for moment in moments:
            times.append(utc_ms(moment) if not moment[0] in "+-" else times[-1] + int(moment))
        data = "".join(lib.record(t, (10 * k, 20 * k, 0, 70 * k), {"eth0": (1000 * k, 0)})
                       for k, t in enumerate(times)).encode()
        done = subprocess.run([VIEW, *args], input=data, capture_output=True, env={**os.environ, "TZ": zone})
        check(done.returncode == 0, f"{name}: status {done.returncode}: {done.stderr}")
        shown = [screen.split("  (")[0] for screen in done.stdout.decode().strip("\n").split("\n\n")]
        place = datetime.timezone.utc if args else zoneinfo.ZoneInfo(zone)
        expected = []
        for t in times:
            moment = datetime.datetime.fromtimestamp(t / 1000, place)
            expected.append(moment.strftime("%Y-%m-%d %H:%M:%S.") + "%03d " % (t % 1000) +
                            ("UTC" if args else moment.strftime("%Z")))
        check(shown == expected, f"{name}: times {shown}, not {expected}")
    print("live view: each record's time as its zone writes it, across minutes, zone changes and clocks set back")


def main():
    test_record_times()
    test_names_apart()
    test_names_at_their_places()
    test_summary_table()
    test_summary_estimate()
    test_sort_and_height()
    test_totals()
    test_channels()
    test_unmatched_patterns()
    test_widths()
    lib.finish()


main()
