// The panel's window, on SDL's display-less video driver.
#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "fake_wall.h"
#include "run_board.h"
#include "app/window.h"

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

// An X server of our own on a free display; display() is empty when none could be started.
class Xvfb {
 public:
  Xvfb() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(ready[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(ready[1]);
    // Xvfb writes the display's number once it takes clients.
    char buf[16];
    for (ssize_t n; (n = read(ready[0], buf, sizeof buf)) > 0;) display_.append(buf, size_t(n));
    close(ready[0]);
    while (!display_.empty() && display_.back() == '\n') display_.pop_back();
    if (!display_.empty()) display_ = ":" + display_;
  }
  ~Xvfb() { kill(); }
  const std::string& display() const { return display_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The X server dies under the window: the run ends as if it were closed, every output
// finished, the last line saying why. The console's pseudo-terminal holds the run at its start
// while the server is killed, so the window's first look finds it gone.
TEST(WindowRun, DisplayGoingAwayEndsTheRunWithEveryOutput) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  noDisplay();
  setenv("DISPLAY", x.display().c_str(), 1);
  // What SDL set up on the dead connection is left to the process's end, on purpose.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  const std::string panel = tempPath("gone.png"), raw = tempPath("gone.raw"),
                    trace = tempPath("gone.trace");
  for (const auto& f : {panel, raw, trace}) std::filesystem::remove(f);
  const std::string waiting = "board: console on ", starts = ": the board starts";
  const std::string gone = "board: the window's display went away";
  int terminal = -1;
  RunSetup setup;
  setup.onErr = [&](const std::string& err) {
    size_t at = err.find(waiting), end = err.find(starts);
    if (terminal < 0 && at != std::string::npos && end != std::string::npos) {
      x.kill();
      std::string pty = err.substr(at + waiting.size(), end - at - waiting.size());
      terminal = open(pty.c_str(), O_RDWR | O_NOCTTY);  // the board starts
      ASSERT_GE(terminal, 0) << pty;
    }
    if (terminal >= 0 && err.find(gone) != std::string::npos && err.back() == '\n') {
      close(terminal);  // the run waits for its terminal to close
      terminal = -2;
    }
  };
  BoardRun r = runBoard(
      {"--window", "--uart", "pty", "--panel", panel, "--panel-raw", raw, "--trace", trace}, setup);
  unsetenv("ASAN_OPTIONS");
  if (terminal >= 0) close(terminal);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lastErrLine(), gone + " after 16.7 ms of board time") << r.err;
  std::string png = readFile(panel);
  ASSERT_GT(png.size(), 12u);
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND") << "the picture is whole";
  EXPECT_EQ(readFile(raw).size(), 800u * 480 * 2);
  std::string t = readFile(trace);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\n') << "the trace's buffered tail is written";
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
