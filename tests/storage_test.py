#!/usr/bin/env python3
"""Compressed history with the real sample-view: .zst and .gz inputs (FILE, standard input and
inside a DIR) read as the plain stream by every output, one file for each day of a folder, and
damaged or cut compressed files told by name with their whole records kept; --save compressing
each day that is over, at start and when records come back to a compressed day, killed at
random moments while it compresses; --keep and --keep-summaries over every kind of file.

Usage: tests/storage_test.py path/to/sample-view"""
import concurrent.futures
import gzip
import os
import signal
import stat
import time
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

VIEW = sys.argv[1]
UTC = {**os.environ, "TZ": "UTC"}
OUTPUTS = (["--check"], ["--json"], ["--csv"], ["--summary=hour", "--csv"], ["--influx"], [])


def run(args, data=b""):
    done = subprocess.run([VIEW, *args], input=data, capture_output=True, env=UTC)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def record(t_ms, k):
    return lib.record(t_ms, (k, 2 * k, 0, 3 * k), {"eth0": (1000 * k, k, 500 * k, k)}).encode()


def day_of_records(day, count=200):
    """count records a minute apart from the start of a day of December 2026 (UTC)."""
    start = (1796083200 + (day - 1) * 86400) * 1000
    return b"".join(record(start + 60_000 * i, day * 1000 + i) for i in range(count))


def zstd(data, *options):
    """data compressed by the zstd program, its size in the frame as for a file."""
    return subprocess.run(["zstd", "-q", "-c", f"--stream-size={len(data)}", *options], input=data,
                          capture_output=True, check=True).stdout


