#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/chip/dma.h"
#include "sim/chip/flash.h"
#include "sim/chip/fsmc.h"
#include "sim/chip/gpio.h"
#include "sim/chip/pwr.h"
#include "sim/chip/rcc.h"
#include "sim/chip/sdio.h"
#include "sim/chip/spi.h"
#include "sim/chip/usart.h"
#include "sim/core/board.h"

namespace sim {

// The STM32F407's peripherals as the reference manual places them: each block's address range
// and bus, its bits in RCC, the interrupt lines its model raises and the DMA request line its
// model drives. The chip below builds, maps and wires its models from these rows alone; a model
// knows none of it. Of the RCC bits, the FSMC, SPI, SDIO and DMA models follow their clock
// enable, and SPI, SDIO and DMA their reset; GPIO, PWR and USART models run unclocked as ever.
namespace soc {

// A request line into a DMA controller: the stream that serves it and the channel (CHSEL) that
// stream selects for it. Controller 0: none.
struct DmaLine {
  unsigned controller, stream, channel;
};

struct Peripheral {
  const char* name;
  uint32_t base, size;
  BusKind bus;  // what an access costs
  RccBits rcc;
  std::span<const int> irqs;
  DmaLine dma;
};

inline constexpr RccBits kNoRcc{0, 0, 0};
inline constexpr RccBits ahb1(unsigned bit) { return {Rcc::AHB1ENR, Rcc::AHB1RSTR, 1u << bit}; }
inline constexpr RccBits ahb3(unsigned bit) { return {Rcc::AHB3ENR, Rcc::AHB3RSTR, 1u << bit}; }
inline constexpr RccBits apb1(unsigned bit) { return {Rcc::APB1ENR, Rcc::APB1RSTR, 1u << bit}; }
inline constexpr RccBits apb2(unsigned bit) { return {Rcc::APB2ENR, Rcc::APB2RSTR, 1u << bit}; }

inline constexpr int kUsart1Irqs[] = {37};
inline constexpr int kSdioIrqs[] = {49};
inline constexpr int kSpi3Irqs[] = {51};
inline constexpr int kDma1Irqs[] = {11, 12, 13, 14, 15, 16, 17, 47};  // streams 0..7
inline constexpr int kDma2Irqs[] = {56, 57, 58, 59, 60, 68, 69, 70};

// clang-format off
//                                   name      base        size   bus            RCC bits  interrupts   DMA request
inline constexpr Peripheral kRcc   {"RCC",    0x40023800, 0x400, BusKind::Ahb,  kNoRcc,   {},          {}};
inline constexpr Peripheral kPwr   {"PWR",    0x40007000, 0x400, BusKind::Apb1, apb1(28), {},          {}};
inline constexpr Peripheral kFlash {"FLASH",  0x40023C00, 0x400, BusKind::Ahb,  kNoRcc,   {},          {}};
inline constexpr Peripheral kFsmc  {"FSMC",   0xA0000000, 0x1000, BusKind::Ahb, ahb3(0),  {},          {}};
inline constexpr Peripheral kUsart1{"USART1", 0x40011000, 0x400, BusKind::Apb2, apb2(4),  kUsart1Irqs, {}};
inline constexpr Peripheral kDma1  {"DMA1",   0x40026000, 0x400, BusKind::Ahb,  ahb1(21), kDma1Irqs,   {}};
inline constexpr Peripheral kDma2  {"DMA2",   0x40026400, 0x400, BusKind::Ahb,  ahb1(22), kDma2Irqs,   {}};
// SDIO's requests also reach DMA2 stream 6 channel 4 on the chip; the model serves stream 3.
inline constexpr Peripheral kSdio  {"SDIO",   0x40012C00, 0x400, BusKind::Apb2, apb2(11), kSdioIrqs,   {2, 3, 4}};
inline constexpr Peripheral kSpi3  {"SPI3",   0x40003C00, 0x400, BusKind::Apb1, apb1(15), kSpi3Irqs,   {}};
// The external memory's bank 1 region 4 (chip select NE4), on the controller's RCC bits.
inline constexpr Peripheral kFsmcRegion4{"FSMC bank 1 region 4", 0x6C000000, 0x04000000, BusKind::Fsmc,
                                         ahb3(0), {}, {}};
// clang-format on
// GPIOA..GPIOI: one 1 KiB block each from 0x40020000, clock and reset bits 0..8.
inline constexpr const char* kGpioNames[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE",
                                             "GPIOF", "GPIOG", "GPIOH", "GPIOI"};
inline constexpr Peripheral gpio(unsigned port) {
  return {kGpioNames[port], 0x40020000 + 0x400 * port, 0x400, BusKind::Ahb, ahb1(port), {}, {}};
}
inline constexpr unsigned kGpioPorts = std::size(kGpioNames);

// Every row, in the order the chip maps them.
std::vector<Peripheral> peripherals();

}  // namespace soc

// The chip: its core (the board it builds on: bus, clock, NVIC) and its peripherals, mapped
// and wired as the rows above say. What hangs on its pins is the board's.
class Stm32f407 : public Board {
 public:
  // `crystal`: the 8 MHz crystal on the oscillator pins is fitted.
  explicit Stm32f407(bool crystal);

  Gpio& gpio(char port) { return *gpio_.at(size_t(port - 'A')); }

  Rcc rcc;
  Pwr pwr;
  FlashInterface flash;
  Fsmc fsmc;
  Usart usart1;
  Dma dma1, dma2;
  Sdio sdio;
  Spi spi3;

 private:
  void map(const soc::Peripheral& p, BusTarget& target);
  // Maps the model and adds its state section, under the row's name in lower case
  // ("usart1", "gpioa").
  template <class Model>
  void place(const soc::Peripheral& p, Model& model) {
    map(p, model);
    state().add(sectionName(p), 1, [&model](StateArchive& a) { model.state(a); });
  }
  static std::string sectionName(const soc::Peripheral& p);
  // The models an RCC reset bit resets.
  std::array<std::unique_ptr<Gpio>, soc::kGpioPorts> gpio_;
};

}  // namespace sim
