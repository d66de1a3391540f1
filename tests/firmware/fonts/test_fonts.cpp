/*
 * Checks the four display fonts as data, without a display: the descriptors against their tables,
 * selected rows against known words, and general properties of the glyphs. Row fetches one word of
 * a glyph, Pixel applies the display's bit order to it, and InkBox scans a cell with Pixel for the
 * bounds of its ink. The tests for baseline and outline build on those bounds. Codes must lie
 * between 0x20 and the font's last code, as the helpers do not check them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "common/fonts.h"

namespace {

struct FontCase {
  const char* name;
  const sFONT* font;
  const uint16_t* table;
  // Taken from the array itself with std::size, because the descriptor holds only a pointer and no
  // length.
  std::size_t words;  // declared table size
  uint16_t width;
  uint16_t height;
  int last;  // last character code
};

const FontCase kFonts[] = {
    {"Font16x24", &Font16x24, ASCII16x24_Table, std::size(ASCII16x24_Table), 16, 24, 0x7E},
    {"Font12x12", &Font12x12, ASCII12x12_Table, std::size(ASCII12x12_Table), 12, 12, 0x7F},
    {"Font8x12", &Font8x12, ASCII8x12_Table, std::size(ASCII8x12_Table), 8, 12, 0x7F},
    {"Font8x8", &Font8x8, ASCII8x8_Table, std::size(ASCII8x8_Table), 8, 8, 0x7F},
};

// Glyphs lie one after another from code 0x20, one word per row. Row 1 of 'F' (0x46) in the 24-row
// font is word 38 * 24 + 1 = 913.
uint16_t Row(const sFONT& f, int code, int y) { return f.table[(code - 0x20) * f.Height + y]; }

// The drawing rule the display code uses.
bool Pixel(const sFONT& f, int code, int x, int y) {
  // The 16-pixel font has its leftmost column in bit 0. In the others it is the top bit: 0x8000
  // for width 12, where 12 / 12 shifts by 8, and 0x80 for width 8, where 8 / 12 is 0.
  const unsigned mask = f.Width > 12 ? (1u << x) : ((0x80u << ((f.Width / 12) * 8)) >> x);
  return (Row(f, code, y) & mask) != 0;
}

// Corners are inclusive. The box starts inside out, so the first inked pixel sets all four sides,
// and x1 stays at -1 when there is none.
struct Box {
  int x0 = 1000, y0 = 1000, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};

Box InkBox(const sFONT& f, int code) {
  Box b;
  for (int y = 0; y < f.Height; ++y) {
    for (int x = 0; x < f.Width; ++x) {
      if (Pixel(f, code, x, y)) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
    }
  }
  return b;
}

TEST(Fonts, DescriptorsMatchTables) {
  for (const auto& c : kFonts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.font->table, c.table);
    EXPECT_EQ(c.font->Width, c.width);
    EXPECT_EQ(c.font->Height, c.height);
    // For the largest font this is (0x7E - 0x20 + 1) * 24 = 95 * 24 = 2280 words. A missing or
    // extra row would shift every glyph behind it.
    EXPECT_EQ(c.words, static_cast<std::size_t>(c.last - 0x20 + 1) * c.height);
  }
}

TEST(Fonts, TellingRows) {
  struct Case {
    const sFONT* font;
    char ch;
    int row;
    uint16_t word;
  };
  const Case cases[] = {
      {&Font16x24, 'F', 1, 0x3FF8}, {&Font16x24, 'F', 3, 0x0018}, {&Font16x24, 'F', 4, 0x0018},
      {&Font16x24, 'F', 5, 0x0018}, {&Font16x24, 'F', 6, 0x0018}, {&Font16x24, 'F', 7, 0x0018},
      {&Font16x24, 'A', 1, 0x0380}, {&Font16x24, 'A', 2, 0x0380}, {&Font12x12, 'F', 2, 0x2000},
      {&Font12x12, 'A', 1, 0x0800}, {&Font8x12, 'F', 4, 0x0040},  {&Font8x12, 'A', 3, 0x0020},
      {&Font8x8, 'A', 0, 0x0038},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.font->Width << "x" << c.font->Height << " '" << c.ch << "' row " << c.row);
    EXPECT_EQ(Row(*c.font, c.ch, c.row), c.word);
  }
}

TEST(Fonts, GlyphLayout) {
  for (const auto& c : kFonts) {
    SCOPED_TRACE(c.name);
    const sFONT& f = *c.font;
    // Bits no column maps to: 4-0 are spare in the 12 px font, the
    // 8 px fonts use only the low byte.
    const uint16_t unused = f.Width == 12 ? 0x001F : f.Width == 8 ? 0xFF00 : 0x0000;
    std::set<std::vector<uint16_t>> seen;
    for (int code = 0x20; code <= c.last; ++code) {
      SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
      // Space must be blank, and it must be the only blank glyph.
      EXPECT_EQ(InkBox(f, code).empty(), code == 0x20);
      std::vector<uint16_t> rows;
      for (int y = 0; y < f.Height; ++y) {
        EXPECT_EQ(Row(f, code, y) & unused, 0);
        rows.push_back(Row(f, code, y));
      }
      // The set refuses a row pattern it already holds, so `second` is false for a duplicate.
      EXPECT_TRUE(seen.insert(rows).second) << "same glyph as an earlier code";
    }
  }
}

TEST(Fonts, LettersShareBaseline) {
  for (const auto& c : kFonts) {
    SCOPED_TRACE(c.name);
    const sFONT& f = *c.font;
    // Rows count downwards, so y1 is the lowest inked row and a descender gives a larger value.
    const int base = InkBox(f, 'H').y1;
    for (char ch : {'E', 'L', 'Z', 'a', 'x', 'z', '1'}) EXPECT_EQ(InkBox(f, ch).y1, base) << ch;
    for (char ch : {'g', 'p', 'q', 'y'}) EXPECT_GT(InkBox(f, ch).y1, base) << ch;
    EXPECT_EQ(InkBox(f, 'H').y0, InkBox(f, 'E').y0);
    // Capitals must start higher than small letters, which means a smaller row number.
    EXPECT_LT(InkBox(f, 'H').y0, InkBox(f, 'x').y0);
  }
}

TEST(Fonts, ExtraGlyph) {
  for (int y = 0; y < 8; ++y) EXPECT_EQ(Row(Font8x8, 0x7F, y), 0x00FF) << "row " << y;

  for (const sFONT* f : {&Font12x12, &Font8x12}) {
    SCOPED_TRACE(testing::Message() << f->Width << "x" << f->Height);
    const Box b = InkBox(*f, 0x7F);
    ASSERT_FALSE(b.empty());
    ASSERT_GE(b.x1 - b.x0, 2);  // room for a hole
    ASSERT_GE(b.y1 - b.y0, 2);
    for (int y = 0; y < f->Height; ++y) {
      for (int x = 0; x < f->Width; ++x) {
        const bool inside = x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1;
        const bool edge = inside && (x == b.x0 || x == b.x1 || y == b.y0 || y == b.y1);
        // Compares the whole cell: the border of the ink box must be set, and both its inside and
        // the area around it must be blank.
        EXPECT_EQ(Pixel(*f, 0x7F, x, y), edge) << "x " << x << " y " << y;
      }
    }
  }
}

}  // namespace
