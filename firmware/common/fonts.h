#pragma once
// Fixed-pitch bitmap fonts. The tables live in fonts.cpp, which is generated
// by tools/fontgen/fontgen.py.
//
// The glyph of code c is Height words starting at table[(c - 0x20) * Height],
// one word per row, top row first; the space (0x20) is blank.
// Font16x24 covers 0x20-0x7E, the others 0x20-0x7F (0x7F: a box in
// Font12x12/Font8x12, a solid cell in Font8x8). Callers clamp other codes:
// nothing past the last glyph belongs to the table.
//
// Column x of a row is set when:
//   Width > 12:  row & (1 << x)                               (bit 0 = left)
//   Width <= 12: row & ((0x80 << ((Width / 12) * 8)) >> x)    (12 px: bit 15
//                = left; 8 px: bit 7 = left, bits 15-8 zero)

#include <cstdint>

typedef struct _tFont {
  const uint16_t* table;
  uint16_t Width;
  uint16_t Height;
} sFONT;

extern sFONT Font16x24;
extern sFONT Font12x12;
extern sFONT Font8x12;
extern sFONT Font8x8;

extern const uint16_t ASCII16x24_Table[2280];
extern const uint16_t ASCII12x12_Table[1152];
extern const uint16_t ASCII8x12_Table[1152];
extern const uint16_t ASCII8x8_Table[768];
