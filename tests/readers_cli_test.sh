#!/usr/bin/env bash
# The two readers' command lines alike: --version and -V, one-line usage errors with the
# pointer to the help, the same sizes for sample-ship's --batch-bytes as for sample-view's
# --commit (k, M, G of 1000; Ki, Mi, Gi of 1024; with or without B).
set -uo pipefail
view=$1
ship=$2
stream=$3
. "$(dirname "$0")/lib.sh"
make_history "$stream"
version=$("$view" --version | cut -d' ' -f2)
# A URL that sample-ship refuses after its options are read: a size taken reaches it.
refused="file:///nowhere $history"

# name | program | status | stdout | stderr (exact; @ stands for the program's name) | arguments
cases=(
  "version|view|0|@ $version||--version"
  "version|ship|0|@ $version||--version"
  "-V|view|0|@ $version||-V"
  "-V|ship|0|@ $version||-V"
  "unknown option|view|2||@: unknown option --colour\nTry '@ --help'.|--colour $stream"
  "unknown option|ship|2||@: unknown option --colour\nTry '@ --help'.|--colour $refused"
  "a value missing|view|2||@: --from needs a value\nTry '@ --help'.|$stream --from"
  "a value missing|ship|2||@: --state needs a value\nTry '@ --help'.|$refused --state"
  "a size in MB|view|0|||--summary --csv --commit 4MB $stream"
  "a size in MB|ship|2||@: file:///nowhere: not an http:// or https:// URL|--batch-bytes 4MB $refused"
  "a size in MiB|view|0|||--summary --csv --commit 4MiB $stream"
  "a size in MiB|ship|2||@: file:///nowhere: not an http:// or https:// URL|--batch-bytes 4MiB $refused"
  "a size in Ki|ship|2||@: file:///nowhere: not an http:// or https:// URL|--batch-bytes 64Ki $refused"
  "an unknown prefix|view|2||@: --commit: a rate such as 100Mbit, 12.5MB or 2000000\nTry '@ --help'.|--summary --commit 4X $stream"
  "an unknown prefix|ship|2||@: --batch-bytes: a number of bytes from 1Ki to 1Gi\nTry '@ --help'.|--batch-bytes 4X $refused"
  "a value after =|ship|2||@: file:///nowhere: not an http:// or https:// URL|--batch-bytes=64Ki $refused"
  "a value for an option without one|view|2||@: unknown option --utc=1\nTry '@ --help'.|--utc=1 $stream"
  "a value for an option without one|ship|2||@: unknown option --follow=1\nTry '@ --help'.|--follow=1 $refused"
  "options after --|ship|2||@: give a URL and a DIR\nTry '@ --help'.|-- --follow $refused"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name program status out err args <<<"$row"
  command=$view && [ "$program" = ship ] && command=$ship
  want_out=$(printf '%b' "${out//@/sample-$program}")
  want_err=$(printf '%b' "${err//@/sample-$program}")
  # shellcheck disable=SC2086
  got_out=$("$command" $args 2>"$scratch/err" | head -c 200)
  got=${PIPESTATUS[0]}
  got_err=$(cat "$scratch/err")
  [ "$got" = "$status" ] || fail "sample-$program $name: status $got, not $status: $got_err"
  if [ -n "$want_out" ] || [ "$status" != 0 ]; then
    [ "$got_out" = "$want_out" ] || fail "sample-$program $name: stdout \"$got_out\", not \"$want_out\""
  fi
  [ "$got_err" = "$want_err" ] || fail "sample-$program $name: stderr \"$got_err\", not \"$want_err\""
done
# Both helps are written from their rows, wrapped within 80 columns.
for command in "$view" "$ship"; do
  wide=$("$command" --help | awk 'length > 80')
  [ -z "$wide" ] || fail "$(basename "$command") --help: lines past 80 columns: $wide"
done
finish_checks
echo "the readers' command lines alike"
