#include "sim/soc/stm32f407.h"

namespace sim {

namespace soc {

std::vector<Peripheral> peripherals() {
  std::vector<Peripheral> rows{kRcc,    kPwr,  kFlash, kFsmc, kFsmcRegion4,
                               kUsart1, kDma1, kDma2,  kSdio, kSpi3};
  for (unsigned p = 0; p < kGpioPorts; ++p) rows.push_back(gpio(p));
  return rows;
}

}  // namespace soc

using namespace soc;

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
  map(kRcc, rcc);
  map(kPwr, pwr);
  map(kFlash, flash);
  map(kFsmc, fsmc);
  map(kFsmcRegion4, fsmc.region4());
  map(kUsart1, usart1);
  map(kDma1, dma1);
  map(kDma2, dma2);
  map(kSdio, sdio);
  map(kSpi3, spi3);
  for (unsigned p = 0; p < kGpioPorts; ++p) map(soc::gpio(p), *gpio_[p]);

  rcc.onClocksChanged([this] { flash.checkWaitStates(); });
  std::vector<std::pair<RccBits, std::function<void()>>> resets = {
      {kSpi3.rcc, [this] { spi3.peripheralReset(); }},
      {kSdio.rcc, [this] { sdio.peripheralReset(); }},
      {kDma1.rcc, [this] { dma1.peripheralReset(); }},
      {kDma2.rcc, [this] { dma2.peripheralReset(); }}};
  rcc.onPeripheralReset([resets = std::move(resets)](uint32_t rstr, uint32_t bits) {
    for (auto& [at, reset] : resets)
      if (at.rstr == rstr && (bits & at.mask)) reset();
  });
}

void Stm32f407::map(const Peripheral& p, BusTarget& target) {
  bus().map(p.base, p.size, target, p.bus, p.name);
}

}  // namespace sim
