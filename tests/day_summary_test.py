#!/usr/bin/env python3
"""Day summaries with the real sample-view: the summaries that --save writes give the rows of the raw
days they came from, for every period and format, across 32-bit byte wraps, counter resets, a CPU
reset, gaps, interfaces that come and go, and the 23- and 25-hour days of Europe/Berlin; a day
begun by an earlier run is taken up whole; a damaged summary is never trusted; a file with a
summary's name that sample-view did not write is left alone.

Usage: tests/day_summary_test.py path/to/sample-view"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check, utc_ms  # noqa: E402

VIEW = sys.argv[1]
BERLIN = {**os.environ, "TZ": "Europe/Berlin"}


def run(args, data=None, env=BERLIN):
    done = subprocess.run([VIEW, *args], input=data, capture_output=True, env=env)
    return done.returncode, done.stdout, done.stderr.decode()


def history(first, days):
    """Records every 60 s for some days from a UTC time, with what a host's history holds."""
    step = 60_000
    t = utc_ms(first)
    cpu = [1000, 4294900000, 0, 50000]           # the user counter wraps within the first hours
    eth0 = [4294000000, 5_000_000, 10**9, 7_000_000]  # receive bytes as a 32-bit driver counter
    wlan0 = [0, 0, 0, 0]
    out = []
    for k in range(days * 1440):
        t += step
        if k % 997 == 500:
            t += 25 * step                      # a gap of 25 minutes
        if k == 2000:
            cpu = [10, 20, 0, 30]               # a reboot: the CPU counters start again
            eth0 = [100, 1, 200, 2]             # and so do the interface's
        else:
            ticks = 6000
            cpu = [(cpu[0] + 600) % 2**32, (cpu[1] + 3000) % 2**32, cpu[2] + (k % 3), (cpu[3] + ticks - 3600) % 2**32]
            load = 50_000 + (k * 7919) % 400_000
            eth0 = [(eth0[0] + load) % 2**32, eth0[1] + load // 1000, eth0[2] + load // 3, eth0[3] + load // 3000]
        interfaces = {"eth0": eth0}
        if (k // 700) % 2 == 1:                 # wlan0 comes and goes
            wlan0 = [wlan0[0] + 1000, wlan0[1] + 1, wlan0[2] + 500, wlan0[3] + 1]
            interfaces["wlan0"] = wlan0
        out.append(lib.record(t, cpu, interfaces))
    return "".join(out).encode()


OUTPUTS = [[], ["--csv"], ["--json"]]
PERIODS = ["--summary", "--summary=hour", "--summary=day", "--summary=week", "--summary=month", "--summary=year"]
EXTRAS = [[], ["--commit", "4kB"], ["--cycle-start", "26", "--commit", "32kbit"], ["--top", "2"], ["--interface", "eth0", "--bits"]]


def all_answers(inputs, data=None):
    """Every period in every format, with the billing options: a list of (args, status, output)."""
    answers = []
    for period in PERIODS:
        for form in OUTPUTS:
            for extra in EXTRAS:
                if ("--top" in extra and period == "--summary") or ("--cycle-start" in extra and period != "--summary=month"):
                    continue
                # Bits are a unit of the screen's table; the CSV and JSON rows always count bytes.
                if "--bits" in extra and form:
                    extra = [e for e in extra if e != "--bits"]
                args = [period, *form, *extra]
                status, out, err = run(args + inputs, data)
                answers.append((args, status, out, err))
    return answers


def compare(name, expected, got):
    for (args, s1, o1, e1), (_, s2, o2, e2) in zip(expected, got):
        check(s1 == 0 and s2 == 0, f"{name} {args}: status {s1} {s2}: {e1} {e2}")
        check(o1 == o2, f"{name} {args}: the rows differ")


def day_files(folder):
    """The day files of a folder: the closed days compressed, the last one plain."""
    return sorted(f for f in os.listdir(folder) if f.endswith((".stream", ".stream.zst")) and not f.startswith("."))


def summaries(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".summary"))


def test_the_same_rows(scratch, label, first, days):
    data = history(first, days)
    folder = os.path.join(scratch, label)
    status, out, err = run(["--save", folder], data)
    check(status == 0, f"{label}: --save: {status} {err}")
    streams = day_files(folder)
    check(summaries(folder) == [f[:10] + ".summary" for f in streams[:-1]],
          f"{label}: a summary for each day that ended: {summaries(folder)} of {streams}")
    raw = all_answers([], data)
    compare(f"{label}, raw days and summaries", raw, all_answers([folder]))
    # Summaries alone, and every other day alone.
    only = os.path.join(scratch, label + "-summaries")
    mixed = os.path.join(scratch, label + "-mixed")
    shutil.copytree(folder, only)
    shutil.copytree(folder, mixed)
    for i, f in enumerate(streams[:-1]):
        os.unlink(os.path.join(only, f))
        if i % 2 == 0:
            os.unlink(os.path.join(mixed, f))
    compare(f"{label}, summaries alone", raw, all_answers([only]))
    compare(f"{label}, summaries and days", raw, all_answers([mixed]))
    # Read in another zone than the recorder's, or in UTC: each bucket goes to that zone's periods.
    for zone, extra in (("America/New_York", []), ("Asia/Kolkata", []), ("Europe/Berlin", ["--utc"])):
        env = {**os.environ, "TZ": zone}
        for period in PERIODS:
            for form in OUTPUTS:
                args = [period, *form, *extra]
                expected = run(args, data, env)
                check(run(args + [only], None, env) == expected, f"{label}, {zone} {extra}, summaries alone, {args}: the rows differ")
    # A range: a step counts where the record that ends it lies, so the rows of the whole
    # periods it keeps are those without it; summaries alone answer in whole 5-minute buckets.
    day = streams[1][:10]
    ranges = [("a day", ["--from", day, "--until", day + "T23:59:59.999"], True),
              ("five-minute buckets", ["--from", day + "T10:05", "--until", day + "T13:59:59.999"], True),
              ("across days", ["--from", streams[0][:10] + "T18:00", "--until", day + "T07:23:31"], False)]
    for name, limits, buckets in ranges:
        for period in PERIODS:
            for form in OUTPUTS:
                args = [period, *form, *limits]
                expected = run(args, data)
                check(expected[0] == 0 and expected[1], f"{label}, {name}, {args}: {expected[2]}")
                for folder_name, f in (("days", folder), ("summaries and days", mixed)) + ((("summaries alone", only),) if buckets else ()):
                    check(run(args + [f]) == expected, f"{label}, {name}, {folder_name}, {args}: the rows differ")
    return data, folder


def test_taken_up(scratch, data, whole):
    """A recorder stopped and started again within a day, and after a night off, writes the same summaries."""
    records = data.split(b"\n#\n")
    folder = os.path.join(scratch, "restarted")
    cuts = [0, len(records) // 3, len(records) // 3 + 1, 2 * len(records) // 3, len(records) - 1]
    for a, b in zip(cuts, cuts[1:]):
        part = b"\n#\n".join(records[a:b]) + b"\n#\n"
        status, out, err = run(["--save", folder], part)
        check(status == 0, f"a restarted recorder: {status} {err}")
    for name in summaries(whole):
        if name in summaries(folder):
            check(open(os.path.join(folder, name), "rb").read() == open(os.path.join(whole, name), "rb").read(),
                  f"{name} after restarts is the one of a single run")
        else:
            lib.FAILURES.append(f"{name} is missing after restarts")
            print("FAIL:", name, "missing after restarts")


def test_damaged(scratch, folder):
    damaged = os.path.join(scratch, "damaged")
    shutil.copytree(folder, damaged)
    names = summaries(damaged)
    expected = run(["--summary=day", "--csv", folder])
    gone, next_day = names[1], names[2]  # a day with days before and after it
    # A changed byte beside its day file: the day file is read, the rows stay.
    path = os.path.join(damaged, gone)
    text = bytearray(open(path, "rb").read())
    at = text.index(b"\nt ") + 5
    text[at] = ord("9") if text[at] != ord("9") else ord("8")
    open(path, "wb").write(bytes(text))
    status, out, err = run(["--summary=day", "--csv", damaged])
    check((status, out) == expected[:2] and gone in err and "read from its records" in err,
          f"a damaged summary beside its day is not trusted, and said: {err}")
    # Without its day file: the day is left out, with a warning, and status 1.
    for f in day_files(damaged):
        if f.startswith(gone[:10]):
            os.unlink(os.path.join(damaged, f))
    status, out, err = run(["--summary=day", "--csv", damaged])
    check(status == 1 and gone in err and "left out" in err and gone[:10].encode() not in out,
          f"a damaged summary alone: {status} {err}")
    # The day after it begins again, as if read alone: none of the day left out lands in it.
    after = [f for f in day_files(damaged) if f.startswith(next_day[:10])][0]
    alone = run(["--summary=day", "--csv", os.path.join(damaged, after)])[1].splitlines()
    rows = [line.split(b",")[:-3] for line in out.splitlines() if line.split(b",")[1:2] == [next_day[:10].encode()]]
    alone = [line.split(b",")[:-3] for line in alone[1:]]  # its estimate aside: there it is the last day
    check(rows == alone, f"the day after a day left out: {rows} against {alone}")
    # A summary of another version, or cut short.
    for what, body in (("another version", b"sample-view day summary 1\n"), ("cut short", open(os.path.join(folder, names[1]), "rb").read()[:-40])):
        open(os.path.join(damaged, names[1]), "wb").write(body)
        for f in day_files(damaged):
            if f.startswith(names[1][:10]):
                os.unlink(os.path.join(damaged, f))
        status, out, err = run(["--summary=day", "--csv", damaged])
        check(status == 1 and names[1] in err, f"a summary of {what}: {status} {err}")
    print("damaged summaries: never trusted; alone, the day is left out with a warning")


def test_not_ours(scratch):
    folder = os.path.join(scratch, "not-ours")
    os.mkdir(folder)
    notes = os.path.join(folder, "2026-12-17.summary")
    open(notes, "w").write("my notes\n")
    target = os.path.join(scratch, "target")
    open(target, "w").write("kept\n")
    os.symlink(target, os.path.join(folder, "2026-12-18.summary"))
    data = history("2026-12-17 12:00:00", 2)
    status, out, err = run(["--save", folder], data)
    check(status == 0 and "2026-12-17.summary" in err and "2026-12-18.summary" in err, f"entries not ours: {status} {err}")
    check(open(notes).read() == "my notes\n" and open(target).read() == "kept\n" and
          os.path.islink(os.path.join(folder, "2026-12-18.summary")), "entries not ours are left as they were")
    print("entries with a summary's name that sample-view did not write: left alone")


def split_records(data):
    """A stream's records, each with its text, and the time on its header line."""
    texts = [r + b"\n#\n" for r in data.split(b"\n#\n") if r]
    return [(int(t.split(b" ", 2)[1]), t) for t in texts]


def save_parts(folder, parts):
    """Save each part of a stream in turn, each by a writer of its own zone, as restarts do."""
    for zone, texts in parts:
        status, out, err = run(["--save", folder], b"".join(texts), {**os.environ, "TZ": zone})
        check(status == 0, f"--save {folder} in {zone}: {status} {err}")


# Two zones whose clock goes back at midnight or to it: one shows 23:00 to 23:59 twice (its day
# begins at 00:00 only once), the other 00:00 to 00:59 twice (its day begins at the first).
BACK_AT_MIDNIGHT = "XST-2XDT-3,M3.5.0/0,M10.5.0/0"
BACK_TO_MIDNIGHT = "YST-2YDT-3,M3.5.0/0,M10.5.0/1"
READING_ZONES = [("Europe/Berlin", []), ("America/New_York", []), ("Asia/Kolkata", []), ("Europe/Berlin", ["--utc"]),
                 ("XYZ-5:34:35", []), (BACK_AT_MIDNIGHT, []), (BACK_TO_MIDNIGHT, [])]


def histories(scratch):
    """Folders made through --save the way hosts make them: (name, folder, zones whose readers
    must take every summary, True where the summaries alone must give the same rows)."""
    made = []
    records = split_records(history("2026-10-23 20:00:00", 3))
    texts = [t for _, t in records]
    third = len(texts) // 3

    folder = os.path.join(scratch, "restarts-across-zones")
    save_parts(folder, [("Europe/Berlin", texts[:third]), ("America/New_York", texts[third:2 * third + 7]),
                        ("Asia/Kolkata", texts[2 * third + 7:])])
    made.append(("restarts across zones", folder, ["Europe/Berlin", "America/New_York"], True))

    folder = os.path.join(scratch, "saved-again")
    save_parts(folder, [("Europe/Berlin", texts), ("Europe/Berlin", texts[third + 100:third + 160]), ("Europe/Berlin", [])])
    made.append(("an old stream saved again", folder, [], False))

    # The clock set back 15 minutes, 5 minutes after Berlin's midnight, the counters going on.
    back = []
    midnight = utc_ms("2026-10-24 22:00:00")
    shift = 0
    for t, text in records:
        if t + shift >= midnight + 300_000 and shift == 0:
            shift = -900_000
        header, rest = text.split(b"\n", 1)
        fields = header.split(b" ")
        fields[1] = str(t + shift).encode()
        back.append(b" ".join(fields) + b"\n" + rest)
    folder = os.path.join(scratch, "clock-back")
    save_parts(folder, [("Europe/Berlin", back[:third * 2]), ("Europe/Berlin", back[third * 2:])])
    made.append(("the clock set back at midnight", folder, ["Europe/Berlin"], True))

    for zone in (BACK_AT_MIDNIGHT, BACK_TO_MIDNIGHT):
        folder = os.path.join(scratch, "ambiguous-" + zone[:3])
        save_parts(folder, [(zone, texts[:third]), (zone, texts[third:])])
        made.append((f"midnights of {zone}", folder, [zone], True))

    # Edited and damaged: a compressed day edited outside the writer, a summary of the same
    # day from another folder (its check valid, its numbers not this day's), a damaged one.
    good = os.path.join(scratch, "restarts-across-zones")
    folder = os.path.join(scratch, "edited")
    shutil.copytree(good, folder)
    names = summaries(folder)
    packed = os.path.join(folder, names[0][:10] + ".stream.zst")
    plain = subprocess.run(["zstd", "-dc", packed], capture_output=True).stdout
    kept = b"".join(t for _, t in split_records(plain)[:-5])
    os.unlink(packed)
    subprocess.run(["zstd", "-q", "-o", packed], input=kept, check=True)
    shutil.copy(os.path.join(scratch, "saved-again", names[1]), os.path.join(folder, names[1]))
    text = bytearray(open(os.path.join(folder, names[2]), "rb").read())
    at = text.index(b"\nt ") + 5
    text[at] = ord("9") if text[at] != ord("9") else ord("8")
    open(os.path.join(folder, names[2]), "wb").write(bytes(text))
    made.append(("edited and damaged summaries", folder, [], False))
    return made


def test_histories(scratch):
    """Each history's folder answers as the records it holds, in every reading zone; its
    summaries are taken where they are true, and a day read from its records is said."""
    for name, folder, trusted, alone in histories(scratch):
        records_only = folder + "-records"
        summaries_only = folder + "-summaries"
        shutil.copytree(folder, records_only)
        shutil.copytree(folder, summaries_only)
        for f in os.listdir(folder):
            if f.endswith(".summary"):
                os.unlink(os.path.join(records_only, f))
                for day in (f[:10] + ".stream", f[:10] + ".stream.zst"):
                    if os.path.exists(os.path.join(summaries_only, day)):
                        os.unlink(os.path.join(summaries_only, day))
        for zone, extra in READING_ZONES:
            env = {**os.environ, "TZ": zone}
            for period in ("--summary=day", "--summary=hour", "--summary=month"):
                args = [period, "--csv", *extra]
                want = run(args + [records_only], None, env)
                check(want[0] == 0 and want[1], f"{name}, {zone} {args}: the records: {want[2]}")
                # One row per day or month and interface, whatever the zone's clock does at midnight.
                keys = [tuple(line.split(b",")[1:3]) for line in want[1].splitlines()[1:]]
                check(period == "--summary=hour" or len(keys) == len(set(keys)), f"{name}, {zone} {args}: a period twice: {keys}")
                if zone == "XYZ-5:34:35" and period == "--summary=day":
                    # Its offset has seconds: each day's start is written as the moment it is.
                    for line in want[1].splitlines()[1:]:
                        start, label = line.split(b",")[:2]
                        moment = datetime.datetime.fromisoformat(start.decode()).timestamp()
                        check(moment == utc_ms(label.decode() + " 00:00:00") / 1000 - 20075,
                              f"{name}: the day {label} begins at {start}")
                got = run(args + [folder], None, env)
                check(got[:2] == want[:2], f"{name}, {zone} {extra} {args}: the rows differ: {got[2]}")
                if zone in trusted and not extra:
                    check("read from its records" not in got[2], f"{name}, {zone} {args}: a summary not taken: {got[2]}")
                if alone and zone in trusted and not extra:
                    check(run(args + [summaries_only], None, env)[:2] == want[:2],
                          f"{name}, {zone} {args}: the summaries alone differ")
        print(f"{name}: the rows of the records it holds, in {len(READING_ZONES)} reading zones")
    # A folder named twice, by other paths too, and one of its files given again: read once.
    folder = os.path.join(scratch, "clock-back")
    first = os.path.join(folder, sorted(f for f in os.listdir(folder) if f.endswith(".zst"))[0])
    for period in ("--summary", "--summary=day"):
        want = run([period, "--csv", folder])
        for inputs in ([folder, folder + "/"], [first, folder, os.path.join(scratch, ".", "clock-back"), first]):
            got = run([period, "--csv", *inputs])
            check(got[:2] == want[:2] and "named before" in got[2], f"{inputs} {period}: read once, and said: {got[2]}")
    edited = os.path.join(scratch, "edited")
    status, out, err = run(["--summary=day", "--csv", edited])
    check(err.count("read from its records") == 3, f"each summary not of its records is said: {err}")
    # --check says the same, and ends at a compressed day that holds another day's records.
    status, out, err = run(["--check", edited])
    check(status == 0 and err.count("reads the day from its records") == 3, f"--check over edited summaries: {status} {err}")
    zst = sorted(f for f in os.listdir(edited) if f.endswith(".zst"))
    os.rename(os.path.join(edited, zst[-1]), os.path.join(edited, "2026-11-20.stream.zst"))
    status, out, err = run(["--check", edited])
    check(status == 1 and "2026-11-20.stream.zst: its first record" in err, f"--check, another day's records: {status} {err}")


def test_days_read_alone(scratch):
    """A month's days linked into a folder of their own are read from their summaries, though the
    writer's history before them (its highest CPU tick rate, its running totals) is not there:
    only the first day is read from its records (nothing came before it)."""
    records = split_records(history("2026-10-23 20:00:00", 5))
    idle, texts = 0, []
    for k, (t, text) in enumerate(records):
        header, rest = text.split(b"\n", 1)
        fields = header.split(b" ")
        # A rate of its own each step, and a high one after the reboot, the day before those read alone.
        idle += 1500 + (k * 7919) % 2000 + (15_000 if k == 2100 else 0)
        fields[5] = str(idle % 2**32).encode()
        texts.append(b" ".join(fields) + b"\n" + rest)
    folder = os.path.join(scratch, "read-alone-year")
    save_parts(folder, [("Europe/Berlin", texts)])
    later = os.path.join(scratch, "read-alone")
    os.mkdir(later)
    names = sorted(f for f in os.listdir(folder) if f[:10] >= "2026-10-26" and not f.startswith("."))
    for f in names:
        os.link(os.path.join(folder, f), os.path.join(later, f))
    records_only = later + "-records"
    shutil.copytree(later, records_only)
    for f in os.listdir(records_only):
        if f.endswith(".summary"):
            os.unlink(os.path.join(records_only, f))
    for period in ("--summary=day", "--summary=hour"):
        want = run([period, "--csv", records_only])
        got = run([period, "--csv", later])
        check(got[:2] == want[:2], f"days read alone, {period}: the rows differ")
        check(got[2].count("read from its records") == 1 and "2026-10-26.summary" in got[2],
              f"days read alone, {period}: only the first from its records: {got[2]}")
    print("days read alone: each but the first from its summary")


def test_past_64_bits(scratch):
    """A counter that leaps to near 2^64 and starts again, step after step: the totals of a period
    lie past 2^64, and every output gives them whole, from the records and from the summaries."""
    top = 2**64 - 1
    records, rx, total = [], 0, 0
    t = utc_ms("2026-12-01 00:00:00")
    for k in range(3 * 1440):
        t += 60_000
        step = top - 7 if k % 2 == 1 else 3            # up by nearly 2^64, then back to 3 (a reset)
        if k > 0:                                      # the first record carries nothing
            total += step - rx if step >= rx else step
        rx = step
        records.append(lib.record(t, (1000, 2000, 0, 3000 + 600 * k), {"eth0": (rx, 1, rx, 1)}))
    data = "".join(records).encode()
    folder = os.path.join(scratch, "past-64-bits")
    status, out, err = run(["--save", folder], data, {**os.environ, "TZ": "UTC"})
    check(status == 0, f"past 2^64: --save: {err}")
    utc = {**os.environ, "TZ": "UTC"}
    want = run(["--summary", "--csv"], data, utc)
    fields = want[1].splitlines()[1].split(b",")
    check(int(fields[3]) == total and int(fields[5]) == 2 * total and total > 2**64,
          f"past 2^64: the records' totals {fields[3:6]}, not {total}")
    check(run(["--summary", "--csv", folder], None, utc)[:2] == want[:2], "past 2^64: the summaries' totals differ")
    print(f"totals past 2^64 ({total}): whole from the records and the summaries")


def test_options():
    # One line per case: the command line, and what stderr says.
    cases = [
        (["--summary=month", "--commit", "5Mbps"], "--commit"),
        (["--summary=month", "--commit", "0"], "--commit"),
        (["--summary=month", "--cycle-start", "29"], "1 to 28"),
        (["--summary=month", "--cycle-start", "0"], "1 to 28"),
        (["--summary=day", "--cycle-start", "15"], "--cycle-start"),
        (["--summary=day", "--top", "0"], "--top"),
        (["--summary", "--top", "3"], "--top"),
        (["--csv", "--commit", "1M"], "--commit"),
        (["--summary=fortnight"], "week"),
    ]
    for args, said in cases:
        status, out, err = run(args, b"")
        check(status == 2 and said in err and out == b"", f"{args}: {status} {err}")
    print("the options of the summary: wrong values and combinations refused")


def main():
    scratch = tempfile.mkdtemp(prefix="sample-view-days-")
    try:
        # Berlin's 23-hour day, 2026-03-29, and its 25-hour day, 2026-10-25, each inside three days.
        data, folder = test_the_same_rows(scratch, "spring", "2026-03-27 22:30:00", 3)
        print("summaries of the spring change (a 23-hour day): the same rows as the records")
        test_the_same_rows(scratch, "autumn", "2026-10-23 22:30:00", 3)
        print("summaries of the autumn change (a 25-hour day): the same rows as the records")
        test_histories(scratch)
        test_past_64_bits(scratch)
        test_days_read_alone(scratch)
        test_taken_up(scratch, data, folder)
        print("a recorder started again: the same summaries")
        test_damaged(scratch, folder)
        test_not_ours(scratch)
        test_options()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
