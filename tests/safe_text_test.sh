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
# Invisible and bidirectional controls never reach the terminal, and the picture stays XML
# whatever the names hold: U+FFFE and U+FFFF are not XML 1.0 characters.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 - "$scratch/hostile.stream" <<'PY'
import sys
names = ["e\u200bth0", "\u202eeth1", "a\u2066b", "\ufeffbom", "x\ufffe", "y\uffff", "eth0", "\U000e0001",
         "t\U000e0000\U000e007fend", "ar\u061cm"]
with open(sys.argv[1], "wb") as f:
    for n in range(3):
        f.write(b"120 %d 100 200 0 %d\n\n" % (1797588569355 + 1000 * n, 1000 + 100 * n))
        for i, name in enumerate(names):
            f.write(name.encode() + b": %d 1 0 0 0 0 0 0 %d 1 0 0 0 0 0 0\n" % (1000 * (i + 1) * (n + 1), 10 * n))
        f.write(b"#\n")
PY
"$view" <"$scratch/hostile.stream" | python3 -c '
import sys
text = sys.stdin.buffer.read().decode("utf-8", errors="strict")
hidden = [c for c in text if 0x200b <= ord(c) <= 0x200f or 0x202a <= ord(c) <= 0x202e or 0x2060 <= ord(c) <= 0x2064
          or 0x2066 <= ord(c) <= 0x2069 or ord(c) == 0xfeff or ord(c) == 0x61c or 0xe0000 <= ord(c) <= 0xe007f]
if hidden: sys.exit("invisible controls on the screen: %r" % hidden)
assert "e\\xe2\\x80\\x8bth0" in text, text
assert "\\xf3\\xa0\\x80\\x81 " in text and "ar\\xd8\\x9cm" in text, text
' || fail "invisible controls on the screen"
"$view" --svg <"$scratch/hostile.stream" >"$scratch/hostile.svg"
if command -v xmllint >/dev/null; then
  xmllint --noout "$scratch/hostile.svg" || fail "the picture of hostile names is not well-formed XML"
elif [ -n "${SAMPLER_E2E_REQUIRED:-}" ]; then
  fail "xmllint (libxml2-utils) is required here"
fi
grep -q 'y\\xef\\xbf\\xbf' "$scratch/hostile.svg" || fail "U+FFFF is not escaped in the picture"
echo "safe text: screen, JSON, line protocol and the picture"
