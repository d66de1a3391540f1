/*
 * Wires the simulated microcontroller to its panel, console, touch controller and pen line. The
 * constructor passes pin levels on to the parts and registers the state and event kinds under
 * fixed names. Only the panel model that answers to the configured id is wired. Touches are queued
 * as events carrying one 64-bit number.
 */
#include "sim/board/stm32f407.h"

namespace sim {

namespace {
constexpr unsigned kPanelSelectLine = 15;  // the panel's register select on FSMC A15
constexpr char kPenPort = 'C';
constexpr unsigned kPenPin = 5;
}  // namespace

// Each line gets the pin's present level as well as a watch, so the part does not depend on a
// later change to learn it.
template <class P>
void Stm32f407Board::fit(P& p) {
  fsmc.attach(p, kPanelSelectLine);
  p.resetLine(gpio('B').level(1));
  gpio('B').watch(1, [&p](unsigned, bool level) { p.resetLine(level); });
  p.pf7Line(gpio('F').level(7));
  gpio('F').watch(7, [&p](unsigned, bool level) { p.pf7Line(level); });
}

Stm32f407Board::Stm32f407Board(const BoardConfig& config)
    : Stm32f407(config.crystal),
      panel(config.panelId),
      ili932x(config.panelId),
      console(*this, usart1),
      touch(kTouchPanel),
      pen(*this, "spi3", "pen") {
  // The fitted panel's state (the other one never changes); the wiring keeps none of its own:
  // the pen line's and the panel reset's levels live in the ports and the parts.
  if (Ili932x::answersTo(config.panelId)) {
    fit(ili932x);
    state().add("ili932x", 1, [this](StateArchive& a) { ili932x.state(a); });
  } else {
    fit(panel);
    state().add("panel", 1, [this](StateArchive& a) { panel.state(a); });
  }
  // Function 7 is USART1 on these pins. The returned test reads the pin set-up whenever it is
  // called, so it follows firmware that remaps the pins.
  auto routedToUsart1 = [this](unsigned pin) {
    return [this, pin] {
      return gpio('A').mode(pin) == Gpio::Alternate && gpio('A').alternate(pin) == 7;
    };
  };
  usart1.connect(&console);
  usart1.wireTx(routedToUsart1(9));
  usart1.wireRx(routedToUsart1(10));
  spi3.attach(&touch);
  state().add("touch", 1, [this](StateArchive& a) { touch.state(a); });
  pressKind_ = events().kind("touch.press", [this](uint64_t xy) {
    // Undoes the packing of pressAt(): x from the upper half, y from the lower, with the sign
    // restored.
    touch.press(int32_t(uint32_t(xy >> 32)), int32_t(uint32_t(xy)));
  });
  releaseKind_ = events().kind("touch.release", [this](uint64_t) { touch.release(); });
  scriptPress_ = events().kind("touch-script.press", [this](uint64_t press) {
    if (script_) script_->begin(press);
  });
  scriptRelease_ = events().kind("touch-script.release", [this](uint64_t press) {
    if (script_) script_->end(press);
  });
  state().add("touch-script", 1, [this](StateArchive& a) {
    bool playing = script_ != nullptr;
    // When loading, this replaces playing with the saved value, so the next test compares the
    // saved run with this board.
    a(playing);
    if (a.isLoading() && playing != (script_ != nullptr))
      throw StateError(playing ? "the state plays a touch script, this board none"
                               : "this board plays a touch script, the state none");
    if (script_) script_->state(a);
  });
  spi3.chipSelect(gpio('A').level(15));
  gpio('A').watch(15, [this](unsigned, bool level) { spi3.chipSelect(level); });
  auto routedToSpi3 = [this](char port, unsigned pin) {
    return gpio(port).mode(pin) == Gpio::Alternate && gpio(port).alternate(pin) == 6;
  };
  // Function 6 is SPI3; clock and both data pins must all be routed to it.
  spi3.wire([=] { return routedToSpi3('B', 3) && routedToSpi3('B', 4) && routedToSpi3('C', 12); });
  gpio(kPenPort).showOn(kPenPin, pen);
  touch.onPenIrq([this](bool asserted) {
    if (asserted)
      gpio(kPenPort).drive(kPenPin, false);
    else
      gpio(kPenPort).release(kPenPin);  // open drain: only a pull brings it high
  });
}

void Stm32f407Board::onPenLineRead(std::function<void()> fn) {
  gpio(kPenPort).onInputRead(std::move(fn));
}

void Stm32f407Board::pressAt(Femtos at, int x, int y) {
  // x = 100, y = 200 packs to 0x00000064000000C8. The cast to uint32_t keeps a negative y from
  // spreading its sign bits over x.
  events().schedule(at, pressKind_, uint64_t(uint32_t(x)) << 32 | uint32_t(y));
}

void Stm32f407Board::releaseAt(Femtos at) { events().schedule(at, releaseKind_); }

}  // namespace sim
