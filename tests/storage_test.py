#!/usr/bin/env python3
"""Compressed history with the real sample-view: .zst and .gz inputs (FILE, standard input and
inside a DIR) read as the plain stream by every output, one file for each day of a folder, and
damaged or cut compressed files told by name with their whole records kept.

Usage: tests/storage_test.py path/to/sample-view"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

VIEW = sys.argv[1]
FAILURES = []
UTC = {**os.environ, "TZ": "UTC"}
OUTPUTS = (["--check"], ["--json"], ["--csv"], ["--summary=hour", "--csv"], ["--influx"], [])


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def run(args, data=b""):
    done = subprocess.run([VIEW, *args], input=data, capture_output=True, env=UTC)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def record(t_ms, k):
    return ("120 %d %d %d 0 %d\n\n" % (t_ms, k, 2 * k, 3 * k) +
            "eth0: %d %d 0 0 0 0 0 0 %d %d 0 0 0 0 0 0\n#\n" % (1000 * k, k, 500 * k, k)).encode()


def day_of_records(day, count=200):
    """count records a minute apart from the start of a day of December 2026 (UTC)."""
    start = (1796083200 + (day - 1) * 86400) * 1000
    return b"".join(record(start + 60_000 * i, day * 1000 + i) for i in range(count))


def zstd(data, *options):
    return subprocess.run(["zstd", "-q", "-c", *options], input=data, capture_output=True, check=True).stdout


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


def main():
    if shutil.which("zstd") is None:
        print("zstd is not installed: skipped")
        sys.exit(1 if os.environ.get("SAMPLER_E2E_REQUIRED") else 0)
    scratch = tempfile.mkdtemp(prefix="sample-view-storage-")
    try:
        test_compressed_files(scratch)
        test_folder(scratch)
        test_damage(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        sys.exit(1)


main()
