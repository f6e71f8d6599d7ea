"""The examples of the README and of the manual pages' EXAMPLES, block by block, and how the tests
run each one. A block is a run of code lines between blank lines (in the README, lines indented
as code; in a manual page, each .Dl line and each paragraph of a .Bd -literal display). Every
block has its row in HOW, found by its file and the beginning of its first line; a block without
a row, or a row without a block, fails tests/docs_test.py, so that a new example is either run
or said why not."""
import os
import re

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PAGES = ["man/net-sampler.1", "man/isdn-sampler.1", "man/sample-view.1", "man/sample-ship.1"]

# How each block is run: in the booted system with the package installed (tests/boot_test.py),
# as root ("root") or as a member of adm ("adm"), each command with a deadline for those that
# run without end; "transcript", run here and its output compared; "output", text a command
# writes; "programs", the programs it names exist and are executable, and it is not run;
# "elsewhere", run by another test; "not here", with the reason. The setup, where given, runs
# first as root in the booted system: "source", run in the source tree; "undo", each command
# run again with "enable" for "disable" afterwards; "isdninfo", a status device stand-in in
# place; "no-prometheus-unit", sampler-prometheus.service stopped, since the command writes its
# file; "csv", day.csv made from saved.stream; "servers", VictoriaMetrics, influxd and
# Prometheus (with its remote write receiver) started on their default ports, from Debian's
# packages; "ship-url", a URL set in /etc/default/sampler-ship. A command "apt-get install" is not run: the test
# checks that what it names is installed.
HOW = [
    # file, first line begins with, how, note or setup
    ("README.md", "cmake -S . -B build -G Ninja && cmake --build build && ./build/net-sampler 1", "root", "source"),
    ("README.md", "sample-view                                     #", "elsewhere",
     "tests/first_use_test.py, in a network namespace with a stand-in on 127.0.0.1:7120 and with none"),
    ("README.md", "bash tests/install-dependencies.sh && cmake", "not here",
     "the whole test suite, this test included: .ci/run runs it as written"),
    ("README.md", "apt-get install -y cmake ninja-build g++", "root", "source"),
    ("README.md", 'export PATH="$PWD/build:$PATH"', "root", "source"),
    ("README.md", "cmake -S . -B build -G Ninja -DCMAKE_INSTALL_PREFIX=/usr", "root", "source"),
    ("README.md", "cd build && cpack -G DEB && dpkg -i samplers_", "root", "source"),
    ("README.md", "systemctl disable --now sampler-record.service", "root", "undo"),
    ("README.md", "apt-get install -y netcat-openbsd", "root", ""),
    ("README.md", "systemctl restart isdn-sampler.socket", "root", "isdninfo"),
    ("README.md", "net-sampler [interval]", "output", "the usage"),
    ("README.md", "$ net-sampler --help", "transcript", ""),
    ("README.md", "120 1766050470123", "output", "a record"),
    ("README.md", "lo: 3319 30", "output", "a record, after its empty channel state line"),
    ("README.md", "120 946684800007", "output", "a record"),
    ("README.md", "net-sampler 1 | sample-view                     #", "root", "no-prometheus-unit"),
    ("README.md", "sample-view --summary=day --exclude", "root", "no-prometheus-unit"),
    ("README.md", "sample-view --summary=hour /var/lib/samplers/$(date +%F).stream", "adm", ""),
    ("README.md", "hour from ", "output", "a summary"),
    ("README.md", "time,timestamp_ms,interface", "output", "CSV"),
    ("README.md", "period,", "output", "CSV"),
    ("README.md", "2026-11-20T00:00:00+01:00,", "output", "CSV"),
    ("README.md", "gzip -kf saved.stream", "root", ""),
    ("README.md", "sample-view --summary=month --cycle-start 20", "adm", ""),
    ("README.md", "python3 -c 'import pandas", "root", "csv"),
    ("README.md", "2026-12-18 11:09:", "output", "the live view"),
    ("README.md", "systemctl enable --now sampler-prometheus.service", "root", ""),
    ("README.md", "sampler_cpu_seconds_total", "output", "a scrape"),
    ("README.md", "curl -fsS -XPOST 'http://127.0.0.1:8086/query'", "elsewhere",
     "tests/exports_test.py, against a real influxd"),
    ("README.md", "# /etc/default/victoria-metrics", "elsewhere", "tests/ship_test.py, against a real victoria-metrics"),
    ("README.md", "curl -fsS -XPOST 'http://metrics.example:8086/query'", "elsewhere", "tests/ship_test.py, against a real influxd"),
    ("README.md", "# /etc/default/prometheus", "elsewhere", "tests/ship_test.py, against a real prometheus"),
    ("README.md", "# VictoriaMetrics, in one terminal", "elsewhere",
     "tests/by_hand_test.py, in a network namespace of its own"),
    ("README.md", "[[inputs.execd]]", "not here", "Telegraf is not in Debian 12"),
    ("README.md", "[sources.sampler]", "not here", "Vector is not in Debian 12"),
    ("README.md", "./build/bench-sampler --benchmark_repetitions=10", "programs",
     "benchmarks take minutes on a quiet machine and are never run by the tests"),
    ("README.md", "./build/bench-stream", "programs", "a benchmark"),
    ("README.md", "bench/view-memory.py build", "programs", "a benchmark"),
    ("README.md", "bench/storage-cost.py build", "programs", "a benchmark"),
    ("README.md", "bench/ship-cost.py cost build", "programs", "a benchmark"),
    ("man/net-sampler.1", "net-sampler", "root", ""),
    ("man/net-sampler.1", "net-sampler 5 | sample-view", "root", ""),
    ("man/net-sampler.1", "net-sampler 1 > saved.stream", "root", ""),
    ("man/net-sampler.1", "sample-view --check < saved.stream", "root", ""),
    ("man/net-sampler.1", "systemctl enable --now net-sampler.socket", "root", ""),
    ("man/net-sampler.1", "nc 127.0.0.1 7120 | sample-view", "root", ""),
    ("man/net-sampler.1", "net-sampler 15 | sample-view --prometheus", "root", "no-prometheus-unit"),
    ("man/isdn-sampler.1", "isdn-sampler 5 | sample-view", "root", "isdninfo"),
    ("man/isdn-sampler.1", "systemctl enable --now isdn-sampler.socket", "root", "isdninfo"),
    ("man/isdn-sampler.1", "nc 127.0.0.1 7121 | sample-view", "root", "isdninfo"),
    ("man/isdn-sampler.1", "isdn-sampler 15 | sample-view --prometheus", "root", "isdninfo no-prometheus-unit"),
    ("man/sample-view.1", "net-sampler 5 | sample-view --interface", "root", ""),
    ("man/sample-view.1", "net-sampler 1 | sample-view --sort rate", "root", ""),
    ("man/sample-view.1", "sample-view --check saved.stream", "root", ""),
    ("man/sample-view.1", "net-sampler 10 | sample-view --save ~/history", "root", ""),
    ("man/sample-view.1", "sample-view --summary=month --cycle-start 20", "adm", ""),
    ("man/sample-view.1", "#!/bin/sh", "adm", ""),
    ("man/sample-view.1", "gzip -kf saved.stream", "root", ""),
    ("man/sample-view.1", "net-sampler 15 | sample-view --prometheus", "root", "no-prometheus-unit"),
    ("man/sample-view.1", "curl -fsS -XPOST", "elsewhere", "tests/exports_test.py runs the README's same recipe"),
    ("man/sample-view.1", "[[inputs.execd]]", "not here", "Telegraf is not in Debian 12"),
    ("man/sample-view.1", "[sources.sampler]", "not here", "Vector is not in Debian 12"),
    ("man/sample-ship.1", "sample-ship", "root", "servers"),
    ("man/sample-ship.1", "curl -fsS -XPOST", "root", "servers"),
    ("man/sample-ship.1", "systemctl enable --now sampler-ship.service", "root", "servers ship-url"),
]


