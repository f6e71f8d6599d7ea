#!/usr/bin/env python3
"""The golden SVG report as a real browser draws it: headless Chromium renders it to a PNG, and
the picture must not be blank and each panel's plot must hold drawn pixels. With a third argument
the PNG is also kept there (the README's picture is made so)."""
import os
import re
import shutil
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402

svg, keep = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


def read_png(path):
    """Width, height and rows of RGB(A) pixels of an 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG")
    at, chunks, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, colour = header[:4]
    if depth != 8 or colour not in (2, 6):
        fail(f"PNG of depth {depth}, colour type {colour}")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    return width, height, channels, rows


def coloured(rows, channels, x0, x1, y0, y1):
    """Pixels in the box that are neither white nor grey: what the report drew in colour."""
    count = 0
    for y in range(y0, y1):
        row = rows[y]
        for x in range(x0, x1):
            r, g, b = row[x * channels:x * channels + 3]
            if max(r, g, b) - min(r, g, b) > 40:
                count += 1
    return count


if shutil.which("chromium") is None and shutil.which("chromium-browser") is None:
    lib.missing("chromium")
    sys.exit(0)
with open(svg) as f:
    text = f.read()
width = int(text.split('width="', 1)[1].split('"', 1)[0])
height = int(text.split('height="', 1)[1].split('"', 1)[0])
# Each panel's plot is framed by a rect of class "plot".
plots = [tuple(float(v) for v in m.groups()) for m in
         re.finditer(r'<rect class="plot" x="([0-9.]+)" y="([0-9.]+)" width="([0-9.]+)" height="([0-9.]+)"', text)]
scratch = tempfile.mkdtemp(prefix="sampler-browser-")
try:
    png = os.path.join(scratch, "report.png")
    lib.chromium(scratch, f"--window-size={width},{height}", f"--screenshot={png}", "file://" + os.path.abspath(svg))
    w, h, channels, rows = read_png(png)
    if (w, h) != (width, height):
        fail(f"picture is {w}x{h}, the report {width}x{height}")
    if coloured(rows, channels, 0, w, 0, h) == 0:
        fail("the picture is blank")
    panels = len(plots)
    if panels == 0:
        fail("no panel in the report")
    for panel, (x, y, w_plot, h_plot) in enumerate(plots):
        drawn = coloured(rows, channels, int(x) + 2, int(x + w_plot) - 1, int(y) + 2, int(y + h_plot) - 1)
        if drawn < 100:
            fail(f"panel {panel + 1} holds {drawn} drawn pixels")
        print(f"panel {panel + 1}: {drawn} drawn pixels")
    if keep:
        shutil.copy(png, keep)
finally:
    shutil.rmtree(scratch, ignore_errors=True)
print(f"browser: {os.path.basename(svg)} drawn, {panels} panels")
