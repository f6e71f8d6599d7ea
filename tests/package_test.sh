#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root, checks what it holds, that lintian
# finds no error or warning, that the installed programs run, and that the manual pages and unit
# files are clean.
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
required() {
  if [ -n "${SAMPLER_E2E_REQUIRED:-}" ]; then fail "$1 is required here"; fi
  echo "SKIP: $1 is not installed"
}

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/samplers_*_amd64.deb 2>/dev/null || ls "$scratch"/out/*.deb)
dpkg-deb -x "$deb" "$scratch/root"

for file in usr/bin/net-sampler usr/bin/isdn-sampler usr/bin/sample-view usr/bin/sample-ship usr/share/man/man1/net-sampler.1.gz \
    usr/share/man/man1/isdn-sampler.1.gz usr/share/man/man1/sample-view.1.gz usr/share/doc/samplers/copyright \
    usr/share/doc/samplers/changelog.gz usr/lib/sysusers.d/samplers.conf usr/lib/tmpfiles.d/samplers.conf; do
  [ -e "$scratch/root/$file" ] || fail "package lacks /$file"
done
# Every unit of packaging/units, and the service of each socket's connections.
units=$(sed -n 's/^\([^#][^ ]*\).*/\1/p' "$source/packaging/units")
for unit in $units; do
  [ -e "$scratch/root/usr/lib/systemd/system/$unit" ] || fail "package lacks the unit $unit"
  case "$unit" in *.socket)
    [ -e "$scratch/root/usr/lib/systemd/system/${unit%.socket}@.service" ] || fail "package lacks ${unit%.socket}@.service" ;;
  esac
done
[ -x "$scratch/root/usr/bin/net-sampler" ] || fail "net-sampler is not executable"
# The version is set once, in CMakeLists.txt; the package, every program and the changelog's
# top entry follow it.
version=$(dpkg-deb -f "$deb" Version)
project=$(sed -n 's/^project(samplers VERSION \([^ ]*\) .*/\1/p' "$source/CMakeLists.txt")
[ "$version" = "$project" ] || fail "the package is version $version, CMakeLists.txt says ${project:-nothing}"
for program in net-sampler isdn-sampler sample-view sample-ship; do
  said=$("$scratch/root/usr/bin/$program" --version) || fail "$program --version ends with status $?"
  [ "$said" = "$program $version" ] || fail "$program --version says '$said', not '$program $version'"
done
top=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version 2>/dev/null ||
  sed -n '1s/^samplers (\([^)]*\)).*/\1/p' "$source/packaging/changelog")
[ "$top" = "$version" ] || fail "packaging/changelog's top entry is ${top:-missing}, not $version"
zcat "$scratch/root/usr/share/doc/samplers/changelog.gz" | cmp -s - "$source/packaging/changelog" ||
  fail "the package's changelog.gz is not packaging/changelog"
# The maintainer scripts that let the package manage its units.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm conffiles; do
  printf '%s\n' "$control" | grep -qx "./$script" || fail "the package has no $script"
done
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libc6*) ;; *) fail "dependencies not computed: '$depends'" ;; esac
case "$depends" in *systemd*) ;; *) fail "no dependency on systemd-sysusers: '$depends'" ;; esac
[ "$(dpkg-deb -f "$deb" Suggests)" = prometheus-node-exporter ] || fail "the package does not suggest the node exporter"
# Each script names every unit of packaging/units.
for script in postinst prerm postrm; do
  text=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script")
  for unit in $units; do
    case "$text" in *"$unit"*) ;; *) fail "$script does not name $unit" ;; esac
  done
done
for program in net-sampler isdn-sampler; do
  grep -qx "ExecStart=/usr/bin/$program 1" "$scratch/root/usr/lib/systemd/system/$program@.service" ||
    fail "the $program service does not start the installed program"
done

# lintian: informational tags are fine, errors and warnings are not.
if command -v lintian >/dev/null; then
  tags=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  if printf '%s\n' "$tags" | grep -q '^[EW]:'; then fail "lintian: $tags"; fi
  echo "lintian: no error, no warning${tags:+ ($(printf '%s\n' "$tags" | wc -l) informational tags)}"
else
  required lintian
fi

# The installed programs run: the samplers' short form of --version, then net-sampler's first record.
for program in net-sampler isdn-sampler; do
  [ "$("$scratch/root/usr/bin/$program" -V)" = "$program $version" ] || fail "$program -V"
done
record=$(timeout 10 "$scratch/root/usr/bin/net-sampler" 1 | sed '/^#$/q') || true
[[ "$record" =~ ^120\ [0-9]+\ [0-9]+\ [0-9]+\ [0-9]+\ [0-9]+$'\n\n'.*$'\n#'$ ]] || fail "unexpected record: $record"

# Manual pages render without a warning.
for page in "$scratch"/root/usr/share/man/man1/*.1.gz; do
  out=$(zcat "$page" | groff -ww -z -mandoc 2>&1) && [ -z "$out" ] || fail "groff warns on $page: $out"
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) && [ -z "$out" ] || fail "man warns on $page: $out"
done

# The unit files as systemd reads them, where systemd-analyze is at hand; the services are
# pointed at the unpacked programs, since nothing is installed on this machine.
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/units"
  for program in net-sampler isdn-sampler; do
    cp "$scratch/root/usr/lib/systemd/system/$program.socket" "$scratch/units/"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$scratch/root/usr/bin/|" \
      "$scratch/root/usr/lib/systemd/system/$program@.service" >"$scratch/units/$program@.service"
    out=$(systemd-analyze verify --man=no "$scratch/units/$program.socket" \
      "$scratch/units/$program@.service" 2>&1) && [ -z "$out" ] || fail "$program unit files: $out"
  done
  services=$(printf '%s\n' $units | sed -n 's/\.service$//p')
  for service in $services; do
    sed "s|/usr/bin/[a-z-]*sampl[a-z-]*|$scratch/root&|g" "$scratch/root/usr/lib/systemd/system/$service.service" \
      >"$scratch/units/$service.service"
    out=$(systemd-analyze verify --man=no "$scratch/units/$service.service" 2>&1) && [ -z "$out" ] ||
      fail "$service.service: $out"
  done
  # Every service is hardened: its exposure as systemd-analyze security scores it, 2.5 at most.
  for unit in net-sampler@.service isdn-sampler@.service $(printf '%s.service ' $services); do
    score=$(systemd-analyze security --offline=true "$scratch/units/$unit" 2>&1 |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 <= 2.5) }' || fail "$unit scores ${score:-nothing}, over 2.5"
    echo "systemd-analyze security: $unit $score"
  done
fi
echo "package $(basename "$deb"): programs, manual pages, documents and units present"
