#!/usr/bin/env python3
"""The package's units under a real systemd: PID 1 of new PID, mount, network, cgroup, UTS and IPC
namespaces, in a cgroup of the test's own (removed afterwards), with tmpfs for /run, /tmp, /var,
/etc/systemd/system, its own /dev, a read-only root, /proc/sys and /sys, and ten interfaces
(ifb) in its network. The test talks to it with systemctl and sockets through nsenter; the namespaces
end with the test.

Usage: tests/boot_test.py build-dir source-dir"""
import glob
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

BUILD, SOURCE = sys.argv[1], sys.argv[2]
REQUIRED = bool(os.environ.get("SAMPLER_E2E_REQUIRED"))
FAILURES = []
INTERFACES = [f"ifb{i}" for i in range(10)]


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def skip(why):
    if REQUIRED:
        print(f"FAIL: the booted test is required here: {why}")
        sys.exit(1)
    print(f"SKIP: {why}")
    sys.exit(0)


# Inside the namespaces, before systemd starts: a root of its own made of the machine's files
# read-only and tmpfs where systemd and the units write.
INNER = r"""#!/bin/bash
set -e
stash="$1"
mount --make-rprivate /
mount -t proc proc /proc
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/host-dev /run/stash /run/sampler-bin
mount --bind /dev /run/host-dev
cp -a "$stash"/. /run/stash/
cp /run/stash/bin/* /run/sampler-bin/
# /etc as a copy, so that what systemd writes there (users, machine id) stays here.
cp -a /etc /run/etc-copy
mount -t tmpfs -o mode=755 tmpfs /etc
cp -a /run/etc-copy/. /etc/ && rm -rf /run/etc-copy
rm -rf /etc/systemd/system && mkdir -p /etc/systemd/system
cp /run/stash/units/* /etc/systemd/system/
: > /etc/machine-id
for folder in /tmp /var; do mount -t tmpfs -o mode=755 tmpfs "$folder"; done
mkdir -p /var/lib/prometheus/node-exporter /var/tmp /var/log
mount -t tmpfs -o mode=755 tmpfs /dev
for d in null zero full random urandom tty; do touch /dev/$d; mount --bind /run/host-dev/$d /dev/$d; done
umount /run/host-dev && rmdir /run/host-dev
mkdir /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs tmpfs /dev/shm
# Nothing systemd does reaches the machine: a read-only root, /proc/sys and /sys.
mount -o remount,bind,ro /
for m in $(awk '$2 ~ "^/(work|mnt|opt|srv|boot|usr)" {print $2}' /proc/self/mounts | sort -r); do
  mount -o remount,bind,ro "$m" 2>/dev/null || true
done
mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys
mount --bind /sys /sys && mount -o remount,bind,ro /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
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


def units(stash):
    """The package's units, naming the programs where the container has them."""
    os.makedirs(os.path.join(stash, "units"))
    os.makedirs(os.path.join(stash, "bin"))
    for program in ("net-sampler", "isdn-sampler", "sample-view"):
        shutil.copy(os.path.join(BUILD, program), os.path.join(stash, "bin"))
    for name in os.listdir(os.path.join(SOURCE, "systemd")):
        source = os.path.join(SOURCE, "systemd", name)
        if name.endswith(".socket"):
            shutil.copy(source, os.path.join(stash, "units"))
        elif name.endswith(".service.in"):
            with open(source) as f:
                text = f.read().replace("@BINDIR@", "/run/sampler-bin")
            with open(os.path.join(stash, "units", name[:-3]), "w") as f:
                f.write(text)


class Machine:
    def __init__(self, pid):
        self.pid = pid

    def run(self, *command, check_status=False, **kwargs):
        done = subprocess.run(["nsenter", "-t", str(self.pid), "-m", "-p", "-n", "-u", "-i", *command],
                              capture_output=True, text=True, timeout=60, **kwargs)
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


