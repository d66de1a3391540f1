// The touch canvas as a user sees it: whole runs of `board`, the final panel compared with
// the screen the canvas's rules give, pixel for pixel.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "TouchPanel/TouchPanel.h"
#include "User/main.h"
#include "run_board.h"

namespace {

constexpr unsigned kW = 800, kH = 480, kTile = 1600;
constexpr uint16_t kWhite = 0xFFFF, kRed = 0xF800, kMark = 0x00FF;
using Frame = std::vector<uint16_t>;

uint16_t tileWord(unsigned n) { return uint16_t(image[2 * n] | image[2 * n + 1] << 8); }

// Writes a pixel stream into a window the way the panel does: row by row, wrapping to the
// window's start, dropping what lies off the panel.
struct Stream {
  Frame& f;
  unsigned x1, y1, x2, y2, pos = 0;
  void put(uint16_t v) {
    unsigned w = x2 - x1 + 1, n = pos++ % (w * (y2 - y1 + 1));
    unsigned x = x1 + n % w, y = y1 + n / w;
    if (x < kW && y < kH) f[y * kW + x] = v;
  }
};

void paintTile(Frame& f, unsigned k, unsigned j, unsigned from = 0) {
  Stream s{f, j * 40, k * 40, j * 40 + 39, k * 40 + 39};
  s.pos = from;
  for (unsigned i = from; i < kTile; ++i) s.put(tileWord(i));
}

void glyph(Frame& f, unsigned x, unsigned g) {
  Stream s{f, x, 0, x + 31, 32};
  for (unsigned b = 0; b < 132 * 8; ++b)
    s.put((hanzi[g * 132 + b / 8] >> (7 - b % 8)) & 1 ? kRed : kWhite);
}

Frame untouched() {
  Frame f(kW * kH, kWhite);
  glyph(f, 200, 0);
  glyph(f, 250, 1);
  for (unsigned k = 1; k <= 10; ++k)
    for (unsigned j = 0; j < 20; ++j) paintTile(f, k, j);
  return f;
}

Frame readPanel(const std::string& path) {
  std::string raw = readFile(path);
  Frame f(kW * kH);
  if (raw.size() != f.size() * 2) return {};
  for (size_t n = 0; n < f.size(); ++n)
    f[n] = uint16_t(uint8_t(raw[2 * n]) | uint8_t(raw[2 * n + 1]) << 8);
  return f;
}

// Where two frames differ, in words: the count and the first place.
std::string diff(const Frame& got, const Frame& want) {
  if (got.size() != want.size()) return "panel file missing or of the wrong size";
  size_t n = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i] && n++ == 0) first = i;
  if (n == 0) return "";
  return std::to_string(n) + " pixels differ, first at (" + std::to_string(first % kW) + ", " +
         std::to_string(first / kW) + ")";
}

// A run with a touch script; the poll numbers count from the first of the canvas (no read
// of the pen-down line comes before it).
Frame run(const std::string& script) {
  std::string panel = tempPath("panel.raw"), touch = tempPath("touch.txt");
  std::ofstream(touch) << script;
  BoardRun r = runBoard({"--panel-raw", panel, "--touch", touch});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.lastErrLine().starts_with("board: main returned after ")) << r.lastErrLine();
  EXPECT_EQ(r.out, " disk_initialize:1\r\nf_mount:0\r\n");
  return readPanel(panel);
}

unsigned poll(unsigned tile, unsigned i) { return tile * kTile + i + 1; }

TEST(Canvas, PaintsAllTilesWithTheHeaderWordsFirst) {
  EXPECT_EQ(tileWord(0), 0x1000);
  EXPECT_EQ(tileWord(1), 0x0028);
  EXPECT_EQ(tileWord(2), 0x0028);
  EXPECT_EQ(tileWord(3), 0x1B01);
  EXPECT_EQ(diff(run(""), untouched()), "");
}

TEST(Canvas, PressWithoutMarkSendsTheTileRestToTheFullScreenWindow) {
  // Seen by the canvas's poll only: point() finds the panel released and draws nothing.
  Frame f(kW * kH, kWhite);
  Stream s{f, 0, 0, kW - 1, kH - 1, kW * kH};  // after the white fill: row 0 again
  for (unsigned i = 1000; i < kTile; ++i) s.put(tileWord(i));
  for (unsigned t = 21; t < 200; ++t) paintTile(f, 1 + t / 20, t % 20);
  EXPECT_EQ(
      diff(run("press 400 300 at-poll " + std::to_string(poll(20, 1000)) + " hold-polls 1\n"), f),
      "");
}

TEST(Canvas, PressWithMarksSendsTheTileRestToTheLastMark) {
  // Five polls pressed: the canvas's and four of point()'s, each drawing the text and a mark.
  Frame f(kW * kH, kWhite);
  Stream mark{f, 600, 10, 602, 12};
  for (int n = 0; n < 9; ++n) mark.put(kMark);
  for (unsigned i = 700; i < kTile; ++i) mark.put(tileWord(i));
  for (unsigned t = 1; t < 200; ++t) paintTile(f, 1 + t / 20, t % 20);
  Frame got = run("press 600 10 at-poll " + std::to_string(poll(0, 700)) + " hold-polls 5\n");
  EXPECT_EQ(diff(got, f), "");
}

TEST(Canvas, PressDuringTheLastTileEndsInTheLastWindow) {
  Frame f(kW * kH, kWhite);
  Stream s{f, 0, 0, kW - 1, kH - 1, kW * kH};
  for (unsigned i = 1500; i < kTile; ++i) s.put(tileWord(i));
  EXPECT_EQ(
      diff(run("press 10 10 at-poll " + std::to_string(poll(199, 1500)) + " hold-polls 1\n"), f),
      "");
}

TEST(Canvas, PressAfterTheLastPollChangesNothing) {
  EXPECT_EQ(diff(run("press 400 200 at-poll " + std::to_string(poll(200, 0)) + " hold-polls 100\n"),
                 untouched()),
            "");
}

}  // namespace
