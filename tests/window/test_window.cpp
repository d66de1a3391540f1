// The panel's window, on SDL's display-less video driver.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "board_fixture.h"
#include "fake_wall.h"
#include "run_board.h"
#include "sim/app/window.h"

namespace {

// Tests share one process environment, so a driver set by dummyDisplay() in an earlier test would
// otherwise still be there when BadUsage expects no display at all.
void noDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) unsetenv(v);
}
void dummyDisplay() {
  noDisplay();
  setenv("SDL_VIDEODRIVER", "dummy", 1);
}

TEST(WindowRun, ShowsTheRunWithoutChangingIt) {
  dummyDisplay();
  std::string shown = tempPath("window.raw"), plain = tempPath("plain.raw");
  BoardRun w = runBoard({"--window", "--window-hold", "0", "--panel-raw", shown});
  BoardRun p = runBoard({"--panel-raw", plain});
  EXPECT_EQ(w.status, 0) << w.err;
  // Rules out two runs that fail alike, which the comparisons below would accept.
  EXPECT_TRUE(w.lastErrLine().starts_with("board: main returned after ")) << w.lastErrLine();
  // Same board time, same console output, same panel.
  EXPECT_EQ(w.lastErrLine(), p.lastErrLine());
  EXPECT_EQ(w.out, p.out);
  std::string a = readFile(shown), b = readFile(plain);
  // 800 x 480 pixels of 2 bytes make 768000 bytes; without this check two missing files, both read
  // as empty, would compare equal.
  EXPECT_EQ(a.size(), 800u * 480u * 2u);
  // Compared as a bool so that a mismatch doesn't print both images.
  EXPECT_TRUE(a == b) << "the panel differs with the window";
}

TEST(WindowRun, BadUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--window", "--window-hold", "soon"}, "board: --window-hold needs a number of at least 0, not 'soon'"},
      {{"--window", "--window-hold", "-1"}, "board: --window-hold needs a number of at least 0, not '-1'"},
      {{"--window-hold", "2"}, "board: --window-hold needs --window"},
      {{"--window"}, "board: --window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set"},
  };
  // Only the last case is about the display; the first two also show that a bad hold value is
  // reported ahead of the missing display.
  noDisplay();
  for (const auto& c : cases) {
    BoardRun r = runBoard(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n") << "nothing runs";
    EXPECT_EQ(r.out, "");
  }
}

class WindowTest : public BoardTest {};

TEST_F(WindowTest, ClosingTheWindowEndsTheRunAtTheNextTick) {
  dummyDisplay();
  FakeWall wall;
  app::PanelWindow window(board(), wall);
  window.start();
  board().advanceTo(app::PanelWindow::kTick);
  board().service();  // a tick with the window open: the run goes on
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  // Pushed after the first tick has been serviced, so only the second can see it; SDL returns 1
  // when the event was queued, 0 when it was filtered out.
  ASSERT_EQ(SDL_PushEvent(&quit), 1) << SDL_GetError();
  try {
    board().advanceTo(2 * app::PanelWindow::kTick);
    board().service();
    FAIL() << "the run went on after the window was closed";
  } catch (const sim::Stopped& s) {
    EXPECT_EQ(s.kind, sim::StopKind::WindowClosed);
    EXPECT_EQ(s.at, 2 * app::PanelWindow::kTick);
  }
}

}  // namespace
