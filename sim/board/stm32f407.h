#pragma once
#include <array>
#include <memory>

#include "sim/core/board.h"
#include "sim/parts/ads7843.h"
#include "sim/chip/dma.h"
#include "sim/chip/flash.h"
#include "sim/chip/fsmc.h"
#include "sim/chip/gpio.h"
#include "sim/parts/ili932x.h"
#include "sim/chip/pwr.h"
#include "sim/chip/rcc.h"
#include "sim/chip/sdio.h"
#include "sim/chip/spi.h"
#include "sim/parts/ssd1963.h"
#include "sim/parts/terminal.h"
#include "sim/chip/usart.h"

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

// The whole board: the chip's peripherals and what is wired to them.
class Stm32f407Board : public Board {
 public:
  explicit Stm32f407Board(const BoardConfig& config = {});

  Gpio& gpio(char port) { return *gpio_.at(size_t(port - 'A')); }

  Rcc rcc;
  Pwr pwr;
  FlashInterface flash;
  Fsmc fsmc;
  // The panel on FSMC bank 1 region 4, reset on PB1: the SSD1963, whose frame is the board's
  // picture, or the ILI932x the identification asks for (the SSD1963 then stays off the bus).
  Ssd1963 panel;
  Ili932x ili932x;
  Usart usart1;      // the console port: TX on PA9, RX on PA10 (alternate function 7)
  Terminal console;  // on usart1's wires
  Dma dma1, dma2;
  Sdio sdio;      // the SD slot; its DMA requests go to DMA2 stream 3 channel 4
  Spi spi3;       // the touch converter: SCK PB3, MISO PB4, MOSI PC12 (alternate function 6)
  Ads7843 touch;  // on SPI3, chip select PA15, PENIRQ on PC5
  Probe pen;      // spi3.pen: the PENIRQ line as PC5 shows it

  // The card in the SD slot; nullptr empties it.
  void attachCard(SdBus* card) { sdio.attach(card); }

 private:
  template <class P>
  void fit(P& p);  // puts `p` on the panel bus, its reset and PF7 inputs

  std::array<std::unique_ptr<Gpio>, 9> gpio_;  // A..I
};

}  // namespace sim
