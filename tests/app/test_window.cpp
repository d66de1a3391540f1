// The panel's window, on SDL's display-less video driver.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "fake_wall.h"
#include "run_board.h"
#include "sim/app/window.h"

namespace {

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
  EXPECT_TRUE(w.lastErrLine().starts_with("board: main returned after ")) << w.lastErrLine();
  // Same board time, same console output, same panel.
  EXPECT_EQ(w.lastErrLine(), p.lastErrLine());
  EXPECT_EQ(w.out, p.out);
  std::string a = readFile(shown), b = readFile(plain);
  EXPECT_EQ(a.size(), 800u * 480u * 2u);
  EXPECT_TRUE(a == b) << "the panel differs with the window";
}

// A window nobody could see is refused before anything runs; one asked for on the dummy
// driver closes when the run is over instead of waiting for a close that cannot come.
TEST(WindowRun, WithoutAVisibleDisplay) {
  noDisplay();
  BoardRun none = runBoard({"--window"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err,
            "board: --window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  setenv("DISPLAY", ":9999", 1);  // no server there: SDL would fall back to its off-screen driver
  // SDL's off-screen driver leaks what it set up for itself; not ours to report.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  BoardRun unreachable = runBoard({"--window"});
  unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_NE(unreachable.err.find("board: --window: no display could be reached"), std::string::npos)
      << unreachable.err;
  EXPECT_EQ(unreachable.out, "") << "nothing runs";
  dummyDisplay();
  BoardRun dummy = runBoard({"--window", "--time-limit", "0.2"});
  EXPECT_EQ(dummy.status, 3) << dummy.err;
  EXPECT_EQ(dummy.lastErrLine(),
            "board: stopped: board time limit of 200 ms reached after 200.0 ms of board time");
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

// A debugger holds the core: board time stands still, the window answers, a press is no touch,
// pacing goes on from where the board stood (no rush to make up the halt), and closing the
// window ends the run at the board time it stood at.
TEST_F(WindowTest, WhileHaltedTheWindowAnswersAndClosingItEndsTheRun) {
  dummyDisplay();
  FakeWall wall;
  app::PanelWindow window(board(), wall);
  window.start();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  board().advanceTo(app::PanelWindow::kTick);
  board().service();
  sim::Femtos haltedAt = board().now();
  SDL_Event press{};
  press.type = SDL_MOUSEBUTTONDOWN;
  press.button.button = SDL_BUTTON_LEFT;
  press.button.x = 10;
  press.button.y = 20;
  ASSERT_EQ(SDL_PushEvent(&press), 1) << SDL_GetError();
  wall.pass(std::chrono::seconds(10));  // the user looks at the debugger for a while
  window.whileHalted();
  EXPECT_FALSE(board().touch.pressed()) << "the board does not run to see a press";
  EXPECT_EQ(board().now(), haltedAt);
  int sleeps = wall.sleeps;
  board().advanceTo(haltedAt + 2 * app::PanelWindow::kTick);
  board().service();  // the next tick, paced from the halt on: the board is ahead, it sleeps
  EXPECT_GT(wall.sleeps, sleeps);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&quit), 1) << SDL_GetError();
  sim::Femtos closedAt = board().now();
  try {
    window.whileHalted();
    FAIL() << "the run went on after the window was closed";
  } catch (const sim::Stopped& s) {
    EXPECT_EQ(s.kind, sim::StopKind::WindowClosed);
    EXPECT_EQ(s.at, closedAt);
  }
}

// ---- the mouse as a finger on the touch panel

SDL_Event mouseButton(uint32_t type, uint8_t button, int x, int y) {
  SDL_Event e{};
  e.type = type;
  e.button.button = button;
  e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.button.x = x;
  e.button.y = y;
  return e;
}
SDL_Event down(int x, int y, uint8_t button = SDL_BUTTON_LEFT) {
  return mouseButton(SDL_MOUSEBUTTONDOWN, button, x, y);
}
SDL_Event up(int x, int y) { return mouseButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, x, y); }
SDL_Event drag(int x, int y, uint32_t buttons = SDL_BUTTON_LMASK) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.state = buttons;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}
SDL_Event leave() {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_LEAVE;
  return e;
}

