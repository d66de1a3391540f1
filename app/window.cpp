#include "app/window.h"

#include "app/signals.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>

#include "app/options.h"

// Last: Xlib's macros (None, Status, Bool) would clash with names above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace app {

namespace {

constexpr int kWidth = int(sim::Ssd1963::kWidth), kHeight = int(sim::Ssd1963::kHeight);
const char* const kTitle = "board \u2014 800 \u00d7 480 panel";

// SDL would otherwise try every driver it knows and fail with a less helpful message.
bool haveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// Xlib's default handlers end the process when the connection to the X server breaks. Ours
// return, and the exit handler marks the window's display as gone: the run then ends as if the
// window were closed, with every output finished.
int quietIoError(Display*) { return 0; }
void displayWentAway(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

}  // namespace

PanelWindow::PanelWindow(sim::Stm32f407Board& board, WallClock& wall)
    : board_(board),
      pacer_(
          board, kTick, [this] { tick(); }, wall) {
  if (!haveDisplay())
    throw UsageError("--window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set");
  // Ctrl-C ends the program as it does without a window.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The click that brings the window forward is a touch too.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  sdl_ = SDL_Init(SDL_INIT_VIDEO) == 0;
  if (sdl_) {
    window_ = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth,
                               kHeight, 0);
    if (window_) renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (renderer_)
      texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB565, SDL_TEXTUREACCESS_STREAMING,
                                   kWidth, kHeight);
  }
  if (!texture_) {
    std::string why = SDL_GetError();
    close();
    throw UsageError("--window: cannot open a window: " + why);
  }
  // A display that cannot be reached leaves SDL on a driver that shows nothing; nobody could
  // watch the run or close the window. Asked for by name, such a window is for tests.
  std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  invisible_ = driver == "offscreen" || driver == "dummy";
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  if (invisible_ && !(asked && std::string(asked).find(driver) != std::string::npos)) {
    close();
    throw UsageError("--window: no display could be reached (SDL fell back to its '" + driver +
                     "' driver, which shows nothing); check DISPLAY or WAYLAND_DISPLAY");
  }
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11) {
    previousIoError_ = XSetIOErrorHandler(quietIoError);
    XSetIOErrorExitHandler(info.info.x11.display, displayWentAway, &lost_);
    watching_ = true;
  }
  present();
}

PanelWindow::~PanelWindow() { close(); }

void PanelWindow::close() {
  // A dead connection must not be touched again: what SDL set up is left to the process's end.
  if (!lost_) {
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (sdl_) SDL_Quit();
  }
  texture_ = nullptr;
  renderer_ = nullptr;
  window_ = nullptr;
  sdl_ = false;
  if (watching_) XSetIOErrorHandler(previousIoError_);
  watching_ = false;
}

void PanelWindow::start() { pacer_.start(); }

void PanelWindow::tick() { look(true); }

void PanelWindow::whileHalted() {
  look(false);
  pacer_.resume();
}

void PanelWindow::look(bool touch) {
  pollEvents(touch);
  if (lost_) board_.stop(sim::StopKind::WindowClosed, "the window's display went away");
  if (closed_) board_.stop(sim::StopKind::WindowClosed, "window closed");
  // Lost while drawing: seen at the next look.
  if (exposed_ || pacer_.wall().now() - lastPresent_ >= kRefresh) present();
}

void PanelWindow::touchAt(int x, int y) {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return lift();  // dragged off the window
  board_.touch.press(x, y);
  if (!fingerDown_) pressedNow_ = true;  // a new touch, not a drag of one already seen
  fingerDown_ = true;
  liftPending_ = false;
}

void PanelWindow::lift() {
  if (!fingerDown_) return;
  fingerDown_ = false;
  // A click shorter than the time between looks would otherwise never be seen pressed.
  if (pressedNow_)
    liftPending_ = true;
  else
    board_.touch.release();
}

void PanelWindow::pollEvents(bool touch) {
  if (touch) {
    pressedNow_ = false;
    if (liftPending_) board_.touch.release();
    liftPending_ = false;
  }
  SDL_Event e;
  while (!lost_ && SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_MOUSEBUTTONDOWN:
        if (touch && e.button.button == SDL_BUTTON_LEFT) touchAt(e.button.x, e.button.y);
        break;
      case SDL_MOUSEMOTION:
        if (touch && (e.motion.state & SDL_BUTTON_LMASK)) {
          touchAt(e.motion.x, e.motion.y);
        }
        break;
      case SDL_MOUSEBUTTONUP:
        if (touch && e.button.button == SDL_BUTTON_LEFT) lift();
        break;
      case SDL_QUIT:
        closed_ = true;
        break;
      case SDL_KEYDOWN:
        if (e.key.keysym.sym == SDLK_ESCAPE || e.key.keysym.sym == SDLK_q) closed_ = true;
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED) exposed_ = true;
        if (touch && e.window.event == SDL_WINDOWEVENT_LEAVE) lift();
        break;
    }
  }
}

void PanelWindow::present() {
  if (lost_) return;
  // The model's words are RGB565 in host order, as SDL's RGB565 texture takes them.
  SDL_UpdateTexture(texture_, nullptr, board_.panel.frame().data(), kWidth * int(sizeof(uint16_t)));
  SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
  SDL_RenderPresent(renderer_);
  exposed_ = false;
  lastPresent_ = pacer_.wall().now();
}

void PanelWindow::hold(const std::string& title, double holdSeconds) {
  if (closed_ || lost_) return;
  if (invisible_ && holdSeconds < 0) holdSeconds = 0;  // no one could close it
  SDL_SetWindowTitle(window_, title.c_str());
  present();
  auto& wall = pacer_.wall();
  // Beyond 30 years is as good as no limit, and keeps the deadline in range.
  auto end = wall.now() + std::chrono::nanoseconds(int64_t(std::min(holdSeconds, 1e9) * 1e9));
  for (;;) {
    pollEvents(false);  // the run is over: nothing may reach the board now
    if (closed_ || lost_ || caughtSignal()) return;
    if (exposed_) present();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - wall.now()).count();
    if (holdSeconds >= 0 && left <= 0) return;
    SDL_WaitEventTimeout(nullptr, int(holdSeconds < 0 ? 250 : std::min<int64_t>(left, 250)));
  }
}

}  // namespace app
