#!/usr/bin/python3
"""Finds the push buttons of an alert in a screen picture (the PNG that
xwd-to-png.py writes) and prints their centres on the screen, "x y" each:
the default button's (its frame drawn in colour) first, then the others'
from left to right.
Usage: alert-buttons.py SCREEN.png X Y W H  (the alert's window)
Fails (status 1) unless the lower half of the window holds framed buttons,
one of them drawn as the default."""
import struct
import sys
import zlib


def read_png(path):
    """The pixels of an 8-bit RGB PNG with unfiltered rows, as xwd-to-png.py
    writes them: rows of (r, g, b)."""
    data = open(path, "rb").read()
    width, height = struct.unpack(">II", data[16:24])
    idat, at = b"", 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 3 * width
    return [[tuple(raw[y * stride + 1 + 3 * x:y * stride + 4 + 3 * x]) for x in range(width)] for y in range(height)]


def main(path, x0, y0, w, h):
    pixels = read_png(path)
    window = [row[x0:x0 + w] for row in pixels[y0:y0 + h]]
    counts = {}
    for row in window:
        for p in row:
            counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    level = sum(background)

    def frame(p):
        return sum(p) < level - 90

    # A button's top and bottom edges are long horizontal runs of frame
    # pixels; text never runs that long.
    runs = []
    for y in range(h // 2, h):
        x = 0
        while x < w:
            if not frame(window[y][x]):
                x += 1
                continue
            start = x
            while x < w and frame(window[y][x]):
                x += 1
            if x - start >= 40:
                runs.append((start, x, y))
    buttons = []
    for start, end, y in runs:
        for b in buttons:
            if abs(b["start"] - start) <= 3 and abs(b["end"] - end) <= 3:
                b["bottom"] = y
                b["edge"] += [window[y][x] for x in range(start, end)]
                break
        else:
            buttons.append({"start": start, "end": end, "top": y, "bottom": y,
                            "edge": [window[y][x] for x in range(start, end)]})
    buttons = [b for b in buttons if b["bottom"] - b["top"] >= 12]
    if not buttons:
        sys.exit("alert-buttons: no button found in the lower half of the alert")

    def colour(b):
        return sum(max(p) - min(p) for p in b["edge"]) / len(b["edge"])

    default = max(buttons, key=colour)
    others = sorted((b for b in buttons if b is not default), key=lambda b: b["start"])
    if colour(default) < 10 or any(colour(default) < 2 * colour(b) + 10 for b in others):
        sys.exit("alert-buttons: no button is drawn as the default")
    print(" ".join(str(v) for b in [default] + others
                   for v in (x0 + (b["start"] + b["end"]) // 2, y0 + (b["top"] + b["bottom"]) // 2)))

if __name__ == "__main__":
    main(sys.argv[1], *(int(v) for v in sys.argv[2:6]))
