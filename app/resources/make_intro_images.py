#!/usr/bin/env python3
"""Writes the introduction's pictures intro1.png, intro2.png and intro3.png
next to this script: a small drawing of what the page tells (a sheet; a file
going in and a PDF coming out; a formatted sheet with a merged cell and a
photo) on a transparent ground. Each page shows its picture over its
gradient, so the gradient shows end to end around the drawing. The drawing
is in dark, translucent shades only: wherever a window's shape puts it
behind the page's white texts, it darkens what lies behind them. Run it
again to rebuild them; it needs nothing but the standard library."""

import os
import struct
import zlib

# The drawings are given in points of a 270 x 480 picture, written at twice
# that: a wide window shows the picture several times its size.
POINTS_WIDE, POINTS_HIGH = 270, 480
SCALE = 2
WIDTH, HEIGHT = POINTS_WIDE * SCALE, POINTS_HIGH * SCALE
SAMPLES = 3  # per side of a pixel, for smooth edges

# Every shade darker than either colour of the gradient beneath.
NAVY = (12, 24, 90)
DEEP = (6, 12, 60)
GREEN = (0, 90, 50)
ORANGE = (140, 60, 0)


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        s1, s2, s3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return inside


def grid_lines(x0, y0, x1, y1, columns, rows, width=1.2):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        for i in range(1, columns):
            if abs(x - (x0 + (x1 - x0) * i / columns)) <= width / 2:
                return True
        for j in range(1, rows):
            if abs(y - (y0 + (y1 - y0) * j / rows)) <= width / 2:
                return True
        return False
    return inside


def sheet(x0, y0, x1, y1, columns, rows):
    """A sheet: its card, the header row, the grid."""
    header = y0 + (y1 - y0) / rows
    return [
        (rounded_rect(x0, y0, x1, y1, 10), NAVY, 0.35),
        (rect(x0 + 1, y0 + 6, x1 - 1, header), NAVY, 0.3),
        (grid_lines(x0, y0, x1, y1, columns, rows), DEEP, 0.55),
    ]


def document(x0, y0, x1, y1, label_colour):
    """A page with text lines and a coloured band."""
    shapes = [(rounded_rect(x0, y0, x1, y1, 6), NAVY, 0.35)]
    for k in range(5):
        y = y0 + 18 + k * 12
        shapes.append((rounded_rect(x0 + 10, y, x1 - (22 if k % 2 else 10), y + 5, 2.5), DEEP, 0.5))
    shapes.append((rounded_rect(x0 + 10, y1 - 22, x1 - 10, y1 - 10, 4), label_colour, 0.7))
    return shapes


def arrow(x0, x1, y):
    return [(rect(x0, y - 4, x1 - 12, y + 4), DEEP, 0.5),
            (triangle((x1 - 14, y - 13), (x1 - 14, y + 13), (x1, y)), DEEP, 0.5)]


# The drawing of each page, centred a little above the picture's middle
# (its lower part lies behind the texts).
PAGES = {
    "intro1": sheet(55, 158, 215, 268, 4, 5),
    "intro2": document(40, 163, 115, 263, GREEN) + arrow(123, 152, 213) + document(160, 163, 235, 263, ORANGE),
    "intro3": sheet(55, 158, 215, 268, 4, 5) + [
        (rect(95, 202, 175, 224), ORANGE, 0.6),       # a merged block, filled
        (rounded_rect(179, 228, 211, 243, 3), DEEP, 0.6),  # a photo in a cell
        (circle(204, 232, 2.5), ORANGE, 0.9),
        (triangle((183, 243), (192, 233), (201, 243)), GREEN, 0.9),
    ],
}


def render(shapes):
    pixels = bytearray()
    for y in range(HEIGHT):
        pixels.append(0)  # no filter
        for x in range(WIDTH):
            # Shapes painted in order over a clear ground, each sample on its own.
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px, py = (x + (sx + 0.5) / SAMPLES) / SCALE, (y + (sy + 0.5) / SAMPLES) / SCALE
                    cr = cg = cb = ca = 0.0
                    for inside, colour, alpha in shapes:
                        if inside(px, py):
                            cr = colour[0] * alpha + cr * (1 - alpha)
                            cg = colour[1] * alpha + cg * (1 - alpha)
                            cb = colour[2] * alpha + cb * (1 - alpha)
                            ca = alpha + ca * (1 - alpha)
                    r, g, b, a = r + cr, g + cg, b + cb, a + ca
            n = SAMPLES * SAMPLES
            alpha = a / n
            if alpha > 0:
                pixels.extend((round(r / n / alpha), round(g / n / alpha), round(b / n / alpha)))
            else:
                pixels.extend((0, 0, 0))
            pixels.append(round(alpha * 255))
    return bytes(pixels)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, shapes in PAGES.items():
        with open(os.path.join(here, name + ".png"), "wb") as out:
            out.write(png(render(shapes)))


if __name__ == "__main__":
    main()
