#!/usr/bin/env python3
"""Draws lines of a VCD file (as `board --vcd` writes it) into a PNG picture.

    python3 tools/vcdpng/vcdpng.py run.vcd out.png --from-us 1200 --to-us 1300 \
        sdio.ck sdio.cmd sdio.d0

Each line is a row: its name, then its levels over the time span (a floating line in the
middle, a bus as boxes with its value in hex). Text uses the firmware's own 8x12 font, read
from firmware/common/fonts.cpp; the PNG is written with zlib. Python's standard library only.
"""
import argparse
import os
import re
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_font():
    text = open(os.path.join(ROOT, "firmware", "common", "fonts.cpp")).read()
    body = text[text.index("ASCII8x12_Table"):]
    body = body[body.index("{") + 1:body.index("};")]
    words = [int(w, 16) for w in re.findall(r"0x[0-9A-Fa-f]{4}", body)]
    return {chr(0x20 + i): words[12 * i:12 * i + 12] for i in range(len(words) // 12)}


def parse_vcd(path, wanted):
    """{name: [(ps, value)]} for the wanted GROUP.LINE names, value an int or None (floating)."""
    ids, widths, scope = {}, {}, []
    changes = {w: [] for w in wanted}
    with open(path) as f:
        tokens = iter(f.read().split())
    now = 0
    for tok in tokens:
        if tok == "$scope":
            next(tokens)
            scope.append(next(tokens))
        elif tok == "$upscope":
            scope.pop()
        elif tok == "$var":
            next(tokens)
            width, ident, name = int(next(tokens)), next(tokens), next(tokens)
            full = ".".join(scope + [name])
            if full in changes:
                ids.setdefault(ident, []).append(full)
                widths[full] = width
        elif tok in ("$date", "$version", "$timescale", "$comment"):
            while next(tokens) != "$end":
                pass
        elif tok.startswith("#"):
            now = int(tok[1:])
        elif tok.startswith("b"):
            ident = next(tokens)
            for full in ids.get(ident, []):
                changes[full].append((now, None if "z" in tok or "x" in tok else int(tok[1:], 2)))
        elif tok[0] in "01zxZX" and len(tok) > 1:
            for full in ids.get(tok[1:], []):
                changes[full].append((now, int(tok[0]) if tok[0] in "01" else None))
    missing = [w for w in wanted if w not in widths]
    if missing:
        sys.exit("vcdpng: no line %s in %s" % (", ".join(missing), path))
    return changes, widths, now


class Picture:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = bytearray(b"\xff" * (3 * width * height))

    def dot(self, x, y, rgb):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = 3 * (y * self.w + x)
            self.px[i:i + 3] = bytes(rgb)

    def hline(self, x0, x1, y, rgb):
        for x in range(min(x0, x1), max(x0, x1) + 1):
            self.dot(x, y, rgb)

    def vline(self, x, y0, y1, rgb):
        for y in range(min(y0, y1), max(y0, y1) + 1):
            self.dot(x, y, rgb)

    def text(self, font, x, y, s, rgb):
        for ch in s:
            rows = font.get(ch, font["?"])
            for r, bits in enumerate(rows):
                for c in range(8):
                    if bits & (0x80 >> c):
                        self.dot(x + c, y + r, rgb)
            x += 7

    def save(self, path):
        raw = b"".join(b"\x00" + bytes(self.px[3 * self.w * y:3 * self.w * (y + 1)])
                       for y in range(self.h))

        def chunk(kind, data):
            c = kind + data
            return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            f.write(chunk(b"IEND", b""))


def main():
    ap = argparse.ArgumentParser(description="Draws lines of a VCD file into a PNG picture.")
    ap.add_argument("vcd")
    ap.add_argument("png")
    ap.add_argument("lines", nargs="+", help="GROUP.LINE names, one row each")
    ap.add_argument("--from-us", type=float, default=0)
    ap.add_argument("--to-us", type=float, default=None)
    ap.add_argument("--width", type=int, default=1000)
    ap.add_argument("--title", default="")
    a = ap.parse_args()

    font = load_font()
    changes, widths, last = parse_vcd(a.vcd, a.lines)
    t0 = int(a.from_us * 1e6)
    t1 = int(a.to_us * 1e6) if a.to_us is not None else last
    if t1 <= t0:
        sys.exit("vcdpng: the time span is empty")
    label_w, row_h, top = 7 * max(len(n) for n in a.lines) + 16, 30, 24
    wave_w = a.width - label_w - 8
    pic = Picture(a.width, top + row_h * len(a.lines) + 22)
    ink, wave, grey = (20, 20, 20), (0, 90, 170), (150, 150, 150)
    pic.text(font, 8, 6, a.title, ink)

    def xof(t):
        return label_w + int((min(max(t, t0), t1) - t0) * wave_w / (t1 - t0))

    for row, name in enumerate(a.lines):
        y = top + row * row_h
        pic.text(font, 8, y + 9, name, ink)
        hi, lo, mid = y + 4, y + row_h - 6, y + row_h // 2 - 1
        value, segments = None, []
        for t, v in changes[name]:
            if t <= t0:
                value = v
            elif t < t1:
                segments.append((t, v))
        start = t0
        for t, v in segments + [(t1, value)]:
            x0, x1 = xof(start), xof(t)
            if widths[name] == 1:
                level = mid if value is None else (hi if value else lo)
                pic.hline(x0, x1, level, wave)
                nxt = mid if v is None else (hi if v else lo)
                if t < t1:
                    pic.vline(x1, level, nxt, wave)
            else:
                if value is None:
                    pic.hline(x0, x1, mid, grey)
                else:
                    pic.hline(x0, x1, hi, wave)
                    pic.hline(x0, x1, lo, wave)
                    pic.vline(x0, hi, lo, wave)
                    label = "%X" % value
                    if x1 - x0 > 7 * len(label) + 4:
                        pic.text(font, x0 + 3, hi + 5, label, ink)
            start, value = t, v
    # a time axis: the span's ends in microseconds
    y = top + row_h * len(a.lines) + 4
    pic.hline(label_w, label_w + wave_w, y, grey)
    pic.text(font, label_w, y + 4, "%.3f us" % (t0 / 1e6), ink)
    end = "%.3f us" % (t1 / 1e6)
    pic.text(font, label_w + wave_w - 7 * len(end), y + 4, end, ink)
    pic.save(a.png)


if __name__ == "__main__":
    main()
