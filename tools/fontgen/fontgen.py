#!/usr/bin/env python3
"""Build firmware/common/fonts.cpp from X11 bitmap fonts that Debian ships.

Needs the packages xfonts-base and xfonts-terminus (PCF files under
/usr/share/fonts/X11/misc, licences under /usr/share/doc).  The output is
committed; the firmware build never runs this.

    python3 tools/fontgen/fontgen.py                  # rewrite fonts.cpp
    python3 tools/fontgen/fontgen.py --preview "Hi!"  # show text, write nothing
"""

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcf import PcfFont  # noqa: E402

FONT_DIR = "/usr/share/fonts/X11/misc"
XFONTS_BASE_COPYRIGHT = "/usr/share/doc/xfonts-base/copyright"
TERMINUS_COPYRIGHT = "/usr/share/doc/xfonts-terminus/copyright"
FIRST = 0x20
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "firmware", "common", "fonts.cpp")


@dataclass
class Target:
    name: str
    table: str
    width: int
    height: int
    last: int          # last character code in the table
    source: str        # PCF file under FONT_DIR
    dx: int            # where the source cell lands inside ours
    dy: int
    a_bar_row: int = -1  # >= 0: rebuild 'A' from 'V' with its crossbar on this row


# The offsets put each design where the firmware's existing screens expect
# it (the checks in CHECKS below pin that down).
TARGETS = [
    # Terminus 14x28 trimmed to 16x24: the three blank rows above the capitals
    # go, the descenders still fit.  Its 'A' has a flat top; ours is pointed.
    Target("Font16x24", "ASCII16x24_Table", 16, 24, 0x7E, "ter-u28n_unicode.pcf.gz", 2, -3, a_bar_row=12),
    Target("Font12x12", "ASCII12x12_Table", 12, 12, 0x7F, "6x13.pcf.gz", 2, -1),
    Target("Font8x12", "ASCII8x12_Table", 8, 12, 0x7F, "6x9.pcf.gz", 0, 2),
    # Schumacher Clean Bold's 'A' is a stylised one that leans out of the
    # cell once shifted left; the flipped 'V' gives the classic 8x8 'A'.
    Target("Font8x8", "ASCII8x8_Table", 8, 8, 0x7F, "clB8x8.pcf.gz", -1, 0, a_bar_row=4),
]

# (font, character, row, word): rows other modules and screens rely on.
CHECKS = [
    ("Font16x24", "F", 1, 0x3FF8),
    *[("Font16x24", "F", r, 0x0018) for r in range(3, 8)],
    ("Font16x24", "A", 1, 0x0380),
    ("Font16x24", "A", 2, 0x0380),
    ("Font12x12", "F", 2, 0x2000),
    ("Font12x12", "A", 1, 0x0800),
    ("Font8x12", "F", 4, 0x0040),
    ("Font8x12", "A", 3, 0x0020),
    ("Font8x8", "A", 0, 0x0038),
]


