#pragma once
#include <chrono>
#include <string>

#include "app/pacer.h"
#include "sim/board/stm32f407.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct _XDisplay;

namespace app {

// The panel in a window on the PC's screen, pixel for pixel, while the firmware runs and
// after. While it is open, board time keeps to real time, so the drawing is seen as it
// progresses. Closing the window (or Escape, q) ends the run, as StopKind::WindowClosed.
// While the run goes on, the left mouse button on the window is a finger on the touch panel
// at that pixel: pressed with the button, following a drag, lifted with the button or when
// the pointer leaves the window. The board takes what happened at each of its looks.
// When the X server goes away under the window, the run ends as if it were closed.
class PanelWindow {
 public:
  static constexpr sim::Femtos kTick = sim::kFsPerSecond / 60;  // board time between looks
  static constexpr std::chrono::milliseconds kRefresh{33};      // real time between pictures

  // Opens the window; without a display, or when none can be opened or reached, a UsageError.
  explicit PanelWindow(sim::Stm32f407Board& board, WallClock& wall = WallClock::steady());
  ~PanelWindow();
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // From now on the window follows the frame memory and board time keeps to real time.
  void start();
  // After the run: shows the final frame with `title` until the user closes the window or
  // `holdSeconds` of real time have passed (negative: no limit; none on an invisible window,
  // such as SDL's dummy driver's). At once if it is closed.
  void hold(const std::string& title, double holdSeconds);
  // While a debugger holds the core: the window stays drawn and answers, mouse presses are not
  // touches (the board does not run to see them), and closing it ends the run.
  void whileHalted();

 private:
  void tick();
  // One look at the window: its events, its picture, and whether the run ends here.
  void look(bool touch);
  // `touch`: mouse events reach the touch panel (only while the firmware runs).
  void pollEvents(bool touch);
  void touchAt(int x, int y);
  void lift();
  void present();
  void close();

  sim::Stm32f407Board& board_;
  Pacer pacer_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  bool sdl_ = false;
  bool invisible_ = false;  // on a video driver that shows nothing
  bool closed_ = false;     // the user asked for the window to go
  bool exposed_ = false;    // the window system lost what was shown
  bool lost_ = false;       // the connection to the display broke: no call may touch it now
  bool watching_ = false;   // our handlers for a broken X connection are installed
  int (*previousIoError_)(_XDisplay*) = nullptr;
  std::chrono::nanoseconds lastPresent_{};
  bool fingerDown_ = false;   // the button went down on the window and is held
  bool pressedNow_ = false;   // pressed during the look being taken
  bool liftPending_ = false;  // lifted in the same look: the board sees it at the next one
};

}  // namespace app
