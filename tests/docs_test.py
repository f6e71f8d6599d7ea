#!/usr/bin/env python3
"""The documents as tests, where no root is needed: every example of the README and of the
manual pages' EXAMPLES has its row in tests/docs.py (and every row its example); the transcripts
give the output they show; the programs the benchmark recipes run are there and executable;
the packages the README installs are installed; the manual pages render at 80 columns with no
example line wrapped, no line past the margin, no stray quote, and no warning from mandoc,
groff or man, and every --help within 80 columns; the README's contents list its sections. The examples that run are run as written in the booted system with the package
installed, by tests/boot_test.py.

Usage: tests/docs_test.py build-dir source-dir [built|not-built]   (the benchmarks' programs)"""
import os
import re
import shlex
import shutil
import subprocess
import sys

import docs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

BUILD, SOURCE = sys.argv[1], sys.argv[2]
BENCHMARKS_BUILT = (sys.argv[3] if len(sys.argv) > 3 else "built") == "built"


def test_rows():
    """Every example has its row, every row an example."""
    blocks = docs.all_blocks()
    used = set()
    for where, line, lines in blocks:
        row = docs.how_of(where, lines)
        check(row is not None, f"{where}:{line}: an example without its row in tests/docs.py: {lines[0]!r}")
        if row:
            used.add(row)
    for row in docs.HOW:
        check(row in used, f"a row of tests/docs.py without its example: {row[:2]}")
    counts = {}
    for where, _, lines in blocks:
        how = docs.how_of(where, lines)
        counts[how[2] if how else "none"] = counts.get(how[2] if how else "none", 0) + 1
    print("examples:", len(blocks), "blocks,", ", ".join(f"{n} {k}" for k, n in sorted(counts.items())))


def program(word):
    """Where a program named in a recipe is, from the source tree; build/ is the build folder."""
    word = word[2:] if word.startswith("./") else word
    if word.startswith("build/"):
        return os.path.join(BUILD, word[len("build/"):])
    return os.path.join(SOURCE, word)


def test_programs_and_packages():
    """The benchmark recipes' programs exist and are executable; what apt-get installs is installed."""
    named, packages, not_built = 0, set(), []
    for where, _, lines in docs.all_blocks():
        row = docs.how_of(where, lines)
        for command in docs.commands(lines):
            words = shlex.split(command.replace("\\\n", " "), comments=True)
            if words[:3] == ["apt-get", "install", "-y"]:
                packages.update(w for w in words[3:] if not w.startswith("-"))
            if row and row[2] == "programs":
                for word in words:
                    if re.match(r"^(\./)?(build|bench)/", word):
                        path = program(word)
                        if not BENCHMARKS_BUILT and re.match(r"^(\./)?build/bench-", word):
                            not_built.append(word)
                            continue
                        check(os.path.isfile(path) and os.access(path, os.X_OK),
                              f"{where}: {word} is not an executable program ({path})")
                        named += 1
    # The README's list is what tests/install-dependencies.sh installs, no more and no less.
    script = open(os.path.join(SOURCE, "tests", "install-dependencies.sh")).read()
    installed = {p for group in re.findall(r"need\+=\(([^)]*)\)", script) for p in group.split()}
    lists = [set(w for w in shlex.split(c.replace("\\\n", " "))[3:] if not w.startswith("-"))
             for where, _, lines in docs.all_blocks() if where == "README.md"
             for c in docs.commands(lines) if c.startswith("apt-get install -y cmake")]
    longest = max(lists, key=len) if lists else set()
    check(longest == installed, f"the README's list of packages and tests/install-dependencies.sh differ: "
          f"{sorted(longest - installed)} only in the README, {sorted(installed - longest)} only in the script")
    missing = [p for p in sorted(packages)
               if subprocess.run(["dpkg-query", "-W", "-f", "${Status}", p], capture_output=True, text=True).stdout
               != "install ok installed"]
    if missing and not lib.REQUIRED:
        print(f"SKIP: the README installs {', '.join(missing)}, not installed here")
    else:
        check(not missing, f"the README installs packages that tests/install-dependencies.sh did not: {missing}")
    if not_built:
        print(f"SKIP: the benchmarks are not built (Google Benchmark missing or -DSAMPLER_BENCH=OFF): "
              f"{', '.join(sorted(set(not_built)))} not checked")
    print(f"recipes: {named} benchmark programs executable; the {len(packages)} packages apt-get installs installed")


def test_transcripts():
    """A block of "$ command" lines, each followed by its output, gives that output."""
    for where, line, lines in docs.all_blocks():
        row = docs.how_of(where, lines)
        if not row or row[2] != "transcript":
            continue
        command, expected = None, []
        for text in lines + ["$ "]:
            if text.startswith("$ "):
                if command:
                    words = shlex.split(command)
                    done = subprocess.run([program("build/" + words[0])] + words[1:], capture_output=True, text=True)
                    check(done.stdout.rstrip("\n").split("\n") == expected,
                          f"{where}:{line}: {command} writes\n{done.stdout}not\n" + "\n".join(expected))
                command, expected = text[2:], []
            else:
                expected.append(text)
        print(f"transcript: {where}:{line} as shown")


