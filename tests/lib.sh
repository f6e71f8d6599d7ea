# What the shell tests of the command lines share: the failure counter, a scratch folder removed
# at the end, and a history of one day made of a recorded stream. Sourced, never run.

failures=0
# Count a failed check and say it; the test goes on to its other checks.
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# End with status 1 where a check failed.
finish_checks() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed"
    exit 1
  fi
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The history: one day file, 2026-12-18, holding the stream given ($1).
make_history() {
  history=$scratch/days
  mkdir "$history" && cp "$1" "$history/2026-12-18.stream"
}
