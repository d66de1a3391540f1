/*
 * Assembles the chip from the peripheral rows: the constructor builds the models, maps them on the
 * bus with their state sections, and then connects RCC's clock and reset callbacks to them.
 */
#include "sim/soc/stm32f407.h"

#include <cctype>

namespace sim {

namespace soc {

// This list is separate from the place() calls in the constructor, so a new peripheral has to be
// added in both.
std::vector<Peripheral> peripherals() {
  std::vector<Peripheral> rows{kRcc,    kPwr,  kFlash, kFsmc, kFsmcRegion4,
                               kUsart1, kDma1, kDma2,  kSdio, kSpi3};
  for (unsigned p = 0; p < kGpioPorts; ++p) rows.push_back(gpio(p));
  return rows;
}

}  // namespace soc

using namespace soc;

// Members are built in the order the class declares them: rcc comes first because the others take
// it, and the DMA controllers come before sdio, which is handed one of them. SDIO's row names
// controller 2, so it gets dma2.
Stm32f407::Stm32f407(bool crystal)
    : rcc(*this, crystal),
      flash(*this, rcc),
      fsmc(*this, rcc, kFsmc.rcc, kFsmcRegion4.base),
      usart1(*this, rcc, kUsart1.bus, kUsart1.irqs[0], kUsart1.name, "usart1"),
      dma1(*this, rcc, kDma1.name, kDma1.irqs, kDma1.rcc),
      dma2(*this, rcc, kDma2.name, kDma2.irqs, kDma2.rcc),
      sdio(*this, rcc, kSdio.rcc, kSdio.irqs[0], kSdio.dma.controller == 1 ? dma1 : dma2,
           kSdio.dma.stream, kSdio.dma.channel),
      spi3(*this, rcc, kSpi3.bus, kSpi3.rcc, kSpi3.irqs[0], kSpi3.name, "spi3") {
  for (unsigned p = 0; p < kGpioPorts; ++p) gpio_[p] = std::make_unique<Gpio>(*this, p);
  // Each model mapped where its row says, its state under the row's name.
  place(kRcc, rcc);
  place(kPwr, pwr);
  place(kFlash, flash);
  place(kFsmc, fsmc);
  map(kFsmcRegion4, fsmc.region4());  // the controller's state holds the region's
  place(kUsart1, usart1);
  place(kDma1, dma1);
  place(kDma2, dma2);
  place(kSdio, sdio);
  place(kSpi3, spi3);
  for (unsigned p = 0; p < kGpioPorts; ++p) place(soc::gpio(p), *gpio_[p]);

  rcc.onClocksChanged([this] { flash.checkWaitStates(); });
  // The callbacks capture this, so the chip must stay at its address while rcc can call them.
  std::vector<std::pair<RccBits, std::function<void()>>> resets = {
      {kSpi3.rcc, [this] { spi3.peripheralReset(); }},
      {kSdio.rcc, [this] { sdio.peripheralReset(); }},
      {kDma1.rcc, [this] { dma1.peripheralReset(); }},
      {kDma2.rcc, [this] { dma2.peripheralReset(); }}};
  rcc.onPeripheralReset([resets = std::move(resets)](uint32_t rstr, uint32_t bits) {
    // Register and bit must both match, as the same bit number means something else in another
    // reset register. A write setting bits 21 and 22 of AHB1RSTR resets both DMA controllers.
    for (auto& [at, reset] : resets)
      if (at.rstr == rstr && (bits & at.mask)) reset();
  });
}

std::string Stm32f407::sectionName(const Peripheral& p) {
  std::string name = p.name;
  // std::tolower() is undefined for negative values, hence the cast.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

void Stm32f407::map(const Peripheral& p, BusTarget& target) {
  bus().map(p.base, p.size, target, p.bus, p.name);
}

}  // namespace sim
