#!/usr/bin/env python3
"""Draws plovarin.ico: a blue rounded square with two white arrows, one up and one down (the
phone and the PC exchanging files), at 16, 32, 48 and 256 pixels. Run it again after a change:

    python3 packaging/windows/make_icon.py packaging/windows/plovarin.ico
"""

import struct
import sys
import zlib

BLUE = (0x1F, 0x6A, 0xA5)
WHITE = (0xFF, 0xFF, 0xFF)


def pixel(x, y, n):
    """RGBA of the pixel centred on (x + .5, y + .5) of an n x n picture, 4x supersampled."""
    cover_bg = cover_fg = 0
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / n
            v = (y + (sy + 0.5) / 4) / n
            if inside_rounded_square(u, v):
                cover_bg += 1
                if inside_arrows(u, v):
                    cover_fg += 1
    if cover_bg == 0:
        return (0, 0, 0, 0)
    f = cover_fg / cover_bg
    rgb = tuple(round(b * (1 - f) + w * f) for b, w in zip(BLUE, WHITE))
    return rgb + (round(255 * cover_bg / 16),)


def inside_rounded_square(u, v, r=0.2, m=0.03):
    lo, hi = m + r, 1 - m - r
    cu, cv = min(max(u, lo), hi), min(max(v, lo), hi)
    return (u - cu) ** 2 + (v - cv) ** 2 <= r * r


def inside_arrow(u, v, x0, up):
    # A shaft 0.10 wide and a head 0.26 wide, 0.22 tall, from 0.2 to 0.8 high.
    if not up:
        v = 1 - v
    if 0.2 <= v <= 0.42:
        return abs(u - x0) <= (v - 0.2) / 0.22 * 0.13
    return 0.42 < v <= 0.8 and abs(u - x0) <= 0.05


def inside_arrows(u, v):
    return inside_arrow(u, v, 0.36, True) or inside_arrow(u, v, 0.64, False)


def dib(n):
    """32-bit BGRA bitmap, bottom-up, with its AND mask, as an icon stores it."""
    rows = []
    for y in reversed(range(n)):
        rows.append(b"".join(struct.pack("BBBB", p[2], p[1], p[0], p[3]) for p in (pixel(x, y, n) for x in range(n))))
    mask_row = b"\0" * (((n + 31) // 32) * 4)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + mask_row * n


def png(n):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [(n, dib(n)) for n in (16, 32, 48)] + [(256, png(256))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in images:
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
