#!/usr/bin/env bash
# sample-ship before it sends anything: wrong command lines, URLs, token files and states end with
# status 2 and one line that says why, a second run on one state is refused, nothing is written.
set -uo pipefail
ship=$1
stream=$2
. "$(dirname "$0")/lib.sh"
make_history "$stream"
printf 'two words\n' >"$scratch/bad-token"
# Folders that hold no day files: an empty one, a history copied as one file, the parent of the days.
mkdir "$scratch/empty" "$scratch/copied" && cp "$stream" "$scratch/copied/web1.stream"
printf 'sample-ship state 1\ndestination http://127.0.0.1:9/other\nformat influx\nfolder /elsewhere\n' >"$scratch/foreign"
# A state of another destination and folder, whole but for its position lines.
printf 'day 2026-12-18\nrecord_at 0\noffset 0\nline 0\ntimestamp_ms 0\ncpu 0 0 0 0\nrecords 0\n' >>"$scratch/foreign"
printf 'steps 0 0 0\nlast_gap_ms 0\ntick_rate 0x0p+0\ncpu_total 0 0 0 0\n' >>"$scratch/foreign"

# name | status | what stderr must hold | arguments (the state is given where a case needs one)
cases=(
  "no operands|2|give a URL and a DIR|"
  "one operand|2|give a URL and a DIR|http://127.0.0.1:9/write"
  "unknown option|2|unknown option --colour|--colour http://127.0.0.1:9/write $history"
  "a value missing|2|--state needs a value|http://127.0.0.1:9/write $history --state"
  "an unknown format|2|--format: influx, prometheus or remote-write|--format json http://127.0.0.1:9/write $history"
  "batch bytes too small|2|--batch-bytes: a number of bytes|--batch-bytes 100 http://127.0.0.1:9/write $history"
  "batch bytes not a number|2|--batch-bytes: a number of bytes|--batch-bytes 4X http://127.0.0.1:9/write $history"
  "a path that names no format|2|give --format|--state $scratch/s1 http://127.0.0.1:9/ingest $history"
  "another precision|2|precision=ms, not precision=s|--state $scratch/s1 http://127.0.0.1:9/write?precision=s $history"
  "a format against its path|2|its path takes prometheus, not --format remote-write|--state $scratch/s1 --format remote-write http://127.0.0.1:9/api/v1/import/prometheus $history"
  "an empty folder|2|$scratch/empty holds no day files|--state $scratch/s1 http://127.0.0.1:9/write $scratch/empty"
  "a history copied as one file|2|web1.stream: not named as a day file|--state $scratch/s1 http://127.0.0.1:9/write $scratch/copied"
  "the parent of the days|2|$scratch holds no day files|--state $scratch/s1 http://127.0.0.1:9/write $scratch"
  "not http|2|not an http:// or https:// URL|--state $scratch/s1 file:///etc/passwd $history"
  "a missing folder|2|$scratch/none: No such file|--state $scratch/s1 http://127.0.0.1:9/write $scratch/none"
  "a file for a folder|2|not a folder|--state $scratch/s1 http://127.0.0.1:9/write $scratch/bad-token"
  "a missing token file|2|--token-file $scratch/none: No such file|--state $scratch/s1 --token-file $scratch/none http://127.0.0.1:9/write $history"
  "a token with a blank|2|holds a blank or a control character|--state $scratch/s1 --token-file $scratch/bad-token http://127.0.0.1:9/write $history"
  "a retry time of an unknown unit|2|--retry-max-time: a duration from 0 to 36500d|--retry-max-time 1x http://127.0.0.1:9/write $history"
  "a timeout of 0|2|--timeout: a duration from 1s to 1h|--timeout 0 http://127.0.0.1:9/write $history"
  "a timeout past an hour|2|--timeout: a duration from 1s to 1h|--timeout 3601 http://127.0.0.1:9/write $history"
  "a timeout past an hour by its unit|2|--timeout: a duration from 1s to 1h|--timeout 61m http://127.0.0.1:9/write $history"
  "a timeout that is not whole seconds|2|--timeout: a duration from 1s to 1h|--timeout 1.5 http://127.0.0.1:9/write $history"
  "a settle time past an hour|2|--settle: a duration from 0 to 1h|--settle 2h --verify http://127.0.0.1:9/write $history"
  "durations with their units taken|2|not an http:// or https:// URL|--timeout 1.5m --retry-max-time 2h --settle 30s --state $scratch/s1 file:///etc/passwd $history"
  "a state of another destination|2|is the state of shipping /elsewhere to http://127.0.0.1:9/other|--state $scratch/foreign http://127.0.0.1:9/write $history"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name status text args <<<"$row"
  # shellcheck disable=SC2086
  out=$("$ship" $args 2>"$scratch/err")
  got=$?
  err=$(cat "$scratch/err")
  [ "$got" = "$status" ] || fail "$name: status $got, not $status: $err"
  [[ "$err" == *"$text"* ]] || fail "$name: no \"$text\" in: $err"
  [ -z "$out" ] || fail "$name: refused, yet it wrote a result: $out"
done
[ ! -e "$scratch/s1" ] || fail "a refused command line wrote a state"
grep -q "^folder /elsewhere$" "$scratch/foreign" || fail "the foreign state was changed"

# One state, one run: the second is refused while the first holds the lock (it waits on a
# server that never answers).
python3 -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(30)' >"$scratch/port" &
listener=$!
for _ in $(seq 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
port=$(cat "$scratch/port")
"$ship" --state "$scratch/s2" "http://127.0.0.1:$port/write" "$history" 2>/dev/null &
first=$!
sleep 1
err=$("$ship" --state "$scratch/s2" "http://127.0.0.1:$port/write" "$history" 2>&1 >/dev/null)
got=$?
[ "$got" = 1 ] || fail "a second run on one state: status $got, not 1"
[[ "$err" == *"another sample-ship uses it"* ]] || fail "the second run does not say why: $err"
kill "$first" "$listener" 2>/dev/null
wait "$first" "$listener" 2>/dev/null
[ ! -e "$scratch/s2" ] || fail "a state was written though the server never answered"

# --retry-max-time with no server: given up once a batch was retried that long, status 1, no state.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
err=$("$ship" --retry-max-time 3 --state "$scratch/s3" "http://127.0.0.1:$port/write" "$history" 2>&1 >/dev/null)
got=$?
[ "$got" = 1 ] || fail "--retry-max-time with no server: status $got, not 1: $err"
[[ "$err" == *"given up after retrying for 3 s (--retry-max-time)"* ]] || fail "--retry-max-time says not why: $err"
[ "$(grep -c 'sent again in' <<<"$err")" -ge 1 ] || fail "--retry-max-time: no retry before giving up: $err"
[ ! -e "$scratch/s3" ] || fail "a state was written though nothing was acknowledged"

# The usage comes from the option table, and the manual names the same options.
"$ship" --help | grep -q -- "--batch-bytes N" || fail "--help names no --batch-bytes"
[ "$("$ship" --version | cut -d' ' -f1)" = sample-ship ] || fail "--version"
manual=$(dirname "$0")/../man/sample-ship.1
options=$("$ship" --help | grep -o '^  --[a-z-]*' | sed 's/^  //')
for option in $options; do
  name=${option#-}
  grep -qF -- "Fl ${name//-/\\-}" "$manual" || fail "$option of --help is not in sample-ship(1)"
done
for entry in $(grep -o '^\.It Fl \\-[a-z\\-]*' "$manual" | sed 's/^\.It Fl \\-/--/; s/\\-/-/g'); do
  grep -qx -- "$entry" <<<"$options" || fail "$entry of sample-ship(1) is not an option of --help"
done
finish_checks
echo "sample-ship's command line: ${#cases[@]} refusals, one run a state"
