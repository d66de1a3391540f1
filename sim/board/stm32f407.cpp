/*
 * Builds the board's parts and wires them together through callbacks, so that a pin change, a
 * clock change or a reset reaches the parts concerned. The callbacks hold `this` or references to
 * members, so the board must outlive them and stay at one address.
 */
#include "sim/board/stm32f407.h"

namespace sim {

template <class P>
void Stm32f407Board::fit(P& p) {
  fsmc.attach(p);
  // The present level is passed on first; the watch covers the changes after it.
  p.resetLine(gpio('B').level(1));
  gpio('B').watch(1, [&p](unsigned, bool level) { p.resetLine(level); });
  p.pf7Line(gpio('F').level(7));
  gpio('F').watch(7, [&p](unsigned, bool level) { p.pf7Line(level); });
}

Stm32f407Board::Stm32f407Board(const BoardConfig& config)
    : rcc(*this, config.crystal),
      pwr(*this),
      flash(*this, rcc),
      fsmc(*this, rcc),
      panel(config.panelId),
      ili932x(config.panelId),
      usart1(*this, rcc),
      console(*this, usart1),
      dma1(*this, rcc, Dma::kDma1),
      dma2(*this, rcc, Dma::kDma2),
      sdio(*this, rcc, dma2),
      spi3(*this, rcc),
      touch(kTouchPanel),
      pen(*this, "spi3", "pen", 1, 0) {
  // First in the body: until then gpio_ holds null pointers, which gpio() would dereference.
  for (unsigned p = 0; p < gpio_.size(); ++p) gpio_[p] = std::make_unique<Gpio>(*this, p);
  rcc.onClocksChanged([this] { flash.checkWaitStates(); });
  if (Ili932x::answersTo(config.panelId))
    fit(ili932x);
  else
    fit(panel);
  auto routedToUsart1 = [this](unsigned pin) {
    // The inner function reads the pin's mode when it is called, so it follows the firmware's
    // reconfiguring.
    return [this, pin] {
      return gpio('A').mode(pin) == Gpio::Alternate && gpio('A').alternate(pin) == 7;
    };
  };
  usart1.connect(&console);
  usart1.wireTx(routedToUsart1(9));
  usart1.wireRx(routedToUsart1(10));
  spi3.attach(&touch);
  spi3.chipSelect(gpio('A').level(15));
  gpio('A').watch(15, [this](unsigned, bool level) { spi3.chipSelect(level); });
  auto routedToSpi3 = [this](char port, unsigned pin) {
    return gpio(port).mode(pin) == Gpio::Alternate && gpio(port).alternate(pin) == 6;
  };
  spi3.wire([=] { return routedToSpi3('B', 3) && routedToSpi3('B', 4) && routedToSpi3('C', 12); });
  pen.report(now(), gpio('C').level(5));
  gpio('C').watch(5, [this](unsigned, bool level) { pen.report(now(), level); });
  // Drives PC5, whose watch above passes the level on to the pen probe.
  touch.onPenIrq([this](bool asserted) {
    if (asserted)
      gpio('C').drive(5, false);
    else
      gpio('C').release(5);  // open drain: the pin's pull-up brings it high
  });
  rcc.onPeripheralReset([this](uint32_t rstr, uint32_t bits) {
    if (rstr == Rcc::APB1RSTR && (bits & Spi::kSpi3Apb1Bit)) spi3.peripheralReset();
    if (rstr == Rcc::APB2RSTR && (bits & Sdio::kApb2Bit)) sdio.peripheralReset();
    // Both controllers share this register, so one write can reset both.
    if (rstr == Rcc::AHB1RSTR && (bits & Dma::kDma1.clockBit)) dma1.peripheralReset();
    if (rstr == Rcc::AHB1RSTR && (bits & Dma::kDma2.clockBit)) dma2.peripheralReset();
  });
}

}  // namespace sim
