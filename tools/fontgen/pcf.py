"""Minimal reader for X11 PCF bitmap fonts (optionally gzip-compressed).

Only what the font generator needs: per-glyph metrics, bitmaps and the
encoding map, plus the font-wide ascent/descent.
"""

import gzip
import struct

PCF_PROPERTIES = 1 << 0
PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8

PCF_COMPRESSED_METRICS = 0x100
PCF_FORMAT_MASK = 0xFFFFFF00


class Glyph:
    """One glyph: rows of pixels (lists of 0/1) plus its placement.

    x is the left bearing, y the ascent above the baseline, so the bitmap's
    top-left pixel sits at (origin_x + x, baseline - y).
    """

    def __init__(self, x, y, advance, rows):
        self.x = x
        self.y = y
        self.advance = advance
        self.rows = rows

    @property
    def width(self):
        return len(self.rows[0]) if self.rows else 0

    @property
    def height(self):
        return len(self.rows)


class PcfFont:
    def __init__(self, path):
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"\x01fcp":
            raise ValueError(f"{path}: not a PCF font")
        (count,) = struct.unpack_from("<i", self.data, 4)
        self.toc = {}
        for i in range(count):
            ttype, fmt, size, offset = struct.unpack_from("<iiii", self.data, 8 + 16 * i)
            self.toc[ttype] = (fmt, size, offset)
        self.properties = self._read_properties()
        self._read_accelerators()
        metrics = self._read_metrics()
        bitmaps = self._read_bitmaps(metrics)
        self.glyphs = {}
        for code, index in self._read_encodings().items():
            lsb, rsb, advance, ascent, _descent = metrics[index]
            self.glyphs[code] = Glyph(lsb, ascent, advance, bitmaps[index])

    # Each table repeats its format word (always little-endian) and then
    # stores everything else in the byte order that format names.
    def _table(self, ttype):
        fmt, _size, offset = self.toc[ttype]
        (fmt2,) = struct.unpack_from("<i", self.data, offset)
        if fmt2 != fmt:
            raise ValueError("PCF table format mismatch")
        endian = ">" if fmt & 4 else "<"
        return fmt, endian, offset + 4

    def _read_properties(self):
        if PCF_PROPERTIES not in self.toc:
            return {}
        _fmt, e, pos = self._table(PCF_PROPERTIES)
        (n,) = struct.unpack_from(e + "i", self.data, pos)
        pos += 4
        raw = [struct.unpack_from(e + "iBi", self.data, pos + 9 * i) for i in range(n)]
        pos += 9 * n
        pos += (4 - (n & 3)) & 3
        (strsize,) = struct.unpack_from(e + "i", self.data, pos)
        strings = self.data[pos + 4 : pos + 4 + strsize]

        def cstr(off):
            return strings[off : strings.index(b"\0", off)].decode("latin-1")

        props = {}
        for name_off, is_string, value in raw:
            props[cstr(name_off)] = cstr(value) if is_string else value
        return props

    def _read_accelerators(self):
        ttype = PCF_BDF_ACCELERATORS if PCF_BDF_ACCELERATORS in self.toc else PCF_ACCELERATORS
        _fmt, e, pos = self._table(ttype)
        self.ascent, self.descent = struct.unpack_from(e + "ii", self.data, pos + 8)

    def _read_metrics(self):
        fmt, e, pos = self._table(PCF_METRICS)
        out = []
        if fmt & PCF_COMPRESSED_METRICS:
            (n,) = struct.unpack_from(e + "h", self.data, pos)
            pos += 2
            for i in range(n):
                vals = self.data[pos + 5 * i : pos + 5 * i + 5]
                out.append(tuple(v - 0x80 for v in vals))
        else:
            (n,) = struct.unpack_from(e + "i", self.data, pos)
            pos += 4
            for i in range(n):
                out.append(struct.unpack_from(e + "hhhhhH", self.data, pos + 12 * i)[:5])
        return out

    def _read_bitmaps(self, metrics):
        fmt, e, pos = self._table(PCF_BITMAPS)
        (n,) = struct.unpack_from(e + "i", self.data, pos)
        pos += 4
        offsets = struct.unpack_from(e + "%di" % n, self.data, pos)
        pos += 4 * n + 16  # skip the four per-padding total sizes
        pad = 1 << (fmt & 3)
        unit = 1 << ((fmt >> 4) & 3)
        msbit_first = bool(fmt & 8)
        msbyte_first = bool(fmt & 4)
        out = []
        for i in range(n):
            lsb, rsb, _adv, ascent, descent = metrics[i]
            w, h = rsb - lsb, ascent + descent
            stride = ((w + 7) // 8 + pad - 1) // pad * pad
            rows = []
            for r in range(h):
                row = bytearray(self.data[pos + offsets[i] + r * stride : pos + offsets[i] + (r + 1) * stride])
                # Bytes within a scan unit follow the byte order; bring them
                # into the order the bit order expects.
                if unit > 1 and msbyte_first != msbit_first:
                    for u in range(0, len(row), unit):
                        row[u : u + unit] = row[u : u + unit][::-1]
                bits = []
                for x in range(w):
                    byte = row[x >> 3]
                    bit = 7 - (x & 7) if msbit_first else x & 7
                    bits.append((byte >> bit) & 1)
                rows.append(bits)
            out.append(rows)
        return out

    def _read_encodings(self):
        _fmt, e, pos = self._table(PCF_BDF_ENCODINGS)
        min2, max2, min1, max1, _default = struct.unpack_from(e + "hhhhh", self.data, pos)
        pos += 10
        span = max2 - min2 + 1
        count = span * (max1 - min1 + 1)
        indices = struct.unpack_from(e + "%dH" % count, self.data, pos)
        out = {}
        for k, index in enumerate(indices):
            if index != 0xFFFF:
                code = ((k // span + min1) << 8) | (k % span + min2)
                out[code] = index
        return out
