#!/usr/bin/env bash
# Recorded streams rendered by sample-view, against the expected screens, JSON and exports.
set -uo pipefail
view=$1
data=$2
failed=0 passed=0
export TZ=UTC
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# One case a line: the expected output's file, the stream, then sample-view's options;
# --prometheus writes its file in the scratch folder, and that file is compared.
covered=" "
while read -r expected stream options; do
  [ -z "$expected" ] || [ "${expected:0:1}" = "#" ] && continue
  covered+="${options:-(none)} "
  rm -f "$scratch/out" "$scratch/out.prom"
  if [[ " $options " == *" --prometheus "* ]]; then
    # shellcheck disable=SC2086 # the options are words
    "$view" ${options/--prometheus/--prometheus $scratch/out.prom} <"$data/$stream" >/dev/null
    mv "$scratch/out.prom" "$scratch/out"
  else
    # shellcheck disable=SC2086 # the options are words
    "$view" $options <"$data/$stream" >"$scratch/out"
  fi
  # Byte for byte, the last newline included.
  if cmp -s "$data/$expected" "$scratch/out"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $expected ($stream, options: ${options:-none})"
    diff "$data/$expected" "$scratch/out" | head -20
  fi
done <<'CASES'
net-sampler.screen     net-sampler.stream
isdn-sampler.screen    isdn-sampler.stream
net-sampler.json       net-sampler.stream  --json
isdn-sampler.json      isdn-sampler.stream --json
names.screen           names.stream        --errors
names.bits.screen      names.stream        --bits --interface veth* --interface eth0
names.iec.screen       names.stream        --iec --interface veth?
names.sorted.screen    names.stream        --sort rate --interface v* --interface e* --interface nothing*
names.summary.screen   names.stream        --summary --iec
names.json             names.stream        --json
net-sampler.influx     net-sampler.stream  --influx --host web1
isdn-sampler.influx    isdn-sampler.stream --influx
report.svg             report.stream       --svg
net-sampler.svg        net-sampler.stream  --svg
net-sampler.csv        net-sampler.stream  --csv
net-sampler.summary.screen net-sampler.stream --summary
net-sampler.summary.csv net-sampler.stream --summary=hour --csv
isdn-sampler.summary.json isdn-sampler.stream --summary=day --json
net-sampler.prom       net-sampler.stream  --prometheus
isdn-sampler.prom      isdn-sampler.stream --prometheus
net-sampler.check      net-sampler.stream  --check
# Two records with equal times: no rates and no CPU shares, on the screen as in CSV.
equal-times.screen     equal-times.stream
equal-times.csv        equal-times.stream  --csv
CASES
# Every output that --help lists has a case above, so that a new output is compared from its
# first day; the saved history (--save, --keep) is compared by save_test.py.
outputs=$("$view" --help | sed -n '/^outputs:/,/^options:/p' | sed -n 's/^  \([^ []*\).*/\1/p' | sed 's/\[.*//')
for output in $outputs; do
  case $output in --save | --keep*) continue ;; esac
  if [[ "$covered" == *" $output"* ]]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "FAIL: $output, an output of --help, has no golden case"; fi
done
# The pictures are well-formed XML.
if command -v xmllint >/dev/null; then
  for svg in "$data"/*.svg; do
    if xmllint --noout "$svg"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $svg is not well-formed"; fi
  done
elif [ -n "${SAMPLER_E2E_REQUIRED:-}" ]; then
  failed=$((failed + 1)); echo "FAIL: xmllint (libxml2-utils) is required here"
else
  echo "SKIP: xmllint is not installed"
fi
# A time zone of its own: the same stream in Berlin's winter time.
TZ=Europe/Berlin "$view" --interface lo <"$data/net-sampler.stream" >"$scratch/out"
if cmp -s "$data/berlin.screen" "$scratch/out"; then passed=$((passed + 1)); else
  failed=$((failed + 1)); echo "FAIL: berlin.screen in TZ=Europe/Berlin"; diff "$data/berlin.screen" "$scratch/out" | head; fi
for stream in "$data"/*.stream; do
  out=$("$view" --check <"$stream")
  if [ "$out" == "$(grep -c '^#$' "$stream") records" ]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "FAIL: $(basename "$stream") --check: $out"; fi
done
# The manual and the help name the same options: each option of --help is in the manual page,
# and each entry of the manual's lists is an option of --help.
manual="$data/../../man/sample-view.1"
options=$("$view" --help | grep -o '^  --[a-z-]*' | sed 's/^  //')
for option in $options; do
  name=${option#-}
  if grep -qF -- "Fl ${name//-/\\-}" "$manual"; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "FAIL: $option of --help is not in sample-view(1)"; fi
done
for entry in $(grep -o '^\.It Fl \\-[a-z\\-]*' "$manual" | sed 's/^\.It Fl \\-/--/; s/\\-/-/g'); do
  if grep -qx -- "$entry" <<<"$options"; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "FAIL: $entry of sample-view(1) is not an option of --help"; fi
done
echo "golden: $passed passed, $failed failed"
[ $failed -eq 0 ]