def column_mask(width, x):
    # Wide fonts store the leftmost pixel in bit 0; narrow ones in the top
    # bit of a 16-bit (12 px) or 8-bit (8 px) field.
    if width > 12:
        return 1 << x
    return (0x80 << ((width // 12) * 8)) >> x


def encode(pixels, t):
    rows = [0] * t.height
    for x, y in pixels:
        rows[y] |= column_mask(t.width, x)
    return rows


def decode(rows, t):
    return {(x, y) for y, word in enumerate(rows) for x in range(t.width) if word & column_mask(t.width, x)}


class Generator:
    def __init__(self, font_dir):
        self.font_dir = font_dir
        self.notes = []

    def source_pixels(self, font, t, code):
        g = font.glyphs[code]
        return [
            (g.x + c + t.dx, font.ascent - g.y + r + t.dy)
            for r, row in enumerate(g.rows)
            for c, bit in enumerate(row)
            if bit
        ]

    def fit(self, pixels, t, code):
        """Clamp a glyph into the cell by moving it vertically as a whole.

        Only marks that sit above the capitals (quotes, caret, backquote of the
        trimmed 16x24 font) need it; the rest of the design keeps its rows.
        """
        if not pixels:
            return set()
        xs = [x for x, _ in pixels]
        ys = [y for _, y in pixels]
        shift = 0
        if min(ys) < 0:
            shift = -min(ys)
        elif max(ys) >= t.height:
            shift = t.height - 1 - max(ys)
        if min(xs) < 0 or max(xs) >= t.width or min(ys) + shift < 0 or max(ys) + shift >= t.height:
            raise SystemExit(f"{t.name}: glyph 0x{code:02X} does not fit the {t.width}x{t.height} cell")
        if shift:
            self.notes.append(f"{t.name} 0x{code:02X} {chr(code)!r} moved {'down' if shift > 0 else 'up'} {abs(shift)}")
        return {(x, y + shift) for x, y in pixels}

    @staticmethod
    def a_from_v(v, bar_row):
        ys = [y for _, y in v]
        top, bottom = min(ys), max(ys)
        a = {(x, top + bottom - y) for x, y in v}
        on_row = [x for x, y in a if y == bar_row]
        a |= {(x, bar_row) for x in range(min(on_row), max(on_row) + 1)}
        return a

    def build(self, t):
        font = PcfFont(os.path.join(self.font_dir, t.source))
        glyphs = []
        for code in range(FIRST, t.last + 1):
            if code == 0x7F:
                pixels = self.extra_glyph(glyphs, t)
            elif code == ord("A") and t.a_bar_row >= 0:
                v = self.fit(self.source_pixels(font, t, ord("V")), t, ord("V"))
                pixels = self.a_from_v(v, t.a_bar_row)
                self.notes.append(f"{t.name} 'A' rebuilt from 'V', crossbar on row {t.a_bar_row}")
            else:
                pixels = self.fit(self.source_pixels(font, t, code), t, code)
            glyphs.append(pixels)
        return font, [word for p in glyphs for word in encode(p, t)]

    @staticmethod
    def extra_glyph(glyphs, t):
        # 0x7F: a solid cell for the 8x8 font (cursor / bar graphs), a hollow
        # box the size of an 'x' for the others.
        if t.width == 8 and t.height == 8:
            return {(x, y) for x in range(8) for y in range(8)}
        xs = [x for x, _ in glyphs[ord("x") - FIRST]]
        ys = [y for _, y in glyphs[ord("x") - FIRST]]
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
        return {(x, y) for x in range(x0, x1 + 1) for y in range(y0, y1 + 1) if x in (x0, x1) or y in (y0, y1)}


def check(tables):
    problems = []
    by_name = {t.name: (t, rows) for t, rows in tables}
    for name, ch, row, want in CHECKS:
        t, rows = by_name[name]
        got = rows[(ord(ch) - FIRST) * t.height + row]
        if got != want:
            problems.append(f"{name} {ch!r} row {row}: 0x{got:04X}, want 0x{want:04X}")
    for t, rows in tables:
        if any(rows[: t.height]):
            problems.append(f"{t.name}: space is not blank")
        allowed = 0
        for x in range(t.width if t.width != 12 else 11):  # 12x12 leaves column 11 free
            allowed |= column_mask(t.width, x)
        if any(w & ~allowed for w in rows):
            problems.append(f"{t.name}: ink outside the glyph columns")
        glyphs = [tuple(rows[i : i + t.height]) for i in range(0, len(rows), t.height)]
        if len(set(glyphs)) != len(glyphs):
            problems.append(f"{t.name}: two characters share a glyph")
    if problems:
        raise SystemExit("font check failed:\n  " + "\n  ".join(problems))


def copyright_section(path, start, stop, keep_start):
    """Lines of a Debian copyright file from the one matching start up to
    (not including) the one matching stop, de-indented."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    begin = next(i for i, line in enumerate(lines) if re.match(start, line))
    if not keep_start:
        begin += 1
    end = next((i for i in range(begin + 1, len(lines)) if re.match(stop, lines[i])), len(lines))
    body = lines[begin:end]
    while body and not body[-1].strip():
        body.pop()
    indent = min((len(line) - len(line.lstrip()) for line in body if line.strip()), default=0)
    return [line[indent:].rstrip() for line in body]


def package_of(path):
    try:
        pkg = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True).stdout
        pkg = pkg.split(":")[0].strip()
        ver = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True, check=True).stdout
        return f"{pkg} {ver}"
    except (OSError, subprocess.CalledProcessError):
        return "package unknown"


LICENCES = {
    # source file prefix: (title, copyright file, first line, line after, keep first line)
    "ter-": ("Terminus Font, SIL Open Font License 1.1", TERMINUS_COPYRIGHT, r"^Terminus Font is licensed", r"^=====", True),
    "clB": ("Schumacher Clean, permission notice", XFONTS_BASE_COPYRIGHT, r"^font-schumacher-misc/COPYING:", r"^font-", False),
    "": ("misc-fixed, public domain", XFONTS_BASE_COPYRIGHT, r"^font-misc-misc/COPYING:", r"^font-", False),
}


def licence_for(source):
    return next((key, v) for key, v in LICENCES.items() if source.startswith(key))


def render_cpp(tables, fonts, font_dir):
    out = []
    w = out.append
    w("// Generated by tools/fontgen/fontgen.py from X11 bitmap fonts; do not edit,")
    w("// change the tool and rerun it.")
    w("//")
    w("// Sources, all under " + font_dir + ":")
    for (t, _), font in zip(tables, fonts):
        path = os.path.join(font_dir, t.source)
        w(f"//   {t.name:<9}  {t.source} ({package_of(path)})")
        w(f"//              {font.properties.get('FONT', '?')}")
        w(f"//              {font.properties.get('COPYRIGHT', 'no copyright property')}")
        w(f"//              {licence_for(t.source)[1][0]}")
    w("//")
    w("// Changes to the designs: trimmed and shifted into the cells below; in")
    w("// Font16x24 and Font8x8 'A' is the font's own 'V' flipped, with a crossbar;")
    w("// 0x7F is drawn here (a box, or a solid block in Font8x8).")
    w("// The derived Font16x24 is not \"Terminus Font\"; it stays under the OFL.")
    seen = []
    for t, _ in tables:
        key, (title, path, start, stop, keep_start) = licence_for(t.source)
        if key in seen:
            continue
        seen.append(key)
        w("//")
        w("// ---- " + title + " " + "-" * max(0, 66 - len(title)))
        for line in copyright_section(path, start, stop, keep_start):
            w(("// " + line).rstrip())
    w("")
    w('#include "fonts.h"')
    w("")
    w("// The tables keep the generator's layout: a glyph's rows as they are drawn.")
    w("// clang-format off")
    for t, rows in tables:
        per_line = t.height if t.height <= 12 else t.height // 2
        w("")
        w(f"const uint16_t {t.table}[{len(rows)}] = {{")
        for code in range(FIRST, t.last + 1):
            glyph = rows[(code - FIRST) * t.height : (code - FIRST + 1) * t.height]
            w(f"    // 0x{code:02X} " + (f"'{chr(code)}'" if code < 0x7F else "box" if t.height != 8 or t.width != 8 else "block"))
            for i in range(0, t.height, per_line):
                w("    " + " ".join(f"0x{v:04X}," for v in glyph[i : i + per_line]))
        w("};")
    w("// clang-format on")
    w("")
    for t, _ in tables:
        w(f"sFONT {t.name} = {{{t.table}, {t.width}, {t.height}}};")
    return "\n".join(out) + "\n"


def preview(tables, text):
    lines = []
    for t, rows in tables:
        lines.append(f"{t.name}:")
        pix = []
        for ch in text:
            code = ord(ch)
            code = code if FIRST <= code <= t.last else ord("?")
            pix.append(decode(rows[(code - FIRST) * t.height : (code - FIRST + 1) * t.height], t))
        for y in range(t.height):
            lines.append("".join("#" if (x, y) in p else "." for p in pix for x in range(t.width)))
        lines.append("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-o", "--output", default=DEFAULT_OUT, help="file to write (default: %(default)s)")
    ap.add_argument("--font-dir", default=FONT_DIR, help="where the PCF files are (default: %(default)s)")
    ap.add_argument("--preview", metavar="TEXT", help="print TEXT in every font and write nothing")
    args = ap.parse_args()

    gen = Generator(args.font_dir)
    built = [(t, gen.build(t)) for t in TARGETS]
    tables = [(t, rows) for t, (_font, rows) in built]
    fonts = [font for _t, (font, _rows) in built]
    check(tables)
    if args.preview is not None:
        print(preview(tables, args.preview))
        return
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(render_cpp(tables, fonts, args.font_dir))
    for note in gen.notes:
        print(note)
    print(f"wrote {os.path.relpath(args.output)}")


if __name__ == "__main__":
    main()
