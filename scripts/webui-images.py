#!/usr/bin/env python3
"""Draws the web UI's images (a shield with a keyhole) into service/webui:
img/logo-dark.png, img/logo-light.png and favicon.ico. Run it again after a
change; its output is kept in the repository."""
import os
import struct
import zlib


def inside(x, y):
    # Shield over [-1, 1] x [-1, 1], y pointing down, with a keyhole cut out.
    if y < -0.85 or y > 0.95:
        return False
    width = 0.78 if y <= 0.15 else 0.78 * (0.95 - y) / 0.8
    if abs(x) > width:
        return False
    hole = (x * x + (y + 0.12) ** 2) <= 0.21 ** 2 or (-0.05 <= y <= 0.45 and abs(x) <= 0.07 + (y + 0.05) * 0.12)
    return not hole


def draw(size, rgb):
    samples = 4
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = ((px + (sx + 0.5) / samples) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / samples) / size) * 2 - 1
                    hits += inside(x * 1.08, y * 1.08)
            row += bytes(rgb) + bytes([round(255 * hits / samples ** 2)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(image, size):
    # One PNG image in an icon container.
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 22) + image


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service", "webui")
    os.makedirs(os.path.join(root, "img"), exist_ok=True)
    with open(os.path.join(root, "img", "logo-dark.png"), "wb") as out:
        out.write(draw(128, (0x1F, 0x5F, 0xBF)))
    with open(os.path.join(root, "img", "logo-light.png"), "wb") as out:
        out.write(draw(128, (0xFF, 0xFF, 0xFF)))
    with open(os.path.join(root, "favicon.ico"), "wb") as out:
        out.write(ico(draw(32, (0x1F, 0x5F, 0xBF)), 32))


if __name__ == "__main__":
    main()
