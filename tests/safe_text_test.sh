#!/usr/bin/env bash
# Hostile interface names through every text output: no control byte reaches a terminal, every
# JSON line parses with a strict parser from strictly decoded UTF-8, and so does line protocol.
set -euo pipefail
view=$1
stream=$2
fail() { echo "FAIL: $*"; exit 1; }
if ! command -v python3 >/dev/null; then
  [ -n "${SAMPLER_E2E_REQUIRED:-}" ] && fail "python3 is required here"
  echo "SKIP: python3 is not installed"; exit 0
fi
for options in "" "--errors" "--bits --iec"; do
  # shellcheck disable=SC2086
  "$view" $options <"$stream" | python3 -c '
import sys
data = sys.stdin.buffer.read()
bad = sorted({b for b in data if (b < 0x20 and b != 0x0a) or b == 0x7f})
if bad: sys.exit("control bytes on the screen: %r" % bad)
data.decode("utf-8", errors="strict")
' || fail "screen ${options:-without options}"
done
"$view" --json <"$stream" | python3 -c '
import json, sys
names = []
for line in sys.stdin.buffer.read().decode("utf-8", errors="strict").splitlines():
    record = json.loads(line)
    names += [(i["name"], i.get("name_bytes")) for i in record["interfaces"]]
assert ("\ufffd\ufffd", "fffe") in names, names
assert ("\x1b[2J\x1b[31m", None) in names, names
' || fail "JSON"
"$view" --influx <"$stream" | python3 -c '
import sys
for line in sys.stdin.buffer.read().decode("utf-8", errors="strict").splitlines():
    assert all(c >= " " for c in line), repr(line)
' || fail "line protocol"
echo "safe text: screen, JSON and line protocol"
