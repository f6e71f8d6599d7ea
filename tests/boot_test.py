#!/usr/bin/env python3
"""The package under a real systemd: PID 1 of new PID, mount, network, cgroup, UTS and IPC
namespaces, in a cgroup of the test's own (removed afterwards), on the machine's root with a
writable overlay on tmpfs (no policy-rc.d in it), its own /run, /tmp and /dev, read-only
/proc/sys and /sys, and ten interfaces (ifb) in its network. The test talks to the system with
systemctl, dpkg and sockets through nsenter; the namespaces end with the test. Each part boots
a system of its own:

  life-cycle   the built package installed with dpkg, used, upgraded to the same with a higher
               version (a later release) while a reader is connected and the recorder runs,
               removed with a reader connected, purged (the overlay compared with its state
               before the install) and installed again;
  documents    the README's and the manual pages' examples run as written, the package installed;
  chroot       installed, upgraded and purged in a chroot where systemd does not run (no boot);
  upgrade-from-previous
               1.0.0 (built from its commit in the source tree's history) installed and used,
               then this release over it, once with the recorder running and once turned off;
  interrupted-upgrade
               that upgrade killed before each step of the history's move, then finished by
               dpkg --configure -a.

Usage: tests/boot_test.py build-dir source-dir part"""
import glob
import os
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

BUILD, SOURCE = sys.argv[1], sys.argv[2]
INTERFACES = [f"ifb{i}" for i in range(10)]


def skip(why):
    """A part that cannot run here: skipped with why, failed where CI requires it."""
    if lib.REQUIRED:
        print(f"FAIL: the booted test is required here: {why}")
        sys.exit(1)
    print(f"SKIP: {why}")
    sys.exit(0)


# Inside the namespaces, before systemd starts: a root of its own, the machine's root with a
# writable overlay on tmpfs, so that the package installs, upgrades and purges there and
# nothing reaches the machine; its own /run, /tmp and /dev; /proc/sys and /sys read-only.
INNER = r"""#!/bin/bash
set -e
stash="$1"
source_tree="$2"
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs "$stash/layer"
mkdir -p "$stash/layer/upper" "$stash/layer/work" "$stash/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$stash/layer/upper,workdir=$stash/layer/work" "$stash/root"
root="$stash/root"
# What the overlay holds is what the test compares before the install and after the purge.
mkdir -p "$root/run" "$root/.layer" "$root/.lower"
mount --bind "$stash/layer/upper" "$root/.layer"
mount --bind / "$root/.lower" && mount -o remount,bind,ro "$root/.lower"
mkdir -p "$root/root/packages"
cp "$stash"/*.deb "$root/root/packages/"
# The machine's own policy may refuse every start (as in image builds); this system has none.
rm -f "$root/usr/sbin/policy-rc.d"
: > "$root/etc/machine-id"
mount -t proc proc "$root/proc"
for folder in run tmp; do mount -t tmpfs -o mode=755 tmpfs "$root/$folder"; done
chmod 1777 "$root/tmp"
# The source tree where the README's recipes run, writable in an overlay of its own, mounted
# after /run and /tmp so that a tree below them (a clone in /tmp) is seen too.
mkdir -p "$stash/layer/source-upper" "$stash/layer/source-work" "$root$source_tree"
mount -t overlay overlay -o "lowerdir=$source_tree,upperdir=$stash/layer/source-upper,workdir=$stash/layer/source-work" "$root$source_tree"
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
for d in null zero full random urandom tty; do touch "$root/dev/$d"; mount --bind /dev/$d "$root/dev/$d"; done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs tmpfs "$root/dev/shm"
mount --bind /sys "$root/sys" && mount -o remount,bind,ro "$root/sys"
mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
mount --bind /proc/sys "$root/proc/sys" && mount -o remount,bind,ro "$root/proc/sys"
cd "$root"
mkdir -p .old-root
pivot_root . .old-root
cd /
umount -l /.old-root && rmdir /.old-root
# The host's interfaces, as the network namespace of the test has them.
ip link set lo up
for i in $(seq 0 9); do ip link add ifb$i type ifb; ip link set ifb$i up; done
export container=sampler-test
# No loading of kernel modules, no setting of the clock: the kernel is the machine's.
exec setpriv --bounding-set -sys_module,-sys_time,-sys_rawio,-wake_alarm \
  /lib/systemd/systemd --system --unit=sockets.target
"""


def make_cgroup():
    """A cgroup of the test's own in the unified hierarchy, for the namespace's root."""
    for root in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
        if os.path.exists(os.path.join(root, "cgroup.procs")):
            path = os.path.join(root, f"sampler-boot-{os.getpid()}")
            os.mkdir(path)
            return path
    skip("no cgroup2 hierarchy to make a cgroup in")


def remove_cgroup(path):
    for folder, _, _ in sorted(os.walk(path), key=lambda w: -w[0].count("/")):
        try:
            os.rmdir(folder)
        except OSError:
            pass