def examples_of(page):
    return [text for where, _, lines in docs.page_blocks(os.path.join(SOURCE, page), page) for text in lines]


def test_pages():
    """Each manual page at 80 columns: no warning, no line past the margin, no example wrapped,
    no stray quote."""
    for page in docs.PAGES:
        path = os.path.join(SOURCE, page)
        if not os.path.exists(path):
            continue
        env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        done = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True, env=env)
        check(done.returncode == 0 and done.stderr == "", f"man warns on {page}: {done.stderr}")
        rendered = re.sub(r".\x08", "", done.stdout).split("\n")
        examples = rendered[rendered.index("EXAMPLES"):] if "EXAMPLES" in rendered else []
        wide = [l for l in examples if len(l) > 80]
        check(not wide, f"{page}: example lines past 80 columns: {wide}")
        wide = [l for l in rendered if len(l) > 80]
        check(not wide, f"{page}: lines past 80 columns: {wide}")
        for text in examples_of(page):
            check(any(text.strip() in l for l in rendered), f"{page}: the example line {text.strip()!r} is wrapped")
        stray = [l.strip() for l in rendered if re.search("‘‘|’’", l)]
        check(not stray, f"{page}: stray quotes: {stray}")
        opened = sum(l.count("(") for l in rendered)
        closed = sum(l.count(")") for l in rendered)
        check(opened == closed, f"{page}: {opened} opening and {closed} closing parentheses")
        done = subprocess.run(["groff", "-ww", "-z", "-mandoc", path], capture_output=True, text=True)
        check(done.stderr == "", f"groff warns on {page}: {done.stderr}")
        if shutil.which("mandoc"):
            done = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", path], capture_output=True, text=True)
            said = [l for l in (done.stdout + done.stderr).splitlines() if "mandoc.db" not in l]
            check(said == [], f"mandoc warns on {page}: {said}")
        elif lib.REQUIRED:
            check(False, "mandoc is not installed")
    print(f"pages: {len(docs.PAGES)} at 80 columns, no example wrapped, no stray quote, no warning"
          + ("" if shutil.which("mandoc") else " (mandoc not installed: SKIP its lint)"))


def test_contents():
    """The README's table of contents at its top names every section and subsection, in order,
    each with the anchor its heading gets."""
    text = open(os.path.join(SOURCE, "README.md")).read()
    headings = [line for line in text.split("\n") if re.match(r"^###? ", line)]
    wanted = []
    for heading in headings:
        title = heading.lstrip("#").strip()
        anchor = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        wanted.append("  " * (len(heading) - len(heading.lstrip("#")) - 2) + f"- [{title}](#{anchor})")
    contents = text.split("Contents:\n\n", 1)[1].split("\n\n", 1)[0].split("\n") if "Contents:\n\n" in text else []
    check(contents == wanted, f"the README's contents differ from its headings: {contents} {wanted}")
    check(text.index("Contents:") < text.index("\n## "), "the README's contents come before its first section")
    print(f"contents: the README's {len(wanted)} sections listed at its top")


def test_help():
    """Each program's --help within 80 columns."""
    for name in ["net-sampler", "isdn-sampler", "sample-view", "sample-ship"]:
        done = subprocess.run([os.path.join(BUILD, name), "--help"], capture_output=True, text=True)
        check(done.returncode == 0 and done.stdout, f"{name} --help: status {done.returncode}")
        wide = [l for l in done.stdout.split("\n") if len(l) > 80]
        check(not wide, f"{name} --help: lines past 80 columns: {wide}")
    print("help: every program's within 80 columns")


def test_same_recipe():
    """The manual's InfluxDB recipe is the README's, which tests/exports_test.py runs."""
    def joined(lines):
        return [" ".join(c.replace("\\\n", " ").split()) for c in docs.commands(lines)]
    readme = [b for b in docs.all_blocks() if b[0] == "README.md" and b[2][0].startswith("curl -fsS -XPOST 'http://127.0.0.1")]
    page = [b for b in docs.all_blocks() if b[0] == "man/sample-view.1" and b[2][0].startswith("curl -fsS -XPOST")]
    check(len(readme) == 1 and len(page) == 1, "the InfluxDB recipe in the README and in sample-view(1)")
    if readme and page:
        ours = joined(page[0][2])
        theirs = joined(readme[0][2])
        check(ours == theirs[:len(ours)], f"sample-view(1)'s InfluxDB recipe differs from the README's: {ours} {theirs}")


def main():
    if shutil.which("man") is None or shutil.which("groff") is None:
        if lib.REQUIRED:
            print("FAIL: man and groff are required here")
            sys.exit(1)
        print("SKIP: man or groff is not installed")
        sys.exit(0)
    test_rows()
    test_programs_and_packages()
    test_transcripts()
    test_pages()
    test_contents()
    test_help()
    test_same_recipe()
    lib.finish()


main()