def test_units(m):
    status = m.systemctl("is-system-running").stdout.strip()
    check(status in ("running", "degraded"), f"the booted system is {status}")
    print("booted:", status, "| failed units:", m.systemctl("--failed", "--plain", "--no-legend").stdout.strip() or "none")

    # net-sampler.socket serves a reader, as an unprivileged local user would be served.
    check(m.systemctl("enable", "--now", "net-sampler.socket").returncode == 0, "systemctl enable --now net-sampler.socket")
    check(m.systemctl("start", "isdn-sampler.socket").returncode == 0, "start isdn-sampler.socket")
    record = m.run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c", READ_RECORD, "7120")
    check(record.stdout.startswith("120 ") and "ifb9:" in record.stdout, f"a reader of 7120 gets a record: {record.stdout[:200]} {record.stderr}")

    # A flood from an unprivileged user: refused or slowed, never the socket switched off.
    flood = m.run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c", FLOOD)
    time.sleep(1)
    state = m.systemctl("show", "-p", "ActiveState", "-p", "Result", "net-sampler.socket").stdout.split()
    check("ActiveState=active" in state and "Result=success" in state, f"after 300 connections in {flood.stdout.strip()} s: {state}")
    # The flood's instances end as their readers are gone; then the slots are free again.
    served = lambda: m.run(sys.executable, "-c", READ_RECORD, "7120").stdout.startswith("120 ")
    wait_for("a reader served after the flood", served, 20)

    # A reader that leaves with unread data: no failed instance.
    m.run(sys.executable, "-c", RESET)
    time.sleep(2)
    failed = m.systemctl("list-units", "--failed", "--plain", "--no-legend", "net-sampler@*").stdout.strip()
    check(failed == "", f"a reset reader leaves failed instances: {failed}")
    result = m.run("journalctl", "--no-pager", "-q", "-u", "net-sampler@*", "-g", "Unable to write").stdout.strip()
    check(result == "", f"a reset reader is warned about: {result}")

    # The Prometheus unit: the host's interfaces, as an unprivileged user, through the link.
    # The README's recipe, as written.
    check(m.systemctl("enable", "--now", "sampler-prometheus.service").returncode == 0,
          "systemctl enable --now sampler-prometheus.service")
    prom = "/var/lib/prometheus/node-exporter/sampler.prom"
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

    # The recorder: a day file that passes --check.
    check(m.systemctl("enable", "--now", "sampler-record.service").returncode == 0,
          "systemctl enable --now sampler-record.service")
    wait_for("the recorder's day file", lambda: bool(m.run("sh", "-c", "cat /var/lib/samplers/*.stream").stdout.count("\n#\n") >= 1), 40)
    checked = m.run("sh", "-c", "/run/sampler-bin/sample-view --check /var/lib/samplers")
    check(checked.returncode == 0 and "record" in checked.stdout, f"the recorder's files pass --check: {checked.stdout}{checked.stderr}")

    # Stopping ends them cleanly.
    m.systemctl("stop", "sampler-prometheus.service", "sampler-record.service")
    time.sleep(1)
    failed = m.systemctl("--failed", "--plain", "--no-legend").stdout.strip()
    check("sampler" not in failed, f"units failed: {failed}")
    gone = m.run("sh", "-c", f"test -e {prom} && echo there || echo gone").stdout.strip()
    check(gone == "gone", "the collector's link goes with the service")
    print("units: sockets served and kept through a flood, no failed instance after a reset, "
          "the host's interfaces exported by an unprivileged user, the recorder's files whole")


def main():
    if os.geteuid() != 0:
        skip("booting systemd in namespaces needs root")
    for tool in ("unshare", "nsenter", "setpriv", "ip", "/lib/systemd/systemd", "systemctl"):
        if shutil.which(tool) is None and not os.path.exists(tool):
            skip(f"{tool} is not installed")
    scratch = tempfile.mkdtemp(prefix="sampler-boot-", dir="/var/tmp")
    cgroup = make_cgroup()
    machine = None
    try:
        units(os.path.join(scratch, "stash"))
        inner = os.path.join(scratch, "stash", "inner.sh")
        with open(inner, "w") as f:
            f.write(INNER)
        os.chmod(inner, 0o755)
        log = open(os.path.join(scratch, "boot.log"), "w")
        # Into the test's own cgroup first, so that the cgroup namespace's root is that one.
        def into_cgroup():
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        unshare = subprocess.Popen(["unshare", "--pid", "--fork", "--mount", "--net", "--cgroup", "--uts", "--ipc",
                                    "--kill-child", "bash", inner, os.path.join(scratch, "stash")],
                                   stdout=log, stderr=log, preexec_fn=into_cgroup)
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
        if pid is None:
            log.close()
            text = open(os.path.join(scratch, "boot.log")).read()
            if "Operation not permitted" in text or "unshare failed" in text:
                skip(f"namespaces are not allowed here: {text.strip()[-300:]}")
            check(False, f"systemd did not start: {text[-2000:]}")
            return
        machine = Machine(pid)
        wait_for("systemd to finish booting", lambda: machine.systemctl("is-system-running").stdout.strip()
                 in ("running", "degraded"), 60)
        test_units(machine)
    finally:
        if machine is not None:
            subprocess.run(["kill", "-9", str(machine.pid)])
        if 'unshare' in locals():
            try:
                unshare.wait(20)
            except subprocess.TimeoutExpired:
                unshare.kill()
        time.sleep(0.5)
        remove_cgroup(cgroup)
        shutil.rmtree(scratch, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        sys.exit(1)


main()
