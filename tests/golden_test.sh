#!/usr/bin/env bash
# Recorded streams of both samplers, rendered by sample-view, against the expected screens and JSON.
set -uo pipefail
view=$1
data=$2
failed=0 passed=0
for stream in "$data"/*.stream; do
  base=${stream%.stream}
  for mode in screen json check; do
    case $mode in
      screen) out=$("$view" <"$stream") ;;
      json) out=$("$view" --json <"$stream") ;;
      check) out=$("$view" --check <"$stream") ;;
    esac
    if [ $mode = check ]; then expected="$(grep -c '^#$' "$stream") records"; else expected=$(cat "$base.$mode"); fi
    if [ "$out" == "$expected" ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAIL: $(basename "$stream") as $mode"
      diff <(echo "$expected") <(echo "$out") | head -20
    fi
  done
done
echo "golden: $passed passed, $failed failed"
[ $failed -eq 0 ]