// What a conversion of one channel gives, clocked out as the firmware's driver does it.
uint16_t convert(sim::Ads7843& touch, uint8_t channel) {
  touch.select(true);
  touch.exchange(uint8_t(0x80 | channel << 4));  // 12 bits, differential, power-down between
  uint16_t hi = touch.exchange(0), lo = touch.exchange(0);
  touch.select(false);
  return uint16_t(((hi << 8) | lo) >> 3);
}

using Touch = std::optional<std::pair<int, int>>;  // pressed at (x, y), or lifted

class WindowTouchTest : public BoardTest {
 protected:
  Touch seen() {
    auto& t = board().touch;
    if (!t.pressed()) return std::nullopt;
    uint16_t rx = convert(t, sim::Ads7843::kChannelX), ry = convert(t, sim::Ads7843::kChannelY);
    for (int x = 0; x < sim::Ads7843::kWidth; ++x)
      for (int y = 0; y < sim::Ads7843::kHeight; ++y)
        if (t.rawForColumn(x) == rx && t.rawForRow(y) == ry) return std::pair{x, y};
    return std::pair{-1, -1};  // pressed somewhere no pixel maps to
  }
  // Lets the board take its next look at the window; reports the panel after it.
  Touch look() {
    board().advanceTo(++ticks_ * app::PanelWindow::kTick);
    board().service();
    return seen();
  }
  int ticks_ = 0;
};

TEST_F(WindowTouchTest, TheLeftButtonIsAFingerAtThatPixel) {
  dummyDisplay();
  FakeWall wall;
  app::PanelWindow window(board(), wall);
  window.start();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);  // what the window system said on opening
  struct Step {
    const char* what;
    std::vector<SDL_Event> events;
    Touch expected;
  };
  const Step steps[] = {
      {"button down", {down(100, 200)}, std::pair{100, 200}},
      {"held, no news", {}, std::pair{100, 200}},
      {"dragged", {drag(300, 201), drag(640, 50)}, std::pair{640, 50}},
      {"button up", {up(640, 50)}, std::nullopt},
      {"moved without a button", {drag(300, 300, 0)}, std::nullopt},
      {"other buttons",
       {down(5, 5, SDL_BUTTON_RIGHT), down(6, 6, SDL_BUTTON_MIDDLE)},
       std::nullopt},
      {"the far corner", {down(799, 479)}, std::pair{799, 479}},
      {"dragged off the window", {drag(800, 100)}, std::nullopt},
      {"back on it, button still down", {drag(0, 0)}, std::pair{0, 0}},
      {"pointer leaves", {drag(10, 10), leave()}, std::nullopt},
      {"up after leaving", {up(10, 10)}, std::nullopt},
      {"a click within one look", {down(20, 30), up(20, 30)}, std::pair{20, 30}},
      {"... is lifted at the next", {}, std::nullopt},
      {"up then down again", {down(1, 2), up(1, 2), down(3, 4)}, std::pair{3, 4}},
      {"still held", {}, std::pair{3, 4}},
  };
  for (const Step& s : steps) {
    for (SDL_Event e : s.events) ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    EXPECT_EQ(look(), s.expected) << s.what;
  }
}

TEST_F(WindowTouchTest, NothingReachesThePanelAfterTheRun) {
  dummyDisplay();
  FakeWall wall;
  app::PanelWindow window(board(), wall);
  window.start();
  SDL_Event e = down(50, 60);
  ASSERT_EQ(SDL_PushEvent(&e), 1);
  window.hold("ended", 0);
  EXPECT_FALSE(board().touch.pressed());
}

}  // namespace
