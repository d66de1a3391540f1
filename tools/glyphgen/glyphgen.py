#!/usr/bin/python3
"""Build firmware/TouchPanel/glyphs.cpp: the touch module's two bitmap sets.

hanzi: the characters U+6D4B and U+8BD5 (together: "test") in 32 x 33 cells,
rendered from Droid Sans Fallback (fonts-droid-fallback, Apache-2.0) with
python3-pil.  zifu: ASCII 0x20-0x7E in 8 x 12 cells from misc-fixed 6x12
(xfonts-base, public domain), stretched to an 8-row capital height.

Rows that the firmware's screens are known by are fixed in TELLING below;
the tool retouches the rendering to them and refuses to write a table that
breaks the layout.  The output is committed; the firmware build never runs
this.

    /usr/bin/python3 tools/glyphgen/glyphgen.py            # rewrite glyphs.cpp
    /usr/bin/python3 tools/glyphgen/glyphgen.py --preview  # show, write nothing
"""

import argparse
import os
import sys

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "fontgen"))
from pcf import PcfFont  # noqa: E402
from fontgen import package_of  # noqa: E402

DEFAULT_OUT = os.path.join(REPO, "firmware", "TouchPanel", "glyphs.cpp")
HANZI_FONT = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"
HANZI_COPYRIGHT = "/usr/share/doc/fonts-droid-fallback/copyright"
ZIFU_FONT = "/usr/share/fonts/X11/misc/6x12.pcf.gz"
ZIFU_COPYRIGHT = "/usr/share/doc/xfonts-base/copyright"

HANZI_CHARS = "\u6d4b\u8bd5"
HANZI_W, HANZI_H = 32, 33
THRESHOLD = 128  # of the anti-aliased rendering's 0-255 coverage

# Rows of hanzi (glyph, row): 32-bit words, leftmost pixel in bit 31.
HANZI_TELLING = {
    **{(g, r): 0 for g in (0, 1) for r in (0, 1, 31, 32)},
    (0, 2): 0x00000030,
    (0, 3): 0x1C60303C,
    (1, 2): 0x00000C00,
    (1, 14): 0xFFC01F00,
}

ZIFU_FIRST, ZIFU_LAST, ZIFU_H = 0x20, 0x7E, 12
# Whole zifu glyphs: the digits and labels of the printed touch values.
ZIFU_TELLING = {
    "0": [0x00, 0x00, 0x70, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x70, 0x00, 0x00],
    "X": [0x00, 0x00, 0xD8, 0x50, 0x50, 0x20, 0x20, 0x50, 0x50, 0xD8, 0x00, 0x00],
    ":": [0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00],
    " ": [0x00] * 12,
}
# The fixed '0' has the shape 6x12 gives 'O'; a wider 'O' keeps the two apart.
ZIFU_RETOUCH = {
    "O": [0x00, 0x00, 0x78, 0x84, 0x84, 0x84, 0x84, 0x84, 0x84, 0x78, 0x00, 0x00],
}


# ---- hanzi

def render_hanzi(font_path, ch, size, dx, dy):
    from PIL import Image, ImageDraw, ImageFont

    font = ImageFont.truetype(font_path, size)
    im = Image.new("L", (HANZI_W, HANZI_H), 0)
    ImageDraw.Draw(im).text((dx, dy), ch, font=font, fill=255)
    px = im.load()
    return [sum(1 << (31 - x) for x in range(HANZI_W) if px[x, y] >= THRESHOLD) for y in range(HANZI_H)]


def build_hanzi(font_path):
    """Each glyph at the size and offset whose rendering comes closest to its
    telling rows; then those rows are set exactly."""
    glyphs, notes = [], []
    for g, ch in enumerate(HANZI_CHARS):
        tell = {r: v for (gg, r), v in HANZI_TELLING.items() if gg == g}
        best = None
        for size in range(28, 33):
            for dx in range(-2, 3):
                for dy in range(-7, 1):
                    rows = render_hanzi(font_path, ch, size, dx, dy)
                    miss = sum(bin(rows[r] ^ v).count("1") for r, v in tell.items())
                    if best is None or miss < best[0]:
                        best = (miss, size, dx, dy, rows)
        miss, size, dx, dy, rows = best
        for r, v in tell.items():
            rows[r] = v
        glyphs.append(rows)
        notes.append(f"U+{ord(ch):04X}: {size} px at ({dx}, {dy}), {miss} telling pixels retouched")
    return glyphs, notes


# ---- zifu

def build_zifu(font_path):
    """6x12 in its own cell rows, capitals 7 rows tall at rows 3-9; row 6 of
    the cell is doubled and the rows above move up one, so capitals take rows
    2-9 and descenders keep rows 10-11."""
    font = PcfFont(font_path)
    ascent = font.ascent
    table = []
    for code in range(ZIFU_FIRST, ZIFU_LAST + 1):
        g = font.glyphs[code]
        cell = [0] * ZIFU_H
        for r, row in enumerate(g.rows):
            y = ascent - g.y + r
            for c, p in enumerate(row):
                x = g.x + c
                if p and 0 <= y < ZIFU_H and 0 <= x < 8:
                    cell[y] |= 0x80 >> x
        stretched = cell[1:7] + cell[6:]
        table.append(stretched)
    for ch, rows in {**ZIFU_RETOUCH, **ZIFU_TELLING}.items():
        table[ord(ch) - ZIFU_FIRST] = list(rows)
    return font, table


# ---- checks and output

