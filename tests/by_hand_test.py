#!/usr/bin/env python3
"""The README's recipe of the servers by hand, as written: victoria-metrics and influxd started
with their data in a home folder of the test's own, then the history that sample-view --save
keeps shipped to each with sample-ship, and every point found there. It runs in a network
namespace of its own, so that the recipe's fixed ports (8428, 8086, 8088) are its alone.

Usage: tests/by_hand_test.py path/to/build-dir path/to/source-dir"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import docs  # noqa: E402
import lib  # noqa: E402
from lib import check  # noqa: E402

BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
RECORDS, INTERFACES = 120, 2


def recipe():
    """The commands of the README's block between its markers, each with its continuation lines."""
    text = open(os.path.join(SOURCE, "README.md")).read()
    block = text.split("<!-- by-hand recipe -->\n", 1)[1].split("<!-- end -->", 1)[0]
    lines = [line[4:] for line in block.split("\n")]
    return docs.commands(lines)


def fetch(namespace, url, data=None):
    """A URL asked from inside the namespace, with curl: its body."""
    command = ["ip", "netns", "exec", namespace, "curl", "-fsS", url]
    if data is not None:
        command += ["--data-urlencode", data]
    return subprocess.run(command, capture_output=True, text=True, timeout=60).stdout


def wait_for(namespace, url, server):
    for _ in range(600):
        if server.poll() is not None:
            return False
        if subprocess.run(["ip", "netns", "exec", namespace, "curl", "-fs", "-o", "/dev/null", url]).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def main():
    for tool in ("victoria-metrics", "influxd", "curl", "ip"):
        if shutil.which(tool) is None:
            lib.missing(tool)
            return
    if os.geteuid() != 0:
        lib.missing("root, for a network namespace")
        return
    commands = recipe()
    check(len(commands) == 5 and commands[0].startswith("victoria-metrics") and "influxd run" in commands[1],
          f"the recipe: {commands}")
    home = lib.scratch("by-hand-")
    namespace = f"by-hand-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    env = {**os.environ, "HOME": home, "PATH": BUILD + os.pathsep + os.environ["PATH"]}
    # The history, as sample-view --save keeps it: a stream of two interfaces, a record a second.
    stream = "".join(lib.record(1797588000000 + 1000 * k, (k, 2 * k, 0, 7 * k),
                                {"eth0": (1000 * k, 100 * k), "lo": (10 * k, 10 * k)}) for k in range(RECORDS))
    saved = subprocess.run([os.path.join(BUILD, "sample-view"), "--save", os.path.join(home, "history")],
                           input=stream.encode(), capture_output=True)
    check(saved.returncode == 0, f"the history saved: {saved.stderr}")
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    servers = []
    try:
        subprocess.run(["ip", "netns", "exec", namespace, "ip", "link", "set", "lo", "up"], check=True)
        inside = ["ip", "netns", "exec", namespace, "bash", "-c"]
        log = open(os.path.join(home, "servers.log"), "wb")
        for command in commands[:2]:
            servers.append(subprocess.Popen(inside + [command.replace("\\\n", " ")], cwd=home, env=env,
                                            stdout=log, stderr=log, start_new_session=True))
        check(wait_for(namespace, "http://127.0.0.1:8428/health", servers[0]), "victoria-metrics answers")
        check(wait_for(namespace, "http://127.0.0.1:8086/ping", servers[1]), "influxd answers")
        for command in commands[2:]:
            done = subprocess.run(inside + [command], cwd=home, env=env, capture_output=True, text=True, timeout=120)
            check(done.returncode == 0, f"{command}: status {done.returncode}: {done.stderr[-500:]}")
        # Every record's receive counter of eth0 in each server.
        fetch(namespace, "http://127.0.0.1:8428/internal/force_flush")
        selector = 'sampler_network_receive_bytes_total{device="eth0"}'
        exported = fetch(namespace, "http://127.0.0.1:8428/api/v1/export?match[]=" + urllib.parse.quote(selector))
        values = [v for line in exported.splitlines() for v in json.loads(line)["values"]]
        check(len(values) == RECORDS, f"victoria-metrics holds {len(values)} of eth0's {RECORDS} records")
        answer = fetch(namespace, "http://127.0.0.1:8086/query?db=sampler",
                       "q=SELECT count(rx_bytes) FROM sampler_net WHERE interface = 'eth0'")
        series = json.loads(answer or "{}").get("results", [{}])[0].get("series", [{}])
        count = series[0]["values"][0][1] if series and "values" in series[0] else None
        check(count == RECORDS, f"influxd holds {count} of eth0's {RECORDS} records: {answer}")
    finally:
        for server in servers:
            try:
                os.killpg(server.pid, signal.SIGTERM)
                server.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(server.pid, signal.SIGKILL)
                server.wait()
        subprocess.run(["ip", "netns", "delete", namespace])
        shutil.rmtree(home, ignore_errors=True)
    if not lib.FAILURES:
        print(f"the servers by hand: {RECORDS} records of eth0 shipped to victoria-metrics and influxd as written")
    lib.finish()


main()
