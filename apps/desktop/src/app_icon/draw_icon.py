#!/usr/bin/env python3
"""Draws the application icon (icons/<size>.png at 32, 128 and 256 pixels).

Run it again after changing the drawing and commit the images: the build
embeds the committed files. Only the standard library is used.

The icon: a rounded square shaded from indigo to teal, holding a white ring
of three nodes joined to a centre node (a team around one piece of work).
"""
import math
import os
import struct
import zlib

SIZES = (32, 128, 256)
SAMPLES = 4  # per axis, for smooth edges

TOP = (0x3b, 0x2f, 0x8f)
BOTTOM = (0x0f, 0x9e, 0x9a)
WHITE = (0xff, 0xff, 0xff)


def rounded_square(x, y, half, radius):
    # Signed distance to a square of half-width `half` with rounded corners.
    qx = abs(x) - half + radius
    qy = abs(y) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(x, y, ax, ay, bx, by):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy)


NODES = [(0.30 * math.cos(a), 0.30 * math.sin(a))
         for a in (-math.pi / 2, -math.pi / 2 + 2 * math.pi / 3, -math.pi / 2 + 4 * math.pi / 3)]


def sample(x, y):
    """Colour and coverage at a point of the unit square centred on 0."""
    if rounded_square(x, y, 0.46, 0.12) > 0:
        return None
    t = (y + 0.46) / 0.92
    colour = tuple(int(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))
    mark = min(segment(x, y, 0, 0, nx, ny) for nx, ny in NODES) < 0.035
    mark = mark or math.hypot(x, y) < 0.09
    mark = mark or any(math.hypot(x - nx, y - ny) < 0.075 for nx, ny in NODES)
    ring = abs(math.hypot(x, y) - 0.30) < 0.025
    return WHITE if mark or ring else colour


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size - 0.5
                    y = (py + (sy + 0.5) / SAMPLES) / size - 0.5
                    c = sample(x, y)
                    if c:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = SAMPLES * SAMPLES
            if a:
                row += bytes((r // a, g // a, b // a, 255 * a // n))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        with open(os.path.join(here, "icons", f"{size}.png"), "wb") as f:
            f.write(draw(size))


if __name__ == "__main__":
    main()
