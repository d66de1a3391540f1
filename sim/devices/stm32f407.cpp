/*
 * Builds the board: constructs the peripherals, creates the nine GPIO ports and connects pins,
 * panel, console and reset bits through callbacks. The ports must exist before the wiring that
 * follows, since gpio() dereferences their pointers.
 */
#include "sim/devices/stm32f407.h"

namespace sim {

Stm32f407Board::Stm32f407Board(const BoardConfig& config)
    : rcc(*this, config.crystal), pwr(*this), flash(*this), fsmc(*this, rcc), panel(config.panelId),
      usart1(*this, rcc), dma1(*this, rcc, Dma::kDma1), dma2(*this, rcc, Dma::kDma2), sdio(*this, rcc, dma2) {
  for (unsigned p = 0; p < gpio_.size(); ++p) gpio_[p] = std::make_unique<Gpio>(*this, p);
  fsmc.attach(panel);
  // Watchers hear only changes, so the panel is given the present level first.
  panel.resetLine(gpio('B').level(1));
  gpio('B').watch(1, [this](unsigned, bool level) { panel.resetLine(level); });
  panel.pf7Line(gpio('F').level(7));
  gpio('F').watch(7, [this](unsigned, bool level) { panel.pf7Line(level); });
  auto routedToUsart1 = [this](unsigned pin) {
    // Evaluated when called, so later pin reconfiguration counts.
    return [this, pin] { return gpio('A').mode(pin) == Gpio::Alternate && gpio('A').alternate(pin) == 7; };
  };
  usart1.wireTx(routedToUsart1(9));
  usart1.wireRx(routedToUsart1(10));
  rcc.onPeripheralReset([this](uint32_t rstr, uint32_t bits) {
    if (rstr == Rcc::APB2RSTR && (bits & Sdio::kApb2Bit)) sdio.peripheralReset();
    if (rstr == Rcc::AHB1RSTR && (bits & (1u << 21))) dma1.peripheralReset();
    if (rstr == Rcc::AHB1RSTR && (bits & (1u << 22))) dma2.peripheralReset();
  });
}

}  // namespace sim
