#!/usr/bin/env python3
"""--json on records that its fast paths meet at their edges: counters of every count of digits,
0 and 2^64-1 in every column, rates of every count of digits; names around the room of an object's start kept per interface,
long, escaped and not UTF-8; records of more interfaces than one piece of its text holds; steps
with and without rates. Each line parses with a strict parser, and every name, counter and rate
is the stream's.

Usage: tests/json_test.py path/to/sample-view"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

VIEW = sys.argv[1]
T0 = 1797588000000
COLUMNS = ["rx_bytes", "rx_packets", "rx_errs", "rx_drop", "rx_fifo", "rx_frame", "rx_compressed", "rx_multicast",
           "tx_bytes", "tx_packets", "tx_errs", "tx_drop", "tx_fifo", "tx_colls", "tx_carrier", "tx_compressed"]
# Every count of digits, each at its first and last value, with 0 and 2^64-1.
VALUES = [0, 2 ** 64 - 1, 2 ** 64 - 2] + [v for k in range(1, 20) for v in (10 ** k - 1, 10 ** k)]

# {name, bytes of the name, what the object's name is, its name_bytes or None}: the start of an
# object (,{"name":"...") fits its room of 64 bytes up to a name of 53 bytes.
NAMES = [
    {"name": "a name that just fits", "raw": b"n" * 53, "shown": "n" * 53, "hex": None},
    {"name": "a name one byte past", "raw": b"o" * 54, "shown": "o" * 54, "hex": None},
    {"name": "a long name", "raw": b"l" * 300, "shown": "l" * 300, "hex": None},
    {"name": "quotes and backslashes", "raw": b'q"\\' * 20, "shown": 'q"\\' * 20, "hex": None},
    {"name": "not UTF-8", "raw": b"\xff\xfebad", "shown": "\ufffd\ufffdbad", "hex": "fffe626164"},
    {"name": "not UTF-8 and long", "raw": b"\xff" * 40, "shown": "\ufffd" * 40, "hex": "ff" * 40},
]
# More interfaces than one piece of 64 KiB holds: some 400 bytes each.
MANY = 400


def counters(index, step, wide=False):
    """An interface's sixteen counters at a step: VALUES turned by its index, each moved on by
    its column's number a step where that stays within 64 bits; wide, by a power of ten up to
    10^15 turned by the index and, at every other interface, less one (rates of every count of
    digits, and 0)."""
    out = []
    for k in range(16):
        v = VALUES[(index + k) % len(VALUES)]
        d = 10 ** ((index + k) % 16) - index % 2 if wide else k + 1
        out.append(v + step * d if v + 2 * d < 2 ** 64 else v)
    return out


def interfaces(r=0, renamed=False):
    """(raw name, shown name, name_bytes) of each interface of record r, in order; renamed, the
    second record has two names swapped and one renamed to another of the same length, in the
    same bytes of the record's names."""
    named = [(n["raw"], n["shown"], n["hex"]) for n in NAMES]
    many = [(b"veth%d" % i, "veth%d" % i, None) for i in range(MANY)]
    if renamed and r == 1:
        many[10], many[11], many[12] = many[11], many[10], (b"vexh12", "vexh12", None)
    return named + many


def stream(steps_ms, renamed=False, wide=False):
    """Records at T0 plus each of steps_ms, the same interfaces in each (but as renamed says),
    their counters as counters(wide) moves them."""
    text = b""
    for r, at in enumerate(steps_ms):
        text += b"120 %d %d 200 0 %d\nippp0:ONLINE ippp3:TRYING \n" % (T0 + at, 100 + r, 1000 + 100 * r)
        for i, (raw, _, _) in enumerate(interfaces(r, renamed)):
            text += raw + b": " + b" ".join(b"%d" % v for v in counters(i, r, wide)) + b"\n"
        text += b"#\n"
    return text


def rate(before, after, seconds):
    """A rate as --json writes it: at most three decimals, as a number."""
    return round((after - before) / seconds, 3)


def main():
    rows = [
        {"name": "steps of one second", "steps": [0, 1000, 2000], "renamed": False, "wide": False},
        {"name": "a step of a second and a half", "steps": [0, 1000, 2500], "renamed": False, "wide": False},
        {"name": "names swapped and renamed, then back", "steps": [0, 1000, 2000], "renamed": True, "wide": False},
        {"name": "rates of every count of digits", "steps": [0, 1000, 2000], "renamed": False, "wide": True},
    ]
    for row in rows:
        done = subprocess.run([VIEW, "--json"], input=stream(row["steps"], row["renamed"], row["wide"]), capture_output=True)
        check(done.returncode == 0, f"{row['name']}: status {done.returncode}: {done.stderr[-300:]!r}")
        lines = done.stdout.decode("utf-8", errors="strict").splitlines()
        check(len(lines) == len(row["steps"]), f"{row['name']}: {len(lines)} lines")
        for r, line in enumerate(lines):
            record = json.loads(line)
            check(record["timestamp_ms"] == T0 + row["steps"][r], f"{row['name']}: record {r}'s time")
            check(record["channels"] == [{"slot": 0, "state": "ONLINE"}, {"slot": 3, "state": "TRYING"}],
                  f"{row['name']}: record {r}'s channels")
            got = record["interfaces"]
            named = interfaces(r, row["renamed"])
            check(len(got) == len(named), f"{row['name']}: record {r}: {len(got)} interfaces")
            for i, ((_, shown, hexed), obj) in enumerate(zip(named, got)):
                what = f"{row['name']}: record {r}, interface {i}"
                check(obj["name"] == shown and obj.get("name_bytes") == hexed, f"{what}: name {obj['name']!r}")
                now = counters(i, r, row["wide"])
                check([obj[c] for c in COLUMNS] == now, f"{what}: counters {[obj[c] for c in COLUMNS]}")
                if row["renamed"]:
                    continue  # the rates of moved names are the tracker's, tested with it
                if r == 0:
                    check(obj["note"] == "first record" and obj["rx_bytes_per_s"] is None, f"{what}: rates")
                    continue
                seconds = (row["steps"][r] - row["steps"][r - 1]) / 1000
                before = counters(i, r - 1, row["wide"])
                for column in ("rx_bytes", "tx_bytes", "rx_packets", "tx_packets"):
                    k = COLUMNS.index(column)
                    check(obj[column + "_per_s"] == rate(before[k], now[k], seconds) and obj["note"] is None,
                          f"{what}: {column}_per_s {obj[column + '_per_s']}")
    lib.finish()


main()
