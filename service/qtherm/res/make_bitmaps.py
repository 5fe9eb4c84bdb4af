#!/usr/bin/env python3
"""Writes the small 24-bit BMP pictures of Qtherm and qflash (run from anywhere; output committed)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write_bmp(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b), y from the top."""
    row = (width * 3 + 3) & ~3
    data = bytearray()
    for y in range(height - 1, -1, -1):
        line = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            line += bytes((b, g, r))
        line += b"\0" * (row - len(line))
        data += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def jack(face, ring, mark=None):
    """A round input jack on a panel colour; `mark` draws a frame (focus)."""
    def px(x, y):
        cx, cy = 23.5, 23.5
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if mark and (x < 2 or y < 2 or x > 45 or y > 45):
            return mark
        if d2 < 6 ** 2:
            return (20, 20, 20)
        if d2 < 14 ** 2:
            return ring
        if d2 < 18 ** 2:
            return (90, 90, 90)
        return face
    return px


def icon(colour, letter_rows):
    def px(x, y):
        if x < 2 or y < 2 or x > 29 or y > 29:
            return (40, 40, 40)
        gx, gy = (x - 6) // 4, (y - 6) // 4
        if 0 <= gy < len(letter_rows) and 0 <= gx < len(letter_rows[gy]) and letter_rows[gy][gx] == "#":
            return (255, 255, 255)
        return colour
    return px


def main():
    qtherm = os.path.join(HERE)
    qflash = os.path.join(HERE, "..", "..", "qflash", "res")
    plain, selected = (200, 200, 200), (120, 170, 230)
    for name, face, ring, mark in [
        ("jacku.bmp", plain, (170, 170, 170), None),
        ("jackd.bmp", plain, (110, 110, 110), None),
        ("jackf.bmp", plain, (170, 170, 170), (0, 0, 0)),
        ("jacku_selected.bmp", selected, (40, 90, 200), None),
        ("jackd_selected.bmp", selected, (20, 60, 150), None),
        ("jackf_selected.bmp", selected, (40, 90, 200), (0, 0, 0)),
    ]:
        write_bmp(os.path.join(qtherm, name), 48, 48, jack(face, ring, mark))
    write_bmp(os.path.join(qtherm, "connect.bmp"), 32, 32,
              lambda x, y: (255, 200, 0) if abs(x - y) < 3 or abs(x + y - 31) < 3 else (240, 240, 240))
    write_bmp(os.path.join(qtherm, "qtherm.bmp"), 32, 32,
              icon((180, 40, 40), ["#####", "  #  ", "  #  ", "  #  ", "  #  "]))
    write_bmp(os.path.join(qflash, "qflash.bmp"), 32, 32,
              icon((40, 90, 180), ["#####", "#    ", "#### ", "#    ", "#    "]))


if __name__ == "__main__":
    main()
