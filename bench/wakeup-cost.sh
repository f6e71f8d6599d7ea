#!/usr/bin/env bash
# CPU time and peak memory of net-sampler over twenty records at a 1 s interval, beside the
# floor program that only reads the two files and sleeps, and beside sleep(1).
# Usage: bench/wakeup-cost.sh [build-dir] [interfaces]   (interfaces > 0 needs root: a network
# namespace with that many ifb devices is made for the run)
set -euo pipefail
build=${1:-build}
interfaces=${2:-0}
records=20

if [ "$interfaces" -gt 0 ] && [ -z "${WAKEUP_COST_INSIDE:-}" ]; then
  batch=$(mktemp)
  for i in $(seq 0 $((interfaces - 1))); do echo "link add ifb$i type ifb"; done >"$batch"
  exec unshare -n env WAKEUP_COST_INSIDE=1 bash -c "ip -batch '$batch' && rm '$batch' && exec '$0' '$build' '$interfaces'"
fi

# Nanoseconds on the CPU so far, from the scheduler's own account.
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }
peak_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

echo "interfaces: $(($(wc -l </proc/net/dev) - 2))"
"$build/net-sampler" 1 >/dev/null &
sampler=$!
"$build/floor-sampler" 1 &
floor=$!
sleep 1000 &
sleeper=$!
sleep $((records - 1)).5
s=$(cpu_ns $sampler) f=$(cpu_ns $floor)
echo "net-sampler CPU over $records records: $((s / 1000)) us"
echo "floor CPU over $records cycles:        $((f / 1000)) us"
awk -v s="$s" -v f="$f" 'BEGIN { printf "sampler/floor: %.3f\n", s / f }'
echo "peak resident: net-sampler $(peak_kb $sampler) kB, floor $(peak_kb $floor) kB, sleep $(peak_kb $sleeper) kB"
kill $sampler $floor $sleeper