def put(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def test_compressed_files(scratch):
    plain = day_of_records(1) + day_of_records(2)
    forms = {"plain": plain, "zst": zstd(plain), "gz": gzip.compress(plain),
             "zst of two frames": zstd(plain[:5000]) + zstd(plain[5000:]),
             "gz of two members": gzip.compress(plain[:5000]) + gzip.compress(plain[5000:])}
    for name, data in forms.items():
        path = os.path.join(scratch, "input.stream")
        put(scratch, "input.stream", data)
        for args in OUTPUTS:
            want = run(args, plain)
            check(want[0] == 0 and run(args + [path]) == want, f"{name} as FILE, {args}")
            check(run(args, data) == want, f"{name} on standard input, {args}")
    print("files: .zst and .gz read as the plain stream by every output")


def test_folder(scratch):
    days = {d: day_of_records(d) for d in range(1, 6)}
    folder = os.path.join(scratch, "days")
    os.mkdir(folder)
    put(folder, "2026-12-01.stream.zst", zstd(days[1]))
    put(folder, "2026-12-02.stream.gz", gzip.compress(days[2]))
    put(folder, "2026-12-03.stream", days[3])
    # A compression that a crash cut short beside its whole plain day: the plain day is read.
    put(folder, "2026-12-04.stream", days[4])
    put(folder, "2026-12-04.stream.zst", zstd(days[4])[:300])
    # A whole compressed copy beside its plain day (a crash before the plain one was removed): read once.
    put(folder, "2026-12-05.stream", days[5])
    put(folder, "2026-12-05.stream.zst", zstd(days[5]))
    put(folder, ".2026-12-06.stream.zst", zstd(day_of_records(6)))
    joined = b"".join(days[d] for d in sorted(days))
    for args in OUTPUTS:
        want = run(args, joined)
        check(want[0] == 0 and run(args + [folder]) == want, f"a folder of mixed days, {args}")
    status, out, err = run(["--check", folder])
    check(status == 0 and out == b"1000 records\n", f"each day once: {out} {err}")
    print("folders: one file for each day, the plain one where a compressed copy is not whole")


def test_damage(scratch):
    day = day_of_records(7, 3000)	# several blocks of zstd's 128 KiB: a cut keeps the blocks before it
    whole = day.count(b"\n#\n")
    packed = zstd(day, "-1")
    cases = {
        "cut.stream.zst": (packed[:len(packed) * 7 // 10], "ends early"),
        "cut.stream.gz": (gzip.compress(day)[:-6], "ends early"),
        "flipped.stream.gz": (gzip.compress(day)[:-8] + b"\0\0\0\0" + gzip.compress(day)[-4:], "damaged gzip data"),
        "tail.stream.zst": (packed + b"not zstd", "damaged zstd data"),
    }
    for name, (data, why) in cases.items():
        put(scratch, name, data)
        path = os.path.join(scratch, name)
        status, out, err = run(["--json", path])
        kept = out.count(b"\n")
        check(status == 1 and path in err and why in err, f"{name}: {status} {err}")
        check(0 < kept <= whole and out == run(["--json"], day)[1][:len(out)],
              f"{name}: the whole records before the damage, {kept} of {whole}")
        status, out, err = run(["--check", path])
        check(status == 1 and path in err and why in err, f"--check {name}: {status} {err}")
    print("damage: a cut or damaged compressed file named, its whole records kept")


def unzstd(path):
    return subprocess.run(["zstd", "-d", "-c", path], capture_output=True, check=True).stdout


def listing(folder):
    return sorted(os.listdir(folder))


def day_name(day):
    return "2026-12-%02d" % day


def test_save_compresses(scratch):
    folder = os.path.join(scratch, "saved")
    days = {d: day_of_records(d, 100) for d in (1, 2, 3)}
    status, out, err = run(["--save", folder], days[1] + days[2] + days[3])
    check(status == 0 and err == "", f"--save over three days: {status} {err}")
    files = [n for n in listing(folder) if ".stream" in n and not n.startswith(".")]
    check(files == ["2026-12-01.stream.zst", "2026-12-02.stream.zst", "2026-12-03.stream"], f"days over are compressed: {files}")
    check(unzstd(os.path.join(folder, files[0])) == days[1] and unzstd(os.path.join(folder, files[1])) == days[2],
          "each compressed day holds its records, byte for byte")
    check(run(["--json", folder])[1] == run(["--json"], days[1] + days[2] + days[3])[1], "the folder reads as the stream")

    # Records that come back to a compressed day (a clock set back) join its other records.
    late = record((1796083200 + 86400 + 3600) * 1000 + 1, 42)
    back = days[3][-200:].split(b"120 ")[-1]
    status, out, err = run(["--save", folder], late + record((1796083200 + 2 * 86400 + 7200) * 1000, 43))
    check(status == 0 and err == "", f"a record back in a compressed day: {status} {err}")
    files = [n for n in listing(folder) if ".stream" in n and not n.startswith(".")]
    check(files == ["2026-12-01.stream.zst", "2026-12-02.stream.zst", "2026-12-03.stream"], f"and compressed again: {files}")
    check(unzstd(os.path.join(folder, "2026-12-02.stream.zst")) == days[2] + late, "the day's records, then the late one")

    # At start: a plain day before today is compressed (its torn tail cut first); a whole compressed copy
    # stands for its plain day; a compressed file that is not a copy leaves the day plain; temporaries go.
    restart = os.path.join(scratch, "restart")
    os.mkdir(restart)
    put(restart, "2026-12-04.stream", day_of_records(4, 50) + record(1796083200000 + 3 * 86400000 + 999, 1)[:25])
    put(restart, "2026-12-05.stream", day_of_records(5, 50))
    put(restart, "2026-12-05.stream.zst", zstd(day_of_records(5, 50)))
    put(restart, "2026-12-06.stream", day_of_records(6, 50))
    put(restart, "2026-12-06.stream.zst", zstd(day_of_records(6, 10)))
    put(restart, ".2026-12-07.stream.zst.part", b"half")
    put(restart, ".notes.part", b"mine")
    now = int(time.time()) * 1000
    status, out, err = run(["--save", restart], record(now, 1))
    left = [n for n in listing(restart) if not n.endswith(".summary")]
    today = time.strftime("%Y-%m-%d", time.gmtime(now // 1000)) + ".stream"
    check(status == 0 and "was cut off" in err and "2026-12-06.stream.zst: not a whole copy" in err, f"restart: {status} {err}")
    check(left == [".notes.part", ".sample-view.lock", "2026-12-04.stream.zst", "2026-12-05.stream.zst",
                   "2026-12-06.stream", "2026-12-06.stream.zst", today], f"restart leaves {left}")
    check(unzstd(os.path.join(restart, "2026-12-04.stream.zst")) == day_of_records(4, 50), "the torn tail is not kept")

    # Many plain days found at start are ended one after each record, never all before the first.
    many = os.path.join(scratch, "many")
    os.mkdir(many)
    for d in (10, 11, 12):
        put(many, day_name(d) + ".stream", day_of_records(d, 20))
    writer = subprocess.Popen([VIEW, "--save", many], stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=UTC)
    compressed = lambda: sorted(n[:10] for n in os.listdir(many) if n.endswith(".stream.zst"))
    for k, want in ((1, ["2026-12-10"]), (2, ["2026-12-10", "2026-12-11"])):
        writer.stdin.write(record(now + k, k))
        writer.stdin.flush()
        end = time.monotonic() + 10
        while time.monotonic() < end and compressed() != want:
            time.sleep(0.01)
        check(compressed() == want, f"after {k} records: {compressed()}")
    writer.stdin.close()
    check(writer.wait() == 0 and compressed() == ["2026-12-10", "2026-12-11", "2026-12-12"], "the rest at the end")
    writer.stderr.close()
    print("save: days that are over compressed, at start too; late records joined; copies and temporaries sorted out")


def test_kill_while_compressing(scratch, rounds=8):
    """SIGKILL at a moment of chance around and inside the compression of a large day: the folder
    reads as every record given, with no half file taken for whole; the next start leaves the
    day compressed. The rounds are apart (a folder each) and run side by side."""
    body = b"".join(b"veth%d: %d 2 0 0 0 0 0 0 %d 4 0 0 0 0 0 0\n" % (k, 10**9 + k * 7919, 10**8 + k) for k in range(120))
    big = b"".join(b"120 %d 1 2 3 4\n\n" % (1796083200000 + 2000 * i) + body + b"#\n" for i in range(6000))
    nextday = record(1796083200000 + 86400000 + 5, 9)
    # How long a compression takes here: the kills fall within it.
    began = time.monotonic()
    run(["--save", os.path.join(scratch, "timing")], big + nextday)
    took = time.monotonic() - began
    # The records as CSV, without the next day's record and with it.
    want_csv = {False: run(["--csv"], big)[1], True: run(["--csv"], big + nextday)[1]}
    rng = lib.seeded("kill -9 while compressing")
    # The moments drawn in order before the rounds start, so that a seed gives the same ones.
    delays = [rng.uniform(0, took) if n % 2 == 0 else rng.uniform(0, 0.005) for n in range(rounds)]

    def kill_round(n):
        """One round: the names of the folder's stream files after the kill."""
        folder = os.path.join(scratch, f"kills-{n}")
        writer = subprocess.Popen([VIEW, "--save", folder], stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, env=UTC)
        writer.stdin.write(big)
        writer.stdin.flush()
        plain = os.path.join(folder, "2026-12-01.stream")
        end = time.monotonic() + 30
        while time.monotonic() < end and (not os.path.exists(plain) or os.path.getsize(plain) < len(big)):
            time.sleep(0.002)
        writer.stdin.write(nextday)
        writer.stdin.flush()
        # A moment of chance, or (every other round) once the compression has begun.
        if n % 2 == 1:
            part = os.path.join(folder, ".2026-12-01.stream.zst.part")
            done = os.path.join(folder, "2026-12-01.stream.zst")
            end = time.monotonic() + 30
            while time.monotonic() < end and not os.path.exists(part) and not os.path.exists(done):
                time.sleep(0.0005)
        time.sleep(delays[n])
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdin.close()
        names = tuple(n for n in listing(folder) if ".stream" in n)
        status, out, err = run(["--check", folder])
        whole = big.count(b"\n#\n") + (1 if "2026-12-02.stream" in names else 0)
        check(status == 0 and out == b"%d records\n" % whole, f"round {n}: {names}: --check {out} {err}")
        check(run(["--csv", folder])[1] == want_csv[whole > 6000], f"round {n}: the records, as given")
        status, out, err = run(["--save", folder], b"")
        after = [n for n in listing(folder) if ".stream" in n]
        check(status == 0 and after[0] == "2026-12-01.stream.zst" and "2026-12-01.stream" not in after
              and not any(n.endswith(".part") for n in after), f"round {n}: after the restart: {after} {err}")
        check(unzstd(os.path.join(folder, "2026-12-01.stream.zst")) == big, f"round {n}: the day whole, compressed")
        shutil.rmtree(folder, ignore_errors=True)
        return names

    with concurrent.futures.ThreadPoolExecutor(min(rounds, os.cpu_count() or 2)) as pool:
        states = list(pool.map(kill_round, range(rounds)))
    during = sum(any(n.endswith(".part") for n in names) for names in states)
    check(during > 0, f"none of {rounds} kills came while the day was compressed")
    print(f"kill -9 while compressing: {rounds} kills ({during} in the middle of the compression), {len(set(states))} "
          "different states of the folder seen")


def test_full_disk(scratch):
    """A compression that a full disk stops: said, no temporary file left, the day plain and whole, the recorder on."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("not root, or no unshare: a full disk while compressing is not tried")
        check(not lib.REQUIRED, "a full disk needs root and unshare")
        return
    folder = os.path.join(scratch, "full")
    os.mkdir(folder)
    day = day_of_records(1, 1400)	# a minute apart: all of the 1st
    put(scratch, "full-day.stream", day)
    now = int(time.time()) * 1000
    put(scratch, "full-now.stream", record(now, 1) + record(now + 1000, 2))
    # The day fits; then the disk is filled, and 8 kB given back: room for today's records, not for the compressed day.
    script = ('mount -t tmpfs -o size=512k tmpfs "$1" || exit 99; "$2" --save "$1" < "$3" || exit 98; '
              'head -c 1M /dev/zero > "$1/.filler" 2>/dev/null; truncate -s -8k "$1/.filler"; '
              '"$2" --save "$1" < "$4"; echo "status $?"; "$2" --check "$1"; ls -a "$1"')
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", folder, VIEW,
                           os.path.join(scratch, "full-day.stream"), os.path.join(scratch, "full-now.stream")],
                          capture_output=True, env=UTC)
    out, err = done.stdout.decode(), done.stderr.decode()
    check("status 0" in out and "2026-12-01.stream" in err and "No space left on device" in err,
          f"a full disk while compressing is said, and the recorder goes on: {out} {err}")
    check("1402 records" in out, f"every record still there: {out}")
    check("2026-12-01.stream\n" in out and ".part" not in out and ".zst" not in out,
          f"the day stays plain, no temporary file: {out}")
    print("full disk: a compression stopped by it said, the day kept plain and whole")


def test_keep(scratch):
    folder = os.path.join(scratch, "keep")
    os.mkdir(folder)
    now = int(time.time())
    day = lambda n: time.strftime("%Y-%m-%d", time.gmtime(now - n * 86400))
    old = record((now - 40 * 86400) * 1000, 1)
    summary = b"sample-view day summary 1\nwhatever follows\n"
    made = {
        day(40) + ".stream": old, day(40) + ".stream.zst": zstd(old), day(40) + ".summary": summary,
        day(3) + ".stream.zst": zstd(old), day(3) + ".summary": summary,
        day(1) + ".stream.zst": zstd(old), day(1) + ".summary": summary,
    }
    # Not ours, whatever their age: left as they are.
    strangers = {
        day(40) + ".stream.gz": gzip.compress(old), day(40) + ".summary.txt": summary,
        day(41) + ".summary": b"my own summary\n", day(42) + ".stream.zst": b"not zstd\n",
        "x" + day(40) + ".summary": summary,
    }
    for name, data in {**made, **strangers}.items():
        put(folder, name, data)
    os.symlink(os.path.join(folder, day(1) + ".summary"), os.path.join(folder, day(43) + ".summary"))
    status, out, err = run(["--save", folder, "--keep", "2", "--keep-summaries", "20"], record(now * 1000, 1))
    left = set(listing(folder))
    check(status == 0, f"--keep 2 --keep-summaries 20: {status} {err}")
    for name in made:
        gone = name.startswith(day(40)) or (name.startswith(day(3)) and not name.endswith(".summary"))
        check((name not in left) == gone, f"{name} {'removed' if gone else 'kept'}")
    for name, data in strangers.items():
        check(name in left and open(os.path.join(folder, name), "rb").read() == data, f"{name} left as it is")
    check(os.path.islink(os.path.join(folder, day(43) + ".summary")), "a link named like a summary is left")
    for name in (day(41) + ".summary", day(42) + ".stream.zst", day(43) + ".summary"):
        check(err.count(name) == 1, f"{name} told once: {err}")
    # Without --keep-summaries, summaries are kept ten years.
    put(folder, day(400) + ".summary", summary)
    put(folder, day(3700) + ".summary", summary)
    status, out, err = run(["--save", folder], record(now * 1000 + 1, 1))
    left = set(listing(folder))
    check(day(400) + ".summary" in left and day(3700) + ".summary" not in left, "summaries are kept ten years")
    status, out, err = run(["--keep-summaries", "3", "--json"], b"")
    check(status == 2 and "--keep-summaries has no meaning without --save" in err, f"without --save: {err}")
    print("keep: raw days plain and compressed, summaries apart, nothing of another name removed")


def main():
    if shutil.which("zstd") is None:
        print("zstd is not installed: skipped")
        sys.exit(1 if lib.REQUIRED else 0)
    scratch = tempfile.mkdtemp(prefix="sample-view-storage-")
    try:
        test_compressed_files(scratch)
        test_folder(scratch)
        test_damage(scratch)
        test_save_compresses(scratch)
        test_keep(scratch)
        test_full_disk(scratch)
        test_kill_while_compressing(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
