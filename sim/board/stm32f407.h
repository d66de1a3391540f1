#pragma once
#include <functional>

#include "sim/core/probe.h"
#include "sim/parts/ads7843.h"
#include "sim/parts/ili932x.h"
#include "sim/parts/ssd1963.h"
#include "sim/parts/terminal.h"
#include "sim/soc/stm32f407.h"

namespace sim {

// The resistive panel fitted over the screen: the raw counts its axes read at the screen's
// edges. The firmware's touch mapping is made for this panel (a test holds the two together).
inline constexpr Ads7843::Panel kTouchPanel{{3904.7, 144.7}, {3797.5, 197.5}};

struct BoardConfig {
  bool crystal = true;  // the 8 MHz crystal is fitted
  // What the panel controller answers to the identification read: 0x9320 and 0x9325 fit an
  // ILI932x in place of the SSD1963.
  uint16_t panelId = 0x0000;
};

// The demonstration board: the chip and what hangs on its pins and buses.
class Stm32f407Board : public Stm32f407 {
 public:
  explicit Stm32f407Board(const BoardConfig& config = {});

  // The panel on FSMC bank 1 region 4 (NE4), register select on A15, reset on PB1: the
  // SSD1963, whose frame is the board's picture, or the ILI932x the identification asks for
  // (the SSD1963 then stays off the bus).
  Ssd1963 panel;
  Ili932x ili932x;
  Terminal console;  // on usart1: TX on PA9, RX on PA10 (alternate function 7)
  // On SPI3 (SCK PB3, MISO PB4, MOSI PC12, alternate function 6), chip select PA15, PENIRQ
  // on PC5 (open drain; the board has no pull-up of its own).
  Ads7843 touch;
  Probe pen;  // spi3.pen: the PENIRQ line, as PC5 shows it

  // The card in the SD slot; nullptr empties it.
  void attachCard(SdBus* card) { sdio.attach(card); }
  // Called on every read of the port register the firmware samples the pen-down line in,
  // before the value is taken (a peek is not a read).
  void onPenLineRead(std::function<void()> fn);
  // A press at screen position (x, y), or the panel released, at board time `at`: events of
  // kinds "touch.press" and "touch.release", so that a saved state holds them.
  void pressAt(Femtos at, int x, int y);
  void releaseAt(Femtos at);

  // A script of presses played on the panel (the board command's --touch). The board has its
  // events' kinds ("touch-script.press", "touch-script.release", the press's index their
  // argument) and its section "touch-script" once, for whichever script plays now.
  class TouchScript {
   public:
    virtual void begin(uint64_t press) = 0;
    virtual void end(uint64_t press) = 0;
    virtual void state(StateArchive& a) = 0;

   protected:
    ~TouchScript() = default;
  };
  // `script` plays from now on (nullptr: none does).
  void playTouchScript(TouchScript* script) { script_ = script; }
  void scriptPressAt(Femtos at, uint64_t press) { events().schedule(at, scriptPress_, press); }
  void scriptReleaseAt(Femtos at, uint64_t press) { events().schedule(at, scriptRelease_, press); }

 private:
  template <class P>
  void fit(P& p);  // puts `p` on the panel bus, its reset and PF7 inputs
  EventQueue::Kind pressKind_, releaseKind_, scriptPress_, scriptRelease_;
  TouchScript* script_ = nullptr;
};

}  // namespace sim
