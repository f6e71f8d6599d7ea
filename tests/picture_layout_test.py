#!/usr/bin/env python3
"""The picture at the widths people give it, measured where a real browser lays its text out:
headless Chromium loads each report with a script that asks every text for its box, and no text
may reach past the drawing's edges or lie over another (the title wrapped, a legend below its
heading where the two do not fit, the time labels clear of the value axis' labels). Drawn at 400,
500, 600 and 1200 pixels from the recorded streams: channel slots, a long interface name, and an
idle interface, which the notes name.

Usage: tests/picture_layout_test.py path/to/sample-view path/to/tests/data"""
import html
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check  # noqa: E402

VIEW, DATA = sys.argv[1], sys.argv[2]

MEASURE = """<!DOCTYPE html><html><body style="margin:0">%s<pre id="boxes"></pre><script>
const boxes = [];
for (const text of document.querySelectorAll("svg text")) {
  const b = text.getBBox();
  boxes.push([b.x, b.y, b.width, b.height, text.textContent]);
}
document.getElementById("boxes").textContent = JSON.stringify(boxes);
</script></body></html>"""


def text_boxes(svg, scratch):
    """Each text of the SVG as Chromium lays it out: (x, y, width, height, text)."""
    page = os.path.join(scratch, "measure.html")
    with open(page, "w") as f:
        f.write(MEASURE % svg.split("?>", 1)[1])
    dom = lib.chromium(scratch, "--dump-dom", "--virtual-time-budget=5000", "file://" + page)
    found = dom.split('<pre id="boxes">', 1)[1].split("</pre>", 1)[0]
    return [tuple(b) for b in json.loads(html.unescape(found))]


def overlap(a, b):
    """The area two boxes share, in square pixels."""
    w = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    h = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    return w * h if w > 0 and h > 0 else 0


def test_widths(scratch):
    for stream, wanted in [("report.stream", ["ISDN channel slots"]),
                           ("names.stream", ["a-very-long-interface-name0"]),
                           ("net-sampler.stream", ["interface left out as idle, without traffic: wlan0."])]:
        with open(os.path.join(DATA, stream), "rb") as f:
            data = f.read()
        for width in (400, 500, 600, 1200):
            done = subprocess.run([VIEW, "--svg", "--width", str(width)], input=data, capture_output=True,
                                  env={**os.environ, "TZ": "UTC"})
            check(done.returncode == 0, f"{stream} at {width}: status {done.returncode} {done.stderr}")
            svg = done.stdout.decode()
            boxes = text_boxes(svg, scratch)
            texts = " ".join(b[4] for b in boxes)
            check(boxes and all(w in texts for w in wanted), f"{stream} at {width}: {wanted} in {texts[:300]}")
            # A text wider than the drawing, or past its edges; half a pixel for rounding.
            past = [b for b in boxes if b[0] < -0.5 or b[0] + b[2] > width + 0.5]
            over = [(a[4], b[4]) for i, a in enumerate(boxes) for b in boxes[i + 1:] if overlap(a, b) > 1]
            if check(not past, f"{stream} at {width}: texts past the edge: {past}") and \
                    check(not over, f"{stream} at {width}: texts over each other: {over}"):
                print(f"{stream} at {width} px: {len(boxes)} texts, none past the edge, none over another")


def main():
    if lib.chromium(lib.scratch("picture-probe-"), "--version") is None:
        lib.missing("chromium")
        return
    scratch = lib.scratch("picture-layout-")
    try:
        test_widths(scratch)
    finally:
        subprocess.run(["rm", "-rf", scratch])
    lib.finish()


main()
