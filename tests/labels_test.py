#!/usr/bin/env python3
"""Every test of the build has a label of the known ones and a timeout: a test without them is run
by no `ctest -L` and may hang CI for its whole budget.

Usage: tests/labels_test.py path/to/ctest build-dir"""
import json
import subprocess
import sys

KNOWN = {"unit", "e2e", "slow", "server", "browser", "package"}

ctest, build = sys.argv[1], sys.argv[2]
listed = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True, check=True)
faults = []
for test in json.loads(listed.stdout)["tests"]:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = properties.get("LABELS", [])
    if not labels or not set(labels) <= KNOWN:
        faults.append(f"{test['name']}: labels {labels}")
    if not properties.get("TIMEOUT"):
        faults.append(f"{test['name']}: no timeout")
for fault in faults:
    print("FAIL:", fault)
print(f"labels: {len(faults)} tests without a known label or a timeout")
sys.exit(1 if faults else 0)
