#!/usr/bin/python3
"""Converts an X window dump (xwd, 24- or 32-bit TrueColor ZPixmap) to PNG with
the standard library only. Usage: xwd-to-png.py IN.xwd OUT.png [X Y W H]
With a region, fails (status 1) when the region holds fewer than 8 distinct
colours: nothing was drawn there."""
import struct
import sys
import zlib


def main(src, dst, region=None):
    data = open(src, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = fields[0:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        sys.exit("xwd-to-png: only 24- and 32-bit pixels are read")
    step = bits_per_pixel // 8
    offset = header_size + ncolors * 12
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        start = offset + y * bytes_per_line
        row = bytearray(b"\0")
        for x in range(width):
            raw = data[start + x * step: start + x * step + step]
            p = int.from_bytes(raw, "little" if order == "<" else "big")
            row += bytes(((p & red_mask) >> rs, (p & green_mask) >> gs, (p & blue_mask) >> bs))
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
    open(dst, "wb").write(png)
    if region:
        x0, y0, w, h = region
        colours = {rows[y][1 + 3 * x: 4 + 3 * x] for y in range(max(0, y0), min(height, y0 + h))
                   for x in range(max(0, x0), min(width, x0 + w))}
        if len(colours) < 8:
            sys.exit(f"xwd-to-png: nothing drawn at {x0},{y0} {w}x{h} ({len(colours)} colours)")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], [int(v) for v in sys.argv[3:7]] if len(sys.argv) >= 7 else None)
