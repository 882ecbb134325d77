#!/usr/bin/env python3
"""Draws the Zerva Runner icon (a white bar in a green disc on a dark square, the same design
as the program's generated fallback icon) and writes ZervaRunner.png (256 px) and
ZervaRunner.ico (16, 32, 48 and 256 px). Standard library only; run it from any folder:

    python3 assets/make_icon.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DESIGN = 64  # the design's own grid, in pixels of the 64 x 64 fallback icon
BACKGROUND = (30, 30, 30, 255)
DISC = (0, 200, 0, 255)
WHITE = (255, 255, 255, 255)
CENTRE, RADIUS, OUTLINE = 32.5, 24.5, 2.0
BAR = (29.0, 18.0, 36.0, 47.0)  # left, top, right, bottom (exclusive) on the design grid
SUPERSAMPLE = 4


def colour_at(u, v):
    if BAR[0] <= u < BAR[2] and BAR[1] <= v < BAR[3]:
        return WHITE
    d2 = (u - CENTRE) ** 2 + (v - CENTRE) ** 2
    if d2 <= (RADIUS - OUTLINE) ** 2:
        return DISC
    if d2 <= RADIUS ** 2:
        return WHITE
    return BACKGROUND


def render(size):
    """RGBA rows, each sample averaged over SUPERSAMPLE x SUPERSAMPLE points."""
    scale = DESIGN / size
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    u = (x + (sx + 0.5) / SUPERSAMPLE) * scale
                    v = (y + (sy + 0.5) / SUPERSAMPLE) * scale
                    for i, c in enumerate(colour_at(u, v)):
                        acc[i] += c
            n = SUPERSAMPLE * SUPERSAMPLE
            row.append(tuple((a + n // 2) // n for a in acc))
        rows.append(row)
    return rows


def png_bytes(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib_bytes(rows):
    """A 32-bit BGRA icon bitmap, bottom-up, with its (all-visible) AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\x00" * (mask_row * size)


def ico_bytes(images):
    """256 px stored as PNG (as Windows expects for that size), smaller ones as bitmaps."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for size, rows in images:
        blob = png_bytes(rows) if size >= 256 else dib_bytes(rows)
        dim = 0 if size >= 256 else size
        entries.append(struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def main():
    images = [(size, render(size)) for size in (16, 32, 48, 256)]
    with open(os.path.join(HERE, "ZervaRunner.png"), "wb") as f:
        f.write(png_bytes(images[-1][1]))
    with open(os.path.join(HERE, "ZervaRunner.ico"), "wb") as f:
        f.write(ico_bytes(images))


if __name__ == "__main__":
    main()