def check(hanzi, zifu):
    problems = []
    if len(hanzi) != 2 or any(len(g) != HANZI_H for g in hanzi):
        problems.append("hanzi: not two glyphs of 33 rows")
    for (g, r), v in HANZI_TELLING.items():
        if hanzi[g][r] != v:
            problems.append(f"hanzi {g} row {r}: {hanzi[g][r]:08X}, want {v:08X}")
    for g, rows in enumerate(hanzi):
        if sum(bin(v).count("1") for v in rows) < 100:
            problems.append(f"hanzi {g}: hardly any ink")
    if len(zifu) != ZIFU_LAST - ZIFU_FIRST + 1:
        problems.append("zifu: wrong number of glyphs")
    for ch, rows in ZIFU_TELLING.items():
        if zifu[ord(ch) - ZIFU_FIRST] != rows:
            problems.append(f"zifu {ch!r}: differs from its telling glyph")
    for i, rows in enumerate(zifu):
        if any(v & ~0xFC for v in rows):
            problems.append(f"zifu {chr(ZIFU_FIRST + i)!r}: ink in the two right-hand columns")
        if i and not any(rows):
            problems.append(f"zifu {chr(ZIFU_FIRST + i)!r}: blank")
    glyphs = [tuple(g) for g in zifu]
    if len(set(glyphs)) != len(glyphs):
        problems.append("zifu: two characters share a glyph")
    if problems:
        raise SystemExit("glyph check failed:\n  " + "\n  ".join(problems))


def licence_lines(path, start, stop):
    """Lines of a Debian copyright file from the first that starts with
    `start` up to the next that starts with `stop`."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    begin = next(i for i, line in enumerate(lines) if line.startswith(start))
    end = next((i for i in range(begin + 1, len(lines)) if lines[i].startswith(stop)), len(lines))
    body = [line.rstrip() for line in lines[begin:end]]
    while body and not body[-1].strip():
        body.pop()
    return body


def render_cpp(hanzi, zifu, zifu_font, notes):
    out = []
    w = out.append
    w("// Generated by tools/glyphgen/glyphgen.py; do not edit, change the tool and rerun it.")
    w("//")
    w(f"// hanzi: {os.path.basename(HANZI_FONT)} ({package_of(HANZI_FONT)}), rendered at")
    w(f"//        coverage {THRESHOLD}/255 into 32 x 33 cells; the rows the firmware is known by")
    w("//        retouched to their fixed values.")
    for n in notes:
        w(f"//        {n}")
    w(f"// zifu:  {os.path.basename(ZIFU_FONT)} ({package_of(ZIFU_FONT)})")
    w(f"//        {zifu_font.properties.get('FONT', '?')}")
    w(f"//        {zifu_font.properties.get('COPYRIGHT', 'no copyright property')}")
    w("//        stretched to 8-row capitals; '0', 'X' and ':' drawn to their fixed design,")
    w("//        'O' widened to stay apart from '0'.")
    w("//")
    w("// ---- Droid Sans Fallback, Apache License 2.0 " + "-" * 34)
    for line in licence_lines(HANZI_COPYRIGHT, "Files: *", "Files: debian"):
        w(("// " + line).rstrip())
    w("//")
    for line in licence_lines(HANZI_COPYRIGHT, " Licensed under", " On Debian"):
        w(("// " + line.strip().lstrip(".")).rstrip())
    w("//")
    w("// ---- misc-fixed, public domain " + "-" * 48)
    for line in licence_lines(ZIFU_COPYRIGHT, "font-misc-misc/COPYING:", "font-")[1:]:
        w(("// " + line.strip()).rstrip())
    w("")
    w('#include "TouchPanel/TouchPanel.h"')
    w("")
    w("uint8_t hanzi[kHanziGlyphs * kHanziBytes] = {")
    for g, rows in enumerate(hanzi):
        w(f"    // {g}: U+{ord(HANZI_CHARS[g]):04X}")
        for r, v in enumerate(rows):
            bits = format(v, "032b").replace("0", ".").replace("1", "#")
            w(f"    0x{v >> 24:02X}, 0x{(v >> 16) & 0xFF:02X}, 0x{(v >> 8) & 0xFF:02X}, 0x{v & 0xFF:02X},  // {r:2} {bits}")
    w("};")
    w("")
    w("uint8_t zifu[(kZifuLast - kZifuFirst + 1) * kZifuBytes] = {")
    for i, rows in enumerate(zifu):
        code = ZIFU_FIRST + i
        name = "space" if code == 0x20 else "backslash" if code == 0x5C else f"'{chr(code)}'"
        w("    " + " ".join(f"0x{v:02X}," for v in rows) + f"  // 0x{code:02X} {name}")
    w("};")
    return "\n".join(out) + "\n"


def preview(hanzi, zifu):
    lines = []
    for rows in hanzi:
        lines += [format(v, "032b").replace("0", ".").replace("1", "#") for v in rows]
        lines.append("")
    text = "X:01234 Y:56789 Hello, world!"
    for y in range(ZIFU_H):
        lines.append("".join(format(zifu[ord(c) - ZIFU_FIRST][y], "08b")[:7] for c in text).replace("0", ".").replace("1", "#"))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-o", "--output", default=DEFAULT_OUT, help="file to write (default: %(default)s)")
    ap.add_argument("--preview", action="store_true", help="print the glyphs and write nothing")
    args = ap.parse_args()

    hanzi, notes = build_hanzi(HANZI_FONT)
    zifu_font, zifu = build_zifu(ZIFU_FONT)
    check(hanzi, zifu)
    if args.preview:
        print(preview(hanzi, zifu))
        return
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(render_cpp(hanzi, zifu, zifu_font, notes))
    for n in notes:
        print(n)


if __name__ == "__main__":
    main()
