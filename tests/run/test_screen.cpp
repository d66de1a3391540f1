// The test screen as the `board` command leaves it on the panel files.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run_board.h"

namespace {

// Panel size in pixels. A raw dump holds two bytes for each, so a frame is 800 * 480 * 2 = 768,000
// bytes.
constexpr int kWidth = 800, kHeight = 480;

// Pixels lie row by row, low byte first: (1, 2) starts at byte 2 * (2 * 800 + 1) = 3202. The
// uint8_t casts stop a signed char from spreading its sign bit into the other byte. There is no
// bounds check, so callers confirm the frame size first.
uint16_t rawPixel(const std::string& raw, int x, int y) {
  size_t i = 2 * (size_t(y) * kWidth + size_t(x));
  return uint16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8));
}

// The run stops during the pause after the test screen, before any later phase draws.
TEST(TestScreen, PanelAfterTheTestScreen) {
  std::string raw = tempPath("screen.raw"), png = tempPath("screen.png");
  BoardRun r = runBoard({"--panel-raw", raw, "--panel", png, "--time-limit", "2"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.lastErrLine().find("board time limit of 2000 ms reached"), std::string::npos)
      << r.lastErrLine();
  std::string frame = readFile(raw);
  // Fatal, because rawPixel below indexes the string unchecked.
  ASSERT_EQ(frame.size(), size_t(kWidth * kHeight * 2));

  // From the top bit down: five bits of red, six of green, five of blue. Yellow is 31, 63, 0.
  const uint16_t blue = 0x001F, yellow = 0xFFE0, black = 0x0000, red = 0xF800, white = 0xFFFF;
  // Many points sit in pairs on either side of an edge, such as x 19 and 20 or 759 and 760, so a
  // shape shifted by one pixel fails.
  const struct {
    const char* what;
    int x, y;
    uint16_t color;
  } pixels[] = {
      {"blue screen", 0, 0, blue},
      {"blue screen", 799, 479, blue},
      {"yellow area", 20, 30, yellow},
      {"yellow area", 780, 450, yellow},
      {"outside the yellow area", 19, 30, blue},
      {"outside the yellow area", 781, 450, blue},
      {"first line", 40, 60, black},
      {"first line", 759, 60, black},
      {"after the first line", 760, 60, yellow},
      {"second line", 754, 61, black},
      {"after the second line", 755, 61, yellow},
      {"rectangle", 180, 200, black},
      {"rectangle", 400, 360, black},
      {"rectangle", 320, 360, black},
      {"inside the rectangle", 380, 340, yellow},
      {"slanted line", 50, 70, red},
      {"slanted line", 360, 400, red},
      {"circle, first point", 200, 300, black},
      {"circle", 100, 200, black},
      {"circle past column 255", 44, 200, black},
      {"no circle right of column 255", 295, 170, yellow},
      {"@ cell", 250, 180, white},
      {"@ ink", 255, 181, black},
      {"leading blank of the first caption", 31, 116, white},
      {"leading blank of the first caption", 78, 139, white},
      {"H, black before the colour changes", 82, 117, black},
      {"!", 247, 117, black},
      {"*, red", 35, 245, red},
      {"L, red", 98, 241, red},
      {"trailing blank of the second caption", 222, 263, white},
      {"after the second caption", 223, 263, yellow},
  };
  for (const auto& p : pixels)
    EXPECT_EQ(rawPixel(frame, p.x, p.y), p.color) << p.what << " at " << p.x << "," << p.y;

  // The picture shows the same pixels, each field widened to 8 bits.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << image.message;
  ASSERT_EQ(image.width, unsigned(kWidth));
  ASSERT_EQ(image.height, unsigned(kHeight));
  image.format = PNG_FORMAT_RGB;
  // The size depends on the format as well as on width and height, so the format must be set
  // first: 800 * 480 * 3 = 1,152,000 bytes.
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
  // Counted rather than expected one by one, so a wrong conversion gives one failure instead of up
  // to 384,000.
  size_t mismatches = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint16_t v = rawPixel(frame, x, y);
      unsigned r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
      const uint8_t* q = &rgb[3 * (size_t(y) * kWidth + size_t(x))];
      // The top bits of a field are repeated in the low ones, so full scale stays full: 31 becomes
      // 248 | 7 = 255, and 16 becomes 128 | 4 = 132. The || chain adds at most 1 per pixel.
      mismatches += q[0] != ((r5 << 3) | (r5 >> 2)) || q[1] != ((g6 << 2) | (g6 >> 4)) ||
                    q[2] != ((b5 << 3) | (b5 >> 2));
    }
  EXPECT_EQ(mismatches, 0u);
}

TEST(TestScreen, PanelOptions) {
  // 0x10000 is one above the largest 16-bit value, -1 is below the range and 9325h ends in a stray
  // letter.
  const struct {
    std::vector<std::string> args;
    std::string needle;
  } bad[] = {
      {{"--panel-id", "0x10000"}, "--panel-id needs a 16-bit value"},
      {{"--panel-id", "-1"}, "--panel-id needs a 16-bit value"},
      {{"--panel-id", "9325h"}, "--panel-id needs a 16-bit value"},
      {{"--panel", "/nonexistent-dir/p.png"}, "cannot write panel"},
      {{"--panel-raw", "/nonexistent-dir/p.raw"}, "cannot write panel"},
  };
  for (const auto& c : bad) {
    BoardRun r = runBoard(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
  }
  BoardRun help = runBoard({"--help"});
  for (const char* opt : {"--panel FILE.png", "--panel-raw FILE", "--panel-id VALUE"})
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;

  // An ILI932x answer: the model records registers and draws nothing, and the files are
  // still written when main returns.
  std::string raw = tempPath("ili.raw");
  BoardRun r = runBoard({"--panel-id", "0x9325", "--panel-raw", raw});
  EXPECT_EQ(r.status, 0) << r.err;
  // delay(1000) alone is 100,000,000 passes of 7 cycles at 168 MHz.
  std::string last = r.lastErrLine();
  // The number starts 7 characters on, the length of " after "; stod stops at the first character
  // that cannot belong to it.
  double ms = std::stod(last.substr(last.find(" after ") + 7));
  // 700,000,000 cycles at 168,000 per millisecond are about 4,167 ms.
  EXPECT_GT(ms, 1e8 * 7 / 168e3) << last;
  std::string frame = readFile(raw);
  ASSERT_EQ(frame.size(), size_t(kWidth * kHeight * 2));
  // No byte differs from zero, so the whole frame is still black.
  EXPECT_EQ(frame.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
