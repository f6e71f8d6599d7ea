#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root, checks what it holds, that the
# installed net-sampler runs, and that the manual pages and unit files are clean.
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/samplers_*_amd64.deb 2>/dev/null || ls "$scratch"/out/*.deb)
dpkg-deb -x "$deb" "$scratch/root"

for file in usr/bin/net-sampler usr/bin/isdn-sampler usr/bin/sample-view usr/share/man/man1/net-sampler.1 \
    usr/share/man/man1/isdn-sampler.1 usr/share/man/man1/sample-view.1 usr/lib/systemd/system/net-sampler.socket \
    usr/lib/systemd/system/net-sampler@.service; do
  [ -e "$scratch/root/$file" ] || fail "package lacks /$file"
done
[ -x "$scratch/root/usr/bin/net-sampler" ] || fail "net-sampler is not executable"
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libc6*) ;; *) fail "dependencies not computed: '$depends'" ;; esac
grep -qx 'ExecStart=/usr/bin/net-sampler 1' "$scratch/root/usr/lib/systemd/system/net-sampler@.service" ||
  fail "the service does not start the installed program"

# The installed program runs: its first record, then the end of the reader ends it.
record=$(timeout 10 "$scratch/root/usr/bin/net-sampler" 1 | sed '/^#$/q') || true
[[ "$record" =~ ^120\ [0-9]+\ [0-9]+\ [0-9]+\ [0-9]+\ [0-9]+$'\n\n'.*$'\n#'$ ]] || fail "unexpected record: $record"

# Manual pages render without a warning.
for page in "$scratch"/root/usr/share/man/man1/*.1; do
  out=$(groff -ww -z -mandoc "$page" 2>&1) && [ -z "$out" ] || fail "groff warns on $page: $out"
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) && [ -z "$out" ] || fail "man warns on $page: $out"
done

# The unit files as systemd reads them, where systemd-analyze is at hand; the service is
# pointed at the unpacked program, since nothing is installed on this machine.
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/units"
  cp "$scratch/root/usr/lib/systemd/system/net-sampler.socket" "$scratch/units/"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$scratch/root/usr/bin/|" \
    "$scratch/root/usr/lib/systemd/system/net-sampler@.service" >"$scratch/units/net-sampler@.service"
  out=$(systemd-analyze verify --man=no "$scratch/units/net-sampler.socket" \
    "$scratch/units/net-sampler@.service" 2>&1) && [ -z "$out" ] || fail "unit files: $out"
fi
echo "package $(basename "$deb"): programs, manual pages and units present"