def readme_blocks(path):
    """The README's code blocks: lines indented four or more after a blank line or a comment,
    up to the next blank line or a line indented less."""
    lines = open(path).read().split("\n")
    blocks, block, indent = [], None, 0
    for number, line in enumerate(lines, 1):
        depth = len(line) - len(line.lstrip())
        if block is not None:
            if line.strip() and depth >= indent and not line.lstrip().startswith("<!--"):
                block[1].append(line[indent:])
                continue
            blocks.append(block)
            block = None
        previous = lines[number - 2] if number >= 2 else ""
        if line.strip() and depth >= 4 and (previous.strip() == "" or previous.lstrip().startswith("<!--")):
            block, indent = [number, [line[depth:]]], depth
    if block is not None:
        blocks.append(block)
    return [("README.md", n, b) for n, b in blocks]


def unroff(text):
    return (text.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'").replace("\\&", "")
            .replace("\\(dq", '"'))


def page_blocks(path, name):
    """The EXAMPLES of a manual page: each .Dl line, and each paragraph of a literal display."""
    blocks, inside, display, current = [], False, False, None
    for number, line in enumerate(open(path).read().split("\n"), 1):
        if line.startswith(".Sh "):
            inside = line.strip() == ".Sh EXAMPLES"
        elif not inside:
            continue
        elif display:
            if line.startswith(".Ed"):
                display, current = False, None
            elif not line.strip():
                current = None
            else:
                if current is None:
                    current = (name, number, [])
                    blocks.append(current)
                current[2].append(unroff(line))
        elif line.startswith(".Dl "):
            blocks.append((name, number, [unroff(line[4:])]))
        elif line.startswith(".Bd -literal"):
            display, current = True, None
    return blocks


def all_blocks():
    found = readme_blocks(os.path.join(SOURCE, "README.md"))
    for page in PAGES:
        path = os.path.join(SOURCE, page)
        if os.path.exists(path):
            found += page_blocks(path, page)
    return found


def how_of(where, lines):
    """The row of a block: the longest beginning of its first line that a row of its file names."""
    rows = [row for row in HOW if row[0] == where and lines[0].startswith(row[1])]
    return max(rows, key=lambda row: len(row[1])) if rows else None


def commands(lines):
    """A block's commands: a line and those that continue it (after a trailing backslash or pipe,
    or indented deeper); comment lines and blank lines left out."""
    found = []
    for line in lines:
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if found and (found[-1].rstrip().endswith(("\\", "|")) or line.startswith((" ", "\t"))):
            found[-1] += "\n" + line
        else:
            found.append(line)
    return found