def packages(stash):
    """The package as the build makes it, and the same again with a higher version for the upgrade."""
    done = subprocess.run(["cpack", "-G", "DEB", "-B", os.path.join(stash, "cpack")], cwd=BUILD,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"cpack: {done.stdout}{done.stderr}")
    first = glob.glob(os.path.join(stash, "cpack", "samplers_*.deb"))[0]
    shutil.copy(first, os.path.join(stash, "samplers_1.deb"))
    tree = os.path.join(stash, "tree")
    subprocess.run(["dpkg-deb", "-R", first, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    version = text.split("Version: ")[1].split("\n")[0]
    with open(control, "w") as f:
        f.write(text.replace(f"Version: {version}", f"Version: {version}+1"))
    subprocess.run(["dpkg-deb", "-b", "--root-owner-group", tree, os.path.join(stash, "samplers_2.deb")],
                   check=True, capture_output=True)
    shutil.rmtree(tree)
    shutil.rmtree(os.path.join(stash, "cpack"))
    return version


class Machine:
    def __init__(self, pid):
        self.pid = pid

    def command(self, *command):
        return ["nsenter", "-t", str(self.pid), "-m", "-p", "-n", "-u", "-i", *command]

    def run(self, *command, check_status=False, timeout=60, **kwargs):
        done = subprocess.run(self.command(*command), capture_output=True, text=True, timeout=timeout, **kwargs)
        if check_status and done.returncode != 0:
            raise RuntimeError(f"{command}: {done.stdout}{done.stderr}")
        return done

    def systemctl(self, *args):
        return self.run("systemctl", "--no-pager", *args)

    def python(self, code):
        return self.run(sys.executable, "-c", code)


def wait_for(what, test, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if test():
            return True
        time.sleep(0.2)
    check(False, f"{what}: not within {timeout} s")
    return False


READ_RECORD = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
data = b""
while b"\n#\n" not in data:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.split(b"\n#\n")[0].decode(errors="replace"))
"""

FLOOD = r"""
import socket, time
begun = time.time()
for _ in range(300):
    s = socket.socket()
    s.connect(("127.0.0.1", 7120))
    s.close()
print("%.3f" % (time.time() - begun))
"""

RESET = r"""
import socket, struct, time
s = socket.create_connection(("127.0.0.1", 7120))
time.sleep(1.5)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
"""


# A reader that stays connected, counting the records it gets, until its stop file appears.
READER = r"""
import os, socket, sys
name = sys.argv[1]
s = socket.create_connection(("127.0.0.1", 7120), timeout=1)
data, records = b"", 0
while not os.path.exists(f"/tmp/{name}.stop"):
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        continue
    if not chunk:
        break
    data += chunk
    while b"\n#\n" in data:
        data = data.split(b"\n#\n", 1)[1]
        records += 1
        with open(f"/tmp/{name}.count", "w") as f:
            f.write(str(records))
s.close()
"""

# What the overlay changed of the machine's root: path, kind, mode, owner and, for files, a
# digest, of each entry of its upper layer that differs from the layer below (a folder copied
# up unchanged is no change). The journal, dpkg's database and logs and the caches that
# triggers rebuild are left out.
SNAPSHOT = r"""
import hashlib, os, stat
skip = ("var/log/", "var/lib/dpkg/", "var/cache/", "var/lib/systemd/catalog/", "var/lib/systemd/random-seed",
        "var/lib/systemd/timers/", "var/lib/systemd/coredump/", "root/packages/", "tmp/", "var/tmp/", "etc/ld.so.cache")
def state(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    what = f"{stat.filemode(st.st_mode)} {st.st_uid}:{st.st_gid}"
    if stat.S_ISREG(st.st_mode):
        what += " " + hashlib.sha256(open(path, "rb").read()).hexdigest()[:16]
    elif stat.S_ISLNK(st.st_mode):
        what += " -> " + os.readlink(path)
    return what
for folder, dirs, files in os.walk("/.layer"):
    for name in sorted(dirs + files):
        path = os.path.join(folder, name)
        rel = path[len("/.layer/"):]
        if rel.startswith(skip) or (rel + "/").startswith(skip):
            continue
        upper = state(path)
        if upper != state("/.lower/" + rel):
            print(rel, upper)
"""


def snapshot(m):
    done = m.run(sys.executable, "-c", SNAPSHOT)
    return dict(line.split(" ", 1) for line in done.stdout.splitlines())


class Readers:
    """Readers of 7120 in the booted system, each in the background until it is stopped."""

    def __init__(self, m):
        self.m, self.started = m, {}

    def start(self, name):
        self.started[name] = subprocess.Popen(self.m.command(sys.executable, "-c", READER, name))
        wait_for(f"reader {name} gets records", lambda: self.count(name) > 0, 20)

    def count(self, name):
        text = self.m.run("cat", f"/tmp/{name}.count").stdout.strip()
        return int(text) if text else 0

    def stop(self, name):
        self.m.run("touch", f"/tmp/{name}.stop")
        self.started.pop(name).wait(10)

    def close(self):
        for name in list(self.started):
            self.m.run("touch", f"/tmp/{name}.stop")
            self.started.pop(name).kill()


def dpkg(m, *args):
    done = m.run("env", "DEBIAN_FRONTEND=noninteractive", "dpkg", *args, timeout=240)
    check(done.returncode == 0, f"dpkg {' '.join(args)}: {done.stdout[-1500:]}{done.stderr[-1500:]}")
    return done


def unit_states(m, units):
    """Each unit with whether it is enabled and whether it runs."""
    states = {}
    for unit in units:
        enabled = m.systemctl("is-enabled", unit).stdout.strip()
        active = m.systemctl("is-active", unit).stdout.strip()
        states[unit] = (enabled, active)
    return states


def sampler_processes(m):
    """The samplers and readers running, by PID, with the program file each runs."""
    found = {}
    for pid in m.run("pgrep", "-x", "net-sampler|isdn-sampler|sample-view|sample-ship").stdout.split():
        found[pid] = m.run("readlink", f"/proc/{pid}/exe").stdout.strip()
    return found


def history_steps(m):
    """The longest step, in seconds, between consecutive records of the recorded history."""
    text = m.run("sh", "-c", "cat /var/lib/samplers/*.stream").stdout
    times = [int(line.split()[1]) for line in text.splitlines() if line.startswith("120 ")]
    return max((b - a for a, b in zip(times, times[1:])), default=0) / 1000, len(times)


def failed_units(m):
    return m.systemctl("--failed", "--plain", "--no-legend").stdout.strip()


def step_install(m, units, enabled):
    check(m.run("test", "-e", "/usr/sbin/policy-rc.d").returncode != 0, "the booted system has a policy-rc.d")
    dpkg(m, "-i", "/root/packages/samplers_1.deb")
    states = unit_states(m, units)
    for unit in units:
        want = "enabled" if unit in enabled else "disabled"
        check(states[unit][0] == want, f"after the install {unit} is {states[unit][0]}, not {want}")
    for unit in ("net-sampler.socket", "sampler-record.service"):
        check(states[unit][1] == "active", f"after the install {unit} is {states[unit][1]}")
    for unit in ("isdn-sampler.socket", "sampler-prometheus.service"):
        check(states[unit][1] == "inactive", f"after the install {unit} is {states[unit][1]}")
    user = m.run("getent", "passwd", "_samplers").stdout.strip()
    check(user != "", "no user _samplers")
    folder = m.run("stat", "-c", "%A %U %G", "/var/lib/samplers").stdout.strip()
    check(folder == "drwxr-s--- _samplers adm", f"the history's folder is {folder}")
    check(failed_units(m) == "", f"failed units after the install: {failed_units(m)}")
    print("install:", ", ".join(f"{u} {e}/{a}" for u, (e, a) in states.items()), "| user _samplers, folder", folder)


def step_use(m):
    nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    record = m.run(*nobody, sys.executable, "-c", READ_RECORD, "7120")
    check(record.stdout.startswith("120 ") and "ifb9:" in record.stdout, f"a reader of 7120 gets a record: {record.stdout[:200]} {record.stderr}")
    # No ISDN status device here: 7121 does not listen, and no connection leaves a failed unit.
    isdn = m.run(sys.executable, "-c", READ_RECORD, "7121")
    check("Connection refused" in isdn.stderr, f"7121 without /dev/isdninfo: {isdn.stdout}{isdn.stderr[-200:]}")
    condition = m.systemctl("show", "-p", "ConditionResult", "isdn-sampler.socket").stdout.strip()
    check(condition == "ConditionResult=no", f"isdn-sampler.socket: {condition}")

    # A flood from an unprivileged user: refused or slowed, never the socket switched off.
    flood = m.run(*nobody, sys.executable, "-c", FLOOD)
    time.sleep(1)
    state = m.systemctl("show", "-p", "ActiveState", "-p", "Result", "net-sampler.socket").stdout.split()
    check("ActiveState=active" in state and "Result=success" in state, f"after 300 connections in {flood.stdout.strip()} s: {state}")
    served = lambda: m.run(sys.executable, "-c", READ_RECORD, "7120").stdout.startswith("120 ")
    wait_for("a reader served after the flood", served, 20)
    # A reader that leaves with unread data: no failed instance, no warning.
    m.run(sys.executable, "-c", RESET)
    time.sleep(2)
    failed = m.systemctl("list-units", "--failed", "--plain", "--no-legend", "net-sampler@*").stdout.strip()
    check(failed == "", f"a reset reader leaves failed instances: {failed}")
    result = m.run("journalctl", "--no-pager", "-q", "-u", "net-sampler@*", "-g", "Unable to write").stdout.strip()
    check(result == "", f"a reset reader is warned about: {result}")

    # The Prometheus unit without node_exporter's folder: skipped with one message, never restarted.
    collector = "/var/lib/prometheus/node-exporter"
    m.run("mv", collector, collector + ".away")
    m.systemctl("enable", "--now", "sampler-prometheus.service")
    time.sleep(7)
    shown = m.systemctl("show", "-p", "ActiveState", "-p", "NRestarts", "-p", "ConditionResult",
                        "sampler-prometheus.service").stdout.split()
    check(shown == ["NRestarts=0", "ConditionResult=no", "ActiveState=inactive"] or
          sorted(shown) == sorted(["NRestarts=0", "ConditionResult=no", "ActiveState=inactive"]),
          f"sampler-prometheus.service without the collector folder: {shown}")
    said = m.run("journalctl", "--no-pager", "-q", "-u", "sampler-prometheus.service").stdout.strip().splitlines()
    check(len(said) == 1 and collector in said[0], f"the journal of sampler-prometheus.service: {said}")
    message = said[0].split(": ", 1)[-1] if said else ""
    m.run("mv", collector + ".away", collector)
    # With the folder: the host's interfaces, as an unprivileged user, through the link.
    check(m.systemctl("restart", "sampler-prometheus.service").returncode == 0, "restart sampler-prometheus.service")
    prom = collector + "/sampler.prom"
    wait_for("the exposition", lambda: "sampler_records_total" in m.run("cat", prom).stdout)
    text = m.run("cat", prom).stdout
    devices = {line.split('device="')[1].split('"')[0] for line in text.splitlines() if 'device="' in line}
    check(set(INTERFACES) <= devices and "lo" in devices, f"the exposition names the host's interfaces: {sorted(devices)}")
    owner = m.run("stat", "-L", "-c", "%U", prom).stdout.strip()
    check(owner not in ("root", ""), f"the exposition is written by {owner or 'nobody'}, not an unprivileged user")
    link = m.run("readlink", prom).stdout.strip()
    check(link == "/run/sampler-prometheus/sampler.prom", f"the collector's file is a link to the runtime folder: {link}")
    probe = m.run("systemd-run", "--wait", "--pipe", "-q", "-p", "ProtectKernelTunables=yes", "-p", "DynamicUser=yes",
                  "sh", "-c", "echo core > /proc/sys/kernel/core_pattern && echo written || echo refused")
    check("written" not in probe.stdout, f"a probe under the unit's settings wrote /proc/sys: {probe.stdout}")

    # The history: readable by a member of adm, as the README's examples read it, and by no one else.
    wait_for("the recorder's day file", lambda: m.run("sh", "-c", "cat /var/lib/samplers/*.stream").stdout.count("\n#\n") >= 1, 40)
    as_reader = m.run("runuser", "-u", "reader", "--", "sample-view", "--summary=day", "/var/lib/samplers")
    check(as_reader.returncode == 0 and "ifb9" in as_reader.stdout, f"a member of adm reads the history: {as_reader.stdout[-300:]}{as_reader.stderr}")
    checked = m.run("runuser", "-u", "reader", "--", "sample-view", "--check", "/var/lib/samplers")
    check(checked.returncode == 0 and "record" in checked.stdout, f"the recorder's files pass --check: {checked.stdout}{checked.stderr}")
    as_other = m.run("runuser", "-u", "other", "--", "sample-view", "--summary=day", "/var/lib/samplers")
    check(as_other.returncode != 0 and "Permission denied" in as_other.stderr, f"another user reads the history: {as_other.stdout[-200:]}{as_other.stderr}")
    modes = set(m.run("sh", "-c", "stat -c '%A %U %G' /var/lib/samplers/*.stream").stdout.splitlines())
    check(modes == {"-rw-r----- _samplers adm"}, f"the day files are {modes}")
    print("use: 7120 served as nobody, 7121 not listening, 300 connections in", flood.stdout.strip(), "s, no failed instance;",
          f"the Prometheus unit without the collector folder: {message!r}, none restarted; with it the host's",
          f"{len(devices)} interfaces; the history read by a member of adm, refused to another user ({modes.pop()})")


def step_upgrade(m, readers, version):
    readers.start("upgrade")
    before = sampler_processes(m)
    recorder = m.systemctl("show", "-p", "MainPID", "--value", "sampler-record.service").stdout.strip()
    name = m.systemctl("list-units", "--plain", "--no-legend", "net-sampler@*").stdout.split()[0]
    instance = m.systemctl("show", "-p", "MainPID", "--value", name).stdout.strip()
    time.sleep(12)
    dpkg(m, "-i", "/root/packages/samplers_2.deb")
    got = m.run("dpkg-query", "-W", "-f", "${Version}", "samplers").stdout
    check(got == f"{version}+1", f"the version installed is {got}")
    after = sampler_processes(m)
    new_recorder = m.systemctl("show", "-p", "MainPID", "--value", "sampler-record.service").stdout.strip()
    check(new_recorder not in ("0", recorder), f"the recorder was not restarted: {recorder} then {new_recorder}")
    old_instances = [pid for pid, exe in after.items() if exe.endswith("(deleted)")]
    # The reader's own instance goes on with the old program until the reader leaves; all else is new.
    check(old_instances == [instance] and instance in before, f"processes on the old programs after the upgrade: {old_instances} of {after}")
    counted = readers.count("upgrade")
    wait_for("the connected reader goes on getting records", lambda: readers.count("upgrade") > counted + 2, 15)
    readers.stop("upgrade")
    wait_for("the reader's instance ends with it", lambda: instance not in sampler_processes(m), 15)
    check(not any(e.endswith("(deleted)") for e in sampler_processes(m).values()), "a process on an old program is left")
    record = m.run(sys.executable, "-c", READ_RECORD, "7120")
    check(record.stdout.startswith("120 "), "a new reader of 7120 is served after the upgrade")
    time.sleep(12)
    checked = m.run("sample-view", "--check", "/var/lib/samplers")
    check(checked.returncode == 0, f"the history after the upgrade: {checked.stdout}{checked.stderr}")
    longest, records = history_steps(m)
    check(longest <= 20.5, f"the recorder lost more than an interval: a step of {longest} s")
    print(f"upgrade: {version} to {version}+1 with a reader connected: the recorder restarted on the new programs,",
          f"the reader's instance on the old one until it left, then none; the history {checked.stdout.strip()},",
          f"longest step {longest} s in {records} records")


def step_remove(m, readers, units):
    readers.start("remove")
    dpkg(m, "-r", "samplers")
    readers.close()
    left = sampler_processes(m)
    check(left == {}, f"processes left after the removal: {left}")
    instances = m.systemctl("list-units", "--all", "--plain", "--no-legend", "net-sampler@*", "isdn-sampler@*").stdout.strip()
    check(instances == "", f"instances left after the removal: {instances}")
    private = m.run("sh", "-c", "ls -d /tmp/systemd-private-*sampler* 2>/dev/null").stdout.strip()
    check(private == "", f"private temporary folders left: {private}")
    check(m.run("test", "-e", "/var/lib/prometheus/node-exporter/sampler.prom").returncode != 0, "the collector's link is left")
    active = [u for u in units if m.systemctl("is-active", u).stdout.strip() == "active"]
    check(active == [], f"units still active: {active}")
    kept = m.run("sh", "-c", "ls /etc/systemd/system/*.wants/ | grep sampler").stdout.split()
    check("sampler-prometheus.service" in kept and "net-sampler.socket" in kept, f"the enable links kept: {kept}")
    history = m.run("sh", "-c", "ls /var/lib/samplers").stdout.split()
    check(history != [], "the removal took the history")
    # Installed again, the admin's choices hold: the Prometheus unit, which the admin enabled, runs.
    dpkg(m, "-i", "/root/packages/samplers_2.deb")
    state = m.systemctl("is-enabled", "sampler-prometheus.service").stdout.strip(), m.systemctl("is-active", "sampler-prometheus.service").stdout.strip()
    check(state == ("enabled", "active"), f"sampler-prometheus.service after the removal and an install: {state}")
    dpkg(m, "-r", "samplers")
    print(f"remove: with a reader connected, no process, instance or private folder left; the enable links {sorted(set(kept))} and",
          f"the history ({len(history)} files) kept; installed again the admin's Prometheus unit is {state[0]} and {state[1]}")


def step_purge(m, before):
    dpkg(m, "-P", "samplers")
    after = snapshot(m)
    changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
    named = {"etc/passwd", "etc/passwd-", "etc/group", "etc/group-", "etc/shadow", "etc/shadow-", "etc/gshadow", "etc/gshadow-"}
    check(set(changed) <= named, f"left after the purge: {[(p, after.get(p)) for p in changed if p not in named]}")
    check(m.run("test", "-e", "/var/lib/samplers").returncode != 0, "the history is left after the purge")
    print(f"purge: the overlay as before the install but for {', '.join(changed)} (the user _samplers)")


def step_reinstall(m, units, enabled):
    dpkg(m, "-i", "/root/packages/samplers_1.deb")
    states = unit_states(m, units)
    for unit in units:
        want = "enabled" if unit in enabled else "disabled"
        check(states[unit][0] == want, f"after the reinstall {unit} is {states[unit][0]}, not {want}")
    check(states["sampler-record.service"][1] == "active" and states["net-sampler.socket"][1] == "active",
          f"after the reinstall: {states}")
    wait_for("a new history", lambda: m.run("sh", "-c", "cat /var/lib/samplers/*.stream").stdout.count("\n#\n") >= 1, 30)
    print("reinstall:", ", ".join(f"{u} {e}/{a}" for u, (e, a) in states.items()), "| a new history")


def isdn_status_block():
    """A status block as /dev/isdninfo gives it: channel 0 on device 0, known but offline."""
    drmap = ["0"] + ["-1"] * 63
    return ("idmap:\t" + "".join("line0 " if d != "-1" else "- " for d in drmap) + "\n" +
            "chmap:\t" + "".join("0 " if d != "-1" else "-1 " for d in drmap) + "\n" +
            "drmap:\t" + "".join(d + " " for d in drmap) + "\n" +
            "usage:\t" + "0 " * 64 + "\n" + "flags:\t" + "? " * 32 + "\n" + "phone:\t" + "??? " * 64 + "\n")


def start_servers(m):
    """VictoriaMetrics, influxd and Prometheus on their default ports in the booted system's own
    network, as Debian's units (or, for Prometheus's receiver, its flag) start them; their data
    goes to the overlay."""
    m.systemctl("start", "victoria-metrics.service", "influxdb.service")
    m.run("systemd-run", "--unit=docs-prometheus", "/usr/bin/prometheus", "--web.enable-remote-write-receiver",
          "--config.file=/etc/prometheus/prometheus.yml", "--storage.tsdb.path=/var/tmp/docs-prometheus",
          "--web.listen-address=127.0.0.1:9090")
    for url in ("http://127.0.0.1:8428/health", "http://127.0.0.1:8086/ping", "http://127.0.0.1:9090/-/ready"):
        wait_for(f"{url} answers", lambda: m.run("curl", "-fs", "-o", "/dev/null", url).returncode == 0, 60)


CLEAN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def step_documents(m):
    """The examples of the README and the manual pages that run here, as written, in their order:
    as root, or as a member of adm where they read the history; each in a folder of its file's
    own with the files they name (saved.stream, web1.stream), the source tree's recipes in the
    source tree. A command still running after its deadline has run as a live view runs: it
    passes where it said nothing on standard error; any other passes with status 0."""
    import docs
    source = os.path.realpath(SOURCE)
    in_source = os.path.realpath(os.path.join(SOURCE, "build")) == os.path.realpath(BUILD)
    m.run("sh", "-c", f"until test -s /var/lib/samplers/$(date +%F).stream; do sleep 1; done", timeout=40)
    ran, skipped, done_setup, took, done_in_source = 0, [], set(), [], set()
    for where, line, lines in docs.all_blocks():
        row = docs.how_of(where, lines)
        if row is None or row[2] not in ("root", "adm"):
            continue
        notes = row[3].split()
        user = "reader" if row[2] == "adm" else "root"
        folder = ("/home/reader" if user == "reader" else "/root") + "/docs/" + where.replace("/", "-")
        if "source" in notes:
            if not in_source:
                skipped.append(f"{where}:{line} (the build is not the source tree's build/)")
                continue
            folder = source
        elif folder not in done_setup:
            m.run("sh", "-c", f"mkdir -p {folder} && cp {source}/tests/data/report.stream {folder}/saved.stream && "
                  f"cp {source}/tests/data/net-sampler.stream {folder}/web1.stream && chown -R {user}: {folder}")
            done_setup.add(folder)
        if "isdninfo" in notes and "isdninfo" not in done_setup:
            m.run("sh", "-c", "cat > /dev/isdninfo && chmod 644 /dev/isdninfo", input=isdn_status_block())
            done_setup.add("isdninfo")
        if "no-prometheus-unit" in notes:
            m.systemctl("disable", "--now", "sampler-prometheus.service")
        if "servers" in notes and "servers" not in done_setup:
            start_servers(m)
            done_setup.add("servers")
        if "ship-url" in notes:
            m.run("sh", "-c", "echo URL=http://127.0.0.1:8428/api/v1/import/prometheus >> /etc/default/sampler-ship")
        if "csv" in notes:
            m.run("sh", "-c", f"cd {folder} && sample-view --csv saved.stream > day.csv")
        deadline = 40 if "source" in notes else 2
        for command in docs.commands(lines):
            if command.startswith("apt-get install"):
                continue  # tests/docs_test.py checks that what it installs is installed
            if "source" in notes and command in done_in_source:
                continue  # the same build from source, run once already
            script = f"cd {shlex.quote(folder)} && exec timeout -s TERM {deadline} bash -o pipefail -c {shlex.quote(command)}"
            begun = time.time()
            home = "/home/reader" if user == "reader" else "/root"
            done = m.run("env", "-i", f"HOME={home}", f"USER={user}", "LANG=C.UTF-8", "PATH=" + CLEAN_PATH,
                         "runuser", "-u", user, "--", "bash", "-c", script, timeout=deadline + 60)
            live = done.returncode == 124 and done.stderr.strip() == ""
            check(done.returncode == 0 or live,
                  f"{where}:{line} as {user}: {command}: status {done.returncode}: {done.stderr[-600:]}")
            ran += 1
            took.append((time.time() - begun, f"{where}:{line}"))
            if "source" in notes:
                done_in_source.add(command)
        if "undo" in notes:
            for command in docs.commands(lines):
                m.run("sh", "-c", command.replace(" disable ", " enable "))
    if "servers" in done_setup:
        # What sample-ship(1)'s examples sent is there, and the installed service runs.
        def stored():
            vm = m.run("curl", "-fsS", "http://127.0.0.1:8428/api/v1/query?query=count(sampler_network_receive_bytes_total)").stdout
            influx = m.run("curl", "-fsS", "http://127.0.0.1:8086/query?db=sampler", "--data-urlencode",
                           "q=SELECT count(rx_bytes) FROM sampler_net").stdout
            prom = m.run("curl", "-fsS", "http://127.0.0.1:9090/api/v1/query?query=count(sampler_network_receive_bytes_total)").stdout
            return '"value":[' in vm and '"value":[' in prom and '"values":' in influx
        wait_for("what sample-ship(1)'s examples sent, in VictoriaMetrics, influxd and Prometheus", stored, 30)
        state = m.systemctl("is-active", "sampler-ship.service").stdout.strip()
        check(state == "active", f"sampler-ship.service after sample-ship(1)'s example: {state}")
    isdn = m.run(sys.executable, "-c", READ_RECORD, "7121").stdout
    check("ippp0:OFFLINE" in isdn, f"isdn-sampler.socket after the README's restart: {isdn[:200]}")
    slowest = ", ".join(f"{where} {seconds:.0f} s" for seconds, where in sorted(took, reverse=True)[:3])
    print(f"documents: {ran} commands of the README and the manual pages run as written (the longest: {slowest})"
          + (f"; not run: {', '.join(skipped)}" if skipped else ""))


# A chroot where systemd does not run, as an image build has it: the machine's root with an
# overlay, a policy that refuses starts, no /run/systemd. Every script must succeed there.
CHROOT = r"""#!/bin/bash
set -e
stash="$1"
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs "$stash/layer"
mkdir -p "$stash/layer/upper" "$stash/layer/work" "$stash/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$stash/layer/upper,workdir=$stash/layer/work" "$stash/root"
root="$stash/root"
mkdir -p "$root/root/packages" && cp "$stash"/*.deb "$root/root/packages/"
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
exec chroot "$root" /bin/sh -c '
set -e
export DEBIAN_FRONTEND=noninteractive
dpkg -i /root/packages/samplers_1.deb
echo "installed: $(ls /etc/systemd/system/*.wants | grep sampler | sort | tr "\n" " ")"
getent passwd _samplers >/dev/null && echo "user: _samplers"
stat -c "folder: %A %U %G" /var/lib/samplers
if pgrep -x "net-sampler|sample-view" >/dev/null; then echo "running: a sampler"; fi
dpkg -i /root/packages/samplers_2.deb
echo "upgraded: $(dpkg-query -W -f "\${Version}" samplers)"
dpkg -r samplers
dpkg -P samplers
echo "purged: $(ls /etc/systemd/system/*.wants | grep -c sampler) links, $(ls -d /var/lib/samplers 2>/dev/null | wc -l) folders"
if [ -e /root/packages/samplers_1.0.0.deb ]; then
	dpkg -i /root/packages/samplers_1.0.0.deb
	dpkg -i /root/packages/samplers_1.deb | sed -n "s/^samplers: /from 1.0.0 said: /p"
	echo "from 1.0.0 enabled: $(ls /etc/systemd/system/*.wants 2>/dev/null | grep -c sampler) links"
	dpkg -P samplers
fi
'
"""


def step_chroot(stash, version, with_previous):
    folder = os.path.join(stash, "chroot")
    os.makedirs(os.path.join(folder, "layer"))
    names = ["samplers_1.deb", "samplers_2.deb"] + ([f"samplers_{PREVIOUS_VERSION}.deb"] if with_previous else [])
    for name in names:
        shutil.copy(os.path.join(stash, name), folder)
    script = os.path.join(folder, "chroot.sh")
    with open(script, "w") as f:
        f.write(CHROOT)
    done = subprocess.run(["unshare", "--mount", "--pid", "--fork", "bash", script, folder],
                          capture_output=True, text=True, timeout=240)
    out = done.stdout
    check(done.returncode == 0, f"the scripts in a chroot without systemd: {out[-1500:]}{done.stderr[-1500:]}")
    check("installed: isdn-sampler.socket net-sampler.socket sampler-record.service" in out,
          f"the chroot's install enabled: {out}")
    check("user: _samplers" in out and "folder: drwxr-s--- _samplers adm" in out, f"the chroot's user and folder: {out}")
    check("running:" not in out, "a sampler was started in the chroot")
    check(f"upgraded: {version}+1" in out and "purged: 0 links, 0 folders" in out, f"the chroot's upgrade and purge: {out}")
    # 1.0.0, which enabled nothing, then this release over it: nothing enabled, the three named.
    left = [f"from 1.0.0 said: left off as on 1.0.0: systemctl enable --now {unit}"
            for unit in ("net-sampler.socket", "isdn-sampler.socket", "sampler-record.service")]
    if with_previous:
        said = [line for line in out.splitlines() if line.startswith("from 1.0.0 said: ")]
        check(said == left and "from 1.0.0 enabled: 0 links" in out, f"the chroot's upgrade from 1.0.0: {out}")
    print("chroot:", " | ".join(line for line in out.splitlines() if line.split(":")[0] in
                                ("installed", "user", "folder", "upgraded", "purged", "from 1.0.0 said",
                                 "from 1.0.0 enabled")))


# Each file of a history folder (argv[1]) with its mode, owner and group and its records: a
# compressed day read back through zstd. Run as a member of adm, it shows what adm may read.
HISTORY = r"""
import base64, grp, json, os, pwd, stat, subprocess, sys
folder, found = sys.argv[1], {}
def name_of(table, number):
    try:
        return table(number)[0]
    except KeyError:
        return str(number)
for name in sorted(os.listdir(folder)):
    path = os.path.join(folder, name)
    st = os.lstat(path)
    if not stat.S_ISREG(st.st_mode):
        continue
    if name.endswith(".zst"):
        data = subprocess.run(["zstd", "-dcq", path], capture_output=True).stdout
        name = name[:-4]
    else:
        data = open(path, "rb").read()
    found[name] = [stat.filemode(st.st_mode), name_of(pwd.getpwuid, st.st_uid), name_of(grp.getgrgid, st.st_gid),
                   base64.b64encode(data).decode()]
print(json.dumps(found))
"""

PRIVATE_HISTORY = "/var/lib/private/samplers"


def read_history(m, folder, user="root"):
    """The files of a history folder as HISTORY gives them, read as the user; None where it cannot."""
    import base64
    import json
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    done = m.run("runuser", "-u", user, "--", python, "-c", HISTORY, folder)
    if done.returncode != 0:
        print(f"{folder} as {user}: {done.stderr.strip()[-300:]}")
        return None
    return {name: (mode, owner, group, base64.b64decode(data))
            for name, (mode, owner, group, data) in json.loads(done.stdout).items()}


def count_records(m, folder):
    return m.run("sh", "-c", f"cat {folder}/*.stream 2>/dev/null").stdout.count("\n#\n")


def check_history_moved(m, old, what):
    """1.0.0's history in the system user's folder: every old record there byte for byte, each
    file and the folder of the user and the group adm, read by a member of adm; no old folder
    or link left."""
    check(m.run("test", "-e", PRIVATE_HISTORY).returncode != 0, f"{what}: {PRIVATE_HISTORY} is left")
    folder = m.run("stat", "-c", "%F %A %U %G", "/var/lib/samplers").stdout.strip()
    check(folder == "directory drwxr-s--- _samplers adm", f"{what}: /var/lib/samplers is {folder}")
    new = read_history(m, "/var/lib/samplers", "reader")
    check(new is not None, f"{what}: a member of adm cannot read the history")
    if new is None:
        return
    for name, (_, _, _, data) in old.items():
        check(name in new and new[name][3].startswith(data),
              f"{what}: {name}'s {data.count(b'#')} records of 1.0.0 are not kept byte for byte")
    modes = {(mode, owner, group) for mode, owner, group, _ in new.values()}
    check(modes == {("-rw-r-----", "_samplers", "adm")}, f"{what}: the history's files are {modes}")
    checked = m.run("runuser", "-u", "reader", "--", "sample-view", "--check", "/var/lib/samplers")
    check(checked.returncode == 0, f"{what}: the history after the upgrade: {checked.stdout}{checked.stderr}")
    other = m.run("runuser", "-u", "other", "--", "cat", *[f"/var/lib/samplers/{n}" for n in sorted(new)][:1])
    check(other.returncode != 0, f"{what}: a user outside adm reads the history")


def install_previous(m, enable, turn_off):
    """1.0.0 installed and used as its README had it: the units of ENABLE and the recorder
    enabled by the admin (1.0.0 enabled none), a record recorded, then the units of TURN_OFF
    disabled and stopped; what it recorded."""
    dpkg(m, "-i", f"/root/packages/samplers_{PREVIOUS_VERSION}.deb")
    got = m.run("dpkg-query", "-W", "-f", "${Version}", "samplers").stdout
    check(got == PREVIOUS_VERSION, f"the release before is {got}, not {PREVIOUS_VERSION}")
    m.systemctl("enable", "--now", "sampler-record.service", *enable)
    wait_for("1.0.0's recorder records", lambda: count_records(m, PRIVATE_HISTORY) >= 1, 40)
    if "net-sampler.socket" in enable:
        record = m.run(sys.executable, "-c", READ_RECORD, "7120")
        check(record.stdout.startswith("120 "), f"1.0.0's socket serves a record: {record.stdout[:200]}{record.stderr}")
    for unit in turn_off:
        m.systemctl("disable", "--now", unit)
    old = read_history(m, PRIVATE_HISTORY)
    check(bool(old), f"1.0.0 recorded nothing in {PRIVATE_HISTORY}: {old}")
    return old or {}


def expected_after_previous(enable, turn_off):
    """What the units are after an upgrade from 1.0.0 that was used so: each of them as the admin
    left it, sampler-ship.service (new) as an install leaves it; and the line that names those an
    install would have enabled but the upgrade left off, a line each."""
    units, enabled = package_units()
    chosen = ({"sampler-record.service"} | set(enable)) - set(turn_off)
    states = {}
    for unit in units:
        on = unit in chosen if unit != "sampler-ship.service" else unit in enabled
        running = on and unit != "isdn-sampler.socket"  # no /dev/isdninfo here
        states[unit] = ("enabled" if on else "disabled", "active" if running else "inactive")
    left = [u for u in enabled if u not in chosen]
    lines = [f"samplers: left off as on {PREVIOUS_VERSION}: systemctl enable --now {unit}" for unit in left]
    return states, lines


def purge_between(m):
    """The package purged, so that the next round installs 1.0.0 afresh; nothing of it left."""
    dpkg(m, "-P", "samplers")
    links = m.run("sh", "-c", "ls /etc/systemd/system/*.wants/ | grep sampler").stdout.split()
    check(links == [], f"enable links left after the purge: {links}")
    check(m.run("sh", "-c", f"test -e /var/lib/samplers || test -e {PRIVATE_HISTORY}").returncode != 0,
          "a history is left after the purge")
    m.systemctl("reset-failed")


def step_upgrade_from_previous(m, version, enable, turn_off):
    units, _ = package_units()
    what = f"1.0.0 with {' '.join(enable)} enabled" + (f", {' '.join(turn_off)} turned off" if turn_off else "")
    old = install_previous(m, enable, turn_off)
    done = dpkg(m, "-i", "/root/packages/samplers_1.deb")
    got = m.run("dpkg-query", "-W", "-f", "${Version}", "samplers").stdout
    check(got == version, f"{what}: the version installed is {got}, not {version}")
    states, lines = expected_after_previous(enable, turn_off)
    said = [text for text in done.stdout.splitlines() if text.startswith("samplers:")]
    check(said == lines, f"{what}: the upgrade said {said}, not {lines}")
    check(all(len(text) <= 80 for text in said), f"{what}: a line of the upgrade is wider than 80 columns: {said}")
    got_states = unit_states(m, units)
    check(got_states == states, f"{what}: after the upgrade the units are {got_states}, not {states}")
    check_history_moved(m, old, what)
    if states["sampler-record.service"][1] == "active":
        recorded = count_records(m, "/var/lib/samplers")
        wait_for(f"{what}: the recorder goes on in the moved history",
                 lambda: count_records(m, "/var/lib/samplers") > recorded, 30)
    if states["net-sampler.socket"][1] == "active":
        record = m.run(sys.executable, "-c", READ_RECORD, "7120")
        check(record.stdout.startswith("120 "), f"{what}: 7120 after the upgrade: {record.stdout[:200]}{record.stderr}")
    check(failed_units(m) == "", f"{what}: failed units after the upgrade: {failed_units(m)}")
    # A later upgrade, which finds the choices recorded: the same units, nothing said.
    later = dpkg(m, "-i", "/root/packages/samplers_2.deb")
    said_later = [text for text in later.stdout.splitlines() if text.startswith("samplers:")]
    check(said_later == [], f"{what}: the next upgrade said {said_later}")
    got_later = unit_states(m, units)
    check(got_later == states, f"{what}: after the next upgrade the units are {got_later}, not {states}")
    check(failed_units(m) == "", f"{what}: failed units after the next upgrade: {failed_units(m)}")
    purge_between(m)
    records = sum(data.count(b"\n#\n") for _, _, _, data in old.values())
    print(f"upgrade from {what}: said {said}; units",
          ", ".join(f"{u} {e}/{a}" for u, (e, a) in got_states.items()),
          f"| {records} records of 1.0.0 in {len(old)} files, in /var/lib/samplers for adm;",
          "the next upgrade kept the units and said nothing")


# Stands in for the command of its name: at its COUNT-th call (the file's second line) by the
# package's postinst, it kills that script (and what lies between them) before the command
# runs, as a power cut would; otherwise it runs the command.
CUT = r"""#!/bin/sh
name=${0##*/}
chain=
pid=$PPID
while [ "$pid" -gt 1 ]; do
	chain="$chain $pid"
	if tr '\0' ' ' < /proc/$pid/cmdline | grep -q 'info/samplers\.postinst'; then
		echo x >> /root/cut.calls
		if [ "$(wc -l < /root/cut.calls)" -eq COUNT ]; then
			echo "$name" > /root/cut.fired
			kill -9 $chain
			exit 1
		fi
		break
	fi
	pid=$(sed -n 's/^PPid:\t*//p' /proc/$pid/status)
done
PATH=${PATH#/root/cut:} exec "$name" "$@"
"""

# The postinst's steps of the history's move, by their commands and which call: the recorder
# stopped, the files' owner and modes, the old link removed, the folder renamed, then the
# folder's own mode and the units.
# Once more before the rename, with a file put meanwhile in the new folder: the move refuses to
# mix the two, says so and keeps both, and goes on once the file is gone.
CUT_BEFORE = [("deb-systemd-invoke", 1, False), ("systemd-tmpfiles", 1, False), ("rm", 1, False), ("mv", 1, False),
              ("systemd-tmpfiles", 2, False), ("mv", 1, True)]


def step_cut_upgrade(m, command, count, in_the_way):
    what = (f"the upgrade killed before {command}" + (f" (its call {count})" if count > 1 else "")
            + (", a file put in the new folder meanwhile" if in_the_way else ""))
    old = install_previous(m, ["net-sampler.socket"], [])
    m.run("sh", "-c", f"rm -rf /root/cut /root/cut.fired /root/cut.calls && mkdir /root/cut && "
          f"cat > /root/cut/{command} && chmod 755 /root/cut/{command}", input=CUT.replace("COUNT", str(count)))
    cut = m.run("env", "DEBIAN_FRONTEND=noninteractive", f"PATH=/root/cut:{CLEAN_PATH}", "dpkg", "-i",
                "/root/packages/samplers_1.deb", timeout=240)
    fired = m.run("cat", "/root/cut.fired").stdout.strip()
    check(fired == command and cut.returncode != 0,
          f"{what}: the cut did not happen ({fired!r}, status {cut.returncode}): {cut.stdout[-800:]}{cut.stderr[-800:]}")
    m.run("rm", "-rf", "/root/cut", "/root/cut.fired", "/root/cut.calls")
    # As a reboot would meanwhile: the recorder stopped, the units read again, the package's
    # folders made, the recorder started. While the old folder is there, it does not start, and
    # no folder gets records.
    m.systemctl("stop", "sampler-record.service")
    m.systemctl("daemon-reload")
    m.run("systemd-tmpfiles", "--create", "samplers.conf")
    m.systemctl("start", "sampler-record.service")
    old_left = m.run("test", "-d", PRIVATE_HISTORY).returncode == 0
    recorder = m.systemctl("is-active", "sampler-record.service").stdout.strip()
    if old_left:
        check(recorder != "active", f"{what}: the recorder started while {PRIVATE_HISTORY} is left")
        empty = m.run("sh", "-c", "test -L /var/lib/samplers || ! ls -A /var/lib/samplers 2>/dev/null | grep -q .")
        check(empty.returncode == 0, f"{what}: /var/lib/samplers got files beside the old folder")
    if in_the_way:
        m.run("sh", "-c", "echo notes > /var/lib/samplers/notes")
        refused = m.run("env", "DEBIAN_FRONTEND=noninteractive", "dpkg", "--configure", "-a", timeout=240)
        said = f"samplers: both /var/lib/samplers and {PRIVATE_HISTORY} hold files"
        kept = read_history(m, PRIVATE_HISTORY) or {}
        check(refused.returncode != 0 and said in refused.stderr,
              f"{what}: dpkg --configure -a: status {refused.returncode}: {refused.stdout[-500:]}{refused.stderr[-500:]}")
        check(all(name in kept and kept[name][3].startswith(data) for name, (_, _, _, data) in old.items()),
              f"{what}: the old folder after the refusal: {sorted(kept)}")
        check(m.run("cat", "/var/lib/samplers/notes").stdout == "notes\n", f"{what}: the file in the way is not kept")
        m.run("rm", "/var/lib/samplers/notes")
    done = dpkg(m, "--configure", "-a")
    states, lines = expected_after_previous(["net-sampler.socket"], [])
    said = [text for text in done.stdout.splitlines() if text.startswith("samplers:")]
    check(said == lines, f"{what}: dpkg --configure -a said {said}, not {lines}")
    got = unit_states(m, list(states))
    check(got == states, f"{what}: after dpkg --configure -a the units are {got}, not {states}")
    check_history_moved(m, old, what)
    recorded = count_records(m, "/var/lib/samplers")
    wait_for(f"{what}: the recorder goes on in the moved history",
             lambda: count_records(m, "/var/lib/samplers") > recorded, 30)
    check(failed_units(m) == "", f"{what}: failed units after dpkg --configure -a: {failed_units(m)}")
    purge_between(m)
    refusal = " dpkg --configure -a refused until it was gone, keeping both;" if in_the_way else ""
    print(f"{what}: dpkg -i ended with status {cut.returncode},{refusal}",
          f"the old folder {'left, the recorder not started' if old_left else 'moved, the recorder ' + recorder};",
          "dpkg --configure -a finished the move, the files' owner and modes, the units and the recorder")


# The release before this one: the tree of its commit, built and packaged as it was.
PREVIOUS_COMMIT, PREVIOUS_VERSION = "17164d7", "1.0.0"


def previous_missing():
    """Why the commit of 1.0.0 cannot be had from the source tree's history, or None."""
    have = subprocess.run(["git", "-C", SOURCE, "cat-file", "-e", f"{PREVIOUS_COMMIT}^{{commit}}"],
                          capture_output=True, text=True)
    if have.returncode == 0:
        return None
    return (f"commit {PREVIOUS_COMMIT} ({PREVIOUS_VERSION}, the release before this one) is not in "
            f"the history of {SOURCE} (a shallow clone?): {have.stderr.strip()}")


def previous_release(stash):
    """The package of 1.0.0, built from its commit in the source tree's history, as
    samplers_1.0.0.deb in the stash; skipped (failed where required) without the commit."""
    missing = previous_missing()
    if missing:
        skip(missing)
    tree = os.path.join(stash, "previous")
    os.makedirs(tree)
    archive = subprocess.Popen(["git", "-C", SOURCE, "archive", PREVIOUS_COMMIT], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", tree], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise RuntimeError(f"git archive {PREVIOUS_COMMIT} failed")
    build = os.path.join(tree, "build")
    for command in (["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DSAMPLER_TESTS=OFF", "-DSAMPLER_BENCH=OFF"],
                    ["cmake", "--build", build],
                    ["cpack", "-G", "DEB", "-B", os.path.join(build, "out")]):
        done = subprocess.run(command, cwd=build if command[0] == "cpack" else tree, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(command)}: {done.stdout[-2000:]}{done.stderr[-2000:]}")
    built = glob.glob(os.path.join(build, "out", f"samplers_{PREVIOUS_VERSION}_*.deb"))
    if not built:
        raise RuntimeError(f"the build of {PREVIOUS_COMMIT} made no samplers_{PREVIOUS_VERSION} package")
    shutil.copy(built[0], os.path.join(stash, f"samplers_{PREVIOUS_VERSION}.deb"))
    shutil.rmtree(tree)


class Booted:
    """systemd booted as PID 1 in namespaces of its own (INNER), in a cgroup of the test's own,
    with the stash's packages in /root/packages; ended, with its cgroup, when the block ends."""

    def __init__(self, scratch, stash):
        self.scratch, self.stash = scratch, stash
        self.machine, self.unshare, self.cgroup = None, None, None

    def __enter__(self):
        self.cgroup = make_cgroup()
        inner = os.path.join(self.scratch, "inner.sh")
        with open(inner, "w") as f:
            f.write(INNER)
        os.chmod(inner, 0o755)
        log_path = os.path.join(self.scratch, "boot.log")
        log = open(log_path, "w")
        cgroup = self.cgroup

        # Into the test's own cgroup first, so that the cgroup namespace's root is that one.
        def into_cgroup():
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        self.unshare = subprocess.Popen(["unshare", "--pid", "--fork", "--mount", "--net", "--cgroup", "--uts", "--ipc",
                                         "--kill-child", "bash", inner, self.stash, os.path.realpath(SOURCE)],
                                        stdout=log, stderr=log, preexec_fn=into_cgroup)
        unshare = self.unshare

        # systemd is the child of unshare, PID 1 inside.
        def booted():
            children = glob.glob(f"/proc/{unshare.pid}/task/*/children")
            pids = " ".join(open(c).read() for c in children).split()
            return pids[0] if pids and "systemd" in open(f"/proc/{pids[0]}/cmdline").read() else None
        pid = None
        deadline = time.time() + 30
        while time.time() < deadline and pid is None and unshare.poll() is None:
            pid = booted()
            time.sleep(0.2)
        log.close()
        if pid is None:
            text = open(log_path).read()
            self.__exit__(None, None, None)
            if "Operation not permitted" in text or "unshare failed" in text:
                skip(f"namespaces are not allowed here: {text.strip()[-300:]}")
            raise RuntimeError(f"systemd did not start: {text[-2000:]}")
        self.machine = Machine(pid)
        m = self.machine
        wait_for("systemd to finish booting", lambda: m.systemctl("is-system-running").stdout.strip()
                 in ("running", "degraded"), 60)
        print("booted:", m.systemctl("is-system-running").stdout.strip(), "| failed units:", failed_units(m) or "none")
        # The users of the history's tests: one in adm, one not.
        m.run("useradd", "-m", "-G", "adm", "reader")
        m.run("useradd", "-m", "other")
        return m

    def __exit__(self, *exc):
        if self.machine is not None:
            subprocess.run(["kill", "-9", str(self.machine.pid)])
        if self.unshare is not None:
            try:
                self.unshare.wait(20)
            except subprocess.TimeoutExpired:
                self.unshare.kill()
        time.sleep(0.5)
        if self.cgroup is not None:
            remove_cgroup(self.cgroup)
        subprocess.run(["umount", "-R", "-l", os.path.join(self.stash, "root")], capture_output=True)
        return False


def package_units():
    """The units of packaging/units, and those that installing enables."""
    with open(os.path.join(SOURCE, "packaging", "units")) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    return [fields[0] for fields in lines], [fields[0] for fields in lines if "enable" in fields[1:]]


def part_life_cycle(scratch, stash):
    """Install, use, upgrade, remove, purge and install again."""
    version = packages(stash)
    units, enabled = package_units()
    with Booted(scratch, stash) as machine:
        readers = Readers(machine)
        try:
            before = snapshot(machine)
            step_install(machine, units, enabled)
            step_use(machine)
            step_upgrade(machine, readers, version)
            step_remove(machine, readers, units)
            step_purge(machine, before)
            step_reinstall(machine, units, enabled)
        finally:
            readers.close()


def part_documents(scratch, stash):
    """The README's and the manual pages' examples, with the package installed."""
    packages(stash)
    units, enabled = package_units()
    with Booted(scratch, stash) as machine:
        step_install(machine, units, enabled)
        step_documents(machine)


def part_chroot(scratch, stash):
    """The maintainer scripts where systemd does not run, also over 1.0.0 where its commit is
    at hand."""
    missing = previous_missing()
    if missing is None:
        previous_release(stash)
    elif lib.REQUIRED:
        check(False, missing)
    else:
        print(f"SKIP: the upgrade from {PREVIOUS_VERSION}: {missing}")
    step_chroot(stash, packages(stash), missing is None)


def part_upgrade_from_previous(scratch, stash):
    """1.0.0 installed and used, then this release over it: once with the recorder running,
    once with it turned off after it recorded."""
    previous_release(stash)
    version = packages(stash)
    with Booted(scratch, stash) as machine:
        step_upgrade_from_previous(machine, version, ["net-sampler.socket", "sampler-record.service"], [])
        step_upgrade_from_previous(machine, version, ["isdn-sampler.socket", "sampler-prometheus.service"],
                                   ["sampler-record.service"])


def part_interrupted_upgrade(scratch, stash):
    """The upgrade from 1.0.0 killed before each step of the history's move, then finished by
    dpkg --configure -a."""
    previous_release(stash)
    packages(stash)
    with Booted(scratch, stash) as machine:
        for command, count, in_the_way in CUT_BEFORE:
            step_cut_upgrade(machine, command, count, in_the_way)


PARTS = {
    "life-cycle": part_life_cycle,
    "documents": part_documents,
    "chroot": part_chroot,
    "upgrade-from-previous": part_upgrade_from_previous,
    "interrupted-upgrade": part_interrupted_upgrade,
}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in PARTS:
        sys.exit(f"usage: boot_test.py build-dir source-dir {'|'.join(PARTS)}")
    if os.geteuid() != 0:
        skip("booting systemd in namespaces needs root")
    for tool in ("unshare", "nsenter", "setpriv", "ip", "/lib/systemd/systemd", "systemctl", "cpack", "dpkg-deb"):
        if shutil.which(tool) is None and not os.path.exists(tool):
            skip(f"{tool} is not installed")
    if "overlay" not in open("/proc/filesystems").read():
        subprocess.run(["modprobe", "overlay"], capture_output=True)
    scratch = tempfile.mkdtemp(prefix=f"sampler-boot-{sys.argv[3]}-", dir="/var/tmp")
    try:
        stash = os.path.join(scratch, "stash")
        os.makedirs(os.path.join(stash, "layer"))
        PARTS[sys.argv[3]](scratch, stash)
    finally:
        subprocess.run(["umount", "-R", "-l", os.path.join(scratch, "stash", "root")], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
