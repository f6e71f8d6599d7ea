#!/usr/bin/env python3
"""--exclude in every output that sample-view --help lists: the interfaces it names are left out of
each, after --interface chose, and the saved history still keeps every record whole; an
--interface pattern that matches nothing is said once in each. An output
that --help lists and this test has no case for fails it.

Usage: tests/exclude_test.py path/to/sample-view"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

VIEW = sys.argv[1]
UTC = {**os.environ, "TZ": "UTC"}
T0 = 1797588000000  # 2026-12-18 10:00:00 UTC
NAMES = ["lo", "eth0", "veth1a2b", "veth9", "br-0f3c", "wlan0"]


def stream():
    text = ""
    for r in range(4):
        interfaces = {name: (1000 * (k + 1) * r, r, 100 * (k + 1) * r, r) for k, name in enumerate(NAMES)}
        text += lib.record(T0 + 1000 * r, (10 * r, 20 * r, 0, 70 * r), interfaces)
    return text.encode()


def outputs_listed():
    """The outputs of --help: the first word of each line of its "outputs:" part."""
    help_text = subprocess.run([VIEW, "--help"], capture_output=True, text=True).stdout
    part = help_text.split("outputs:\n")[1].split("options:\n")[0]
    return [re.split(r"[\s\[=]", line.strip())[0] for line in part.split("\n") if re.match(r"  \S", line)]


def run(args, data):
    done = subprocess.run([VIEW, *args], input=data, capture_output=True, env=UTC)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode()


def names_in(text):
    """The interfaces of NAMES that a text mentions, as whole words."""
    return {name for name in NAMES if re.search(r'(?<![\w-])' + re.escape(name) + r'(?![\w-])', text)}


def main():
    data = stream()
    scratch = tempfile.mkdtemp(prefix="sample-view-exclude-")
    prom = os.path.join(scratch, "sampler.prom")

    def prometheus(args):
        status, out, err = run(["--prometheus", prom, *args], data)
        return status, open(prom).read() if status == 0 else "", err

    def svg(args):
        status, out, err = run(["--svg", *args], data)
        # The picture names its interfaces in its legend and its titles.
        return status, out, err

    def check_output(args):
        status, out, err = run(["--check", *args], data)
        return status, out, err

    # How each output is run; what it shows is then searched for the names.
    cases = {
        "(none)": lambda args: run(args, data),
        "--json": lambda args: run(["--json", *args], data),
        "--csv": lambda args: run(["--csv", *args], data),
        "--summary": lambda args: [run(["--summary", *args], data), run(["--summary=hour", "--csv", *args], data),
                                   run(["--summary=day", "--json", *args], data)],
        "--influx": lambda args: run(["--influx", *args], data),
        "--prometheus": prometheus,
        "--svg": svg,
    }
    selections = [
        (["--exclude", "veth*", "--exclude", "br-*"], {"lo", "eth0", "wlan0"}),
        (["--interface", "veth*", "--interface", "eth0", "--exclude", "veth9"], {"eth0", "veth1a2b"}),
        (["--exclude", "*"], set()),
        (["--exclude", "nothing*"], set(NAMES)),
        # A pattern that matches no interface is said once: by the screen on its screen, by the others on stderr;
        # one of --exclude on stderr by all.
        (["--interface", "nothing*", "--interface", "eth0"], {"eth0"}),
    ]
    listed = outputs_listed()
    for output in listed:
        if output in ("--save", "--keep", "--keep-summaries", "--check"):
            continue
        if output not in cases:
            check(False, f"{output}: an output without a case for --exclude")
            continue
        for args, expected in selections:
            results = cases[output](args)
            for status, out, err in results if isinstance(results, list) else [results]:
                check(status == 0, f"{output} {args}: status {status}: {err}")
                found = names_in(out)
                check(found == expected, f"{output} {args}: shows {sorted(found)}, not {sorted(expected)}")
                if args[:2] == ["--interface", "nothing*"]:
                    said = (out if output == "(none)" else err).count("--interface nothing*: no interface")
                    check(said == 1, f"{output} {args}: the pattern that matches nothing said {said} times: {err}")
                elif args == ["--exclude", "nothing*"]:
                    said = err.count("--exclude nothing*: no interface of the stream matches")
                    check(said == 1, f"{output} {args}: the pattern that leaves nothing out said {said} times: {err}")
                else:
                    check("no interface" not in err, f"{output} {args}: {err}")
    # --check counts the records that keep an interface.
    check(run(["--check", "--exclude", "veth*"], data)[1] == "4 records, 4 with an interface that --exclude leaves in\n",
          "--check --exclude")
    check(run(["--check", "--exclude", "*"], data)[1] == "4 records, 0 with an interface that --exclude leaves in\n",
          "--check --exclude '*'")
    check(run(["--check", "--interface", "veth*", "--exclude", "veth?"], data)[1] ==
          "4 records, 4 with an interface that --interface names and --exclude leaves in\n", "--check with both")
    # The saved history is the host's: beside an output it keeps every interface, and --save alone
    # refuses --exclude.
    saved = os.path.join(scratch, "saved")
    status, out, err = run(["--json", "--exclude", "veth*", "--save", saved], data)
    day = open(os.path.join(saved, "2026-12-18.stream"), "rb").read()
    check(status == 0 and day == data and "veth9" not in out, f"--save beside --exclude keeps the records whole: {err}")
    status, out, err = run(["--exclude", "veth*", "--save", saved], data)
    check(status == 2 and "--exclude has no meaning for --save alone" in err, f"--save alone: {status} {err}")
    check(len(listed) >= 9, f"the outputs of --help: {listed}")
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"--exclude: {len(listed)} outputs of --help")
    lib.finish()


main()
