// The chip's table of peripherals against the reference manual's facts, the address map the
// chip builds from it, and its interrupt lines and reset bits as the models use them.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "scripted_card.h"
#include "state_round_trip.h"
#include "stm32f4xx.h"
#include "sim/soc/stm32f407.h"

namespace {

using sim::BusKind;

const char* busName(BusKind k) {
  static const char* names[] = {"core", "AHB", "APB1", "APB2", "FSMC"};
  return names[size_t(k)];
}

std::string rccName(uint32_t offset) {
  using sim::Rcc;
  static const std::pair<uint32_t, const char*> names[] = {
      {Rcc::AHB1ENR, "AHB1ENR"},   {Rcc::AHB3ENR, "AHB3ENR"},   {Rcc::APB1ENR, "APB1ENR"},
      {Rcc::APB2ENR, "APB2ENR"},   {Rcc::AHB1RSTR, "AHB1RSTR"}, {Rcc::AHB3RSTR, "AHB3RSTR"},
      {Rcc::APB1RSTR, "APB1RSTR"}, {Rcc::APB2RSTR, "APB2RSTR"}};
  for (const auto& [at, name] : names)
    if (at == offset) return name;
  return "?" + std::to_string(offset);
}

std::string text(const sim::soc::Peripheral& p) {
  char line[160];
  std::snprintf(line, sizeof line, "%s 0x%08X+0x%X %s", p.name, p.base, p.size, busName(p.bus));
  std::string s = line;
  if (p.rcc.mask) {
    unsigned bit = unsigned(__builtin_ctz(p.rcc.mask));
    s += " " + rccName(p.rcc.enr) + "." + std::to_string(bit) + " " + rccName(p.rcc.rstr) + "." +
         std::to_string(bit);
    if (p.rcc.mask != 1u << bit) s += " (more bits)";
  }
  if (!p.irqs.empty()) {
    s += " irq";
    for (int irq : p.irqs) s += " " + std::to_string(irq);
  }
  if (p.dma.controller)
    s += " dma" + std::to_string(p.dma.controller) + " stream " + std::to_string(p.dma.stream) +
         " channel " + std::to_string(p.dma.channel);
  return s + "\n";
}

// Every row: memory map, RCC enable and reset bits, vector table positions, DMA request map.
TEST(Stm32f407Table, EveryRowIsTheReferenceManuals) {
  std::string all;
  for (const auto& p : sim::soc::peripherals()) all += text(p);
  EXPECT_EQ(all,
            "RCC 0x40023800+0x400 AHB\n"
            "PWR 0x40007000+0x400 APB1 APB1ENR.28 APB1RSTR.28\n"
            "FLASH 0x40023C00+0x400 AHB\n"
            "FSMC 0xA0000000+0x1000 AHB AHB3ENR.0 AHB3RSTR.0\n"
            "FSMC bank 1 region 4 0x6C000000+0x4000000 FSMC AHB3ENR.0 AHB3RSTR.0\n"
            "USART1 0x40011000+0x400 APB2 APB2ENR.4 APB2RSTR.4 irq 37\n"
            "DMA1 0x40026000+0x400 AHB AHB1ENR.21 AHB1RSTR.21 irq 11 12 13 14 15 16 17 47\n"
            "DMA2 0x40026400+0x400 AHB AHB1ENR.22 AHB1RSTR.22 irq 56 57 58 59 60 68 69 70\n"
            "SDIO 0x40012C00+0x400 APB2 APB2ENR.11 APB2RSTR.11 irq 49 dma2 stream 3 channel 4\n"
            "SPI3 0x40003C00+0x400 APB1 APB1ENR.15 APB1RSTR.15 irq 51\n"
            "GPIOA 0x40020000+0x400 AHB AHB1ENR.0 AHB1RSTR.0\n"
            "GPIOB 0x40020400+0x400 AHB AHB1ENR.1 AHB1RSTR.1\n"
            "GPIOC 0x40020800+0x400 AHB AHB1ENR.2 AHB1RSTR.2\n"
            "GPIOD 0x40020C00+0x400 AHB AHB1ENR.3 AHB1RSTR.3\n"
            "GPIOE 0x40021000+0x400 AHB AHB1ENR.4 AHB1RSTR.4\n"
            "GPIOF 0x40021400+0x400 AHB AHB1ENR.5 AHB1RSTR.5\n"
            "GPIOG 0x40021800+0x400 AHB AHB1ENR.6 AHB1RSTR.6\n"
            "GPIOH 0x40021C00+0x400 AHB AHB1ENR.7 AHB1RSTR.7\n"
            "GPIOI 0x40022000+0x400 AHB AHB1ENR.8 AHB1RSTR.8\n");
  // The RCC register offsets the rows name.
  EXPECT_EQ(sim::Rcc::AHB1RSTR, 0x10u);
  EXPECT_EQ(sim::Rcc::AHB3RSTR, 0x18u);
  EXPECT_EQ(sim::Rcc::APB1RSTR, 0x20u);
  EXPECT_EQ(sim::Rcc::APB2RSTR, 0x24u);
  EXPECT_EQ(sim::Rcc::AHB1ENR, 0x30u);
  EXPECT_EQ(sim::Rcc::AHB3ENR, 0x38u);
  EXPECT_EQ(sim::Rcc::APB1ENR, 0x40u);
  EXPECT_EQ(sim::Rcc::APB2ENR, 0x44u);
}

class Stm32f407Chip : public BoardTest {};

// The bus map a board is built with: the core's own blocks, then the chip's, each the model
// it names.
TEST_F(Stm32f407Chip, AddressMapAsBuilt) {
  std::string all;
  for (const sim::Region& r : board().bus().regions()) {
    char line[120];
    std::snprintf(line, sizeof line, "%s 0x%08X+0x%X %s\n", r.name.c_str(), r.base, r.size,
                  busName(r.kind));
    all += line;
  }
  EXPECT_EQ(all,
            "SCS 0xE000E000+0x1000 core\n"
            "DWT 0xE0001000+0x1000 core\n"
            "RCC 0x40023800+0x400 AHB\n"
            "PWR 0x40007000+0x400 APB1\n"
            "FLASH 0x40023C00+0x400 AHB\n"
            "FSMC 0xA0000000+0x1000 AHB\n"
            "FSMC bank 1 region 4 0x6C000000+0x4000000 FSMC\n"
            "USART1 0x40011000+0x400 APB2\n"
            "DMA1 0x40026000+0x400 AHB\n"
            "DMA2 0x40026400+0x400 AHB\n"
            "SDIO 0x40012C00+0x400 APB2\n"
            "SPI3 0x40003C00+0x400 APB1\n"
            "GPIOA 0x40020000+0x400 AHB\n"
            "GPIOB 0x40020400+0x400 AHB\n"
            "GPIOC 0x40020800+0x400 AHB\n"
            "GPIOD 0x40020C00+0x400 AHB\n"
            "GPIOE 0x40021000+0x400 AHB\n"
            "GPIOF 0x40021400+0x400 AHB\n"
            "GPIOG 0x40021800+0x400 AHB\n"
            "GPIOH 0x40021C00+0x400 AHB\n"
            "GPIOI 0x40022000+0x400 AHB\n");
  auto& b = board();
  const sim::BusTarget* models[] = {&b.rcc,    &b.pwr,  &b.flash, &b.fsmc, &b.fsmc.region4(),
                                    &b.usart1, &b.dma1, &b.dma2,  &b.sdio, &b.spi3};
  auto regions = b.bus().regions();
  for (size_t i = 0; i < std::size(models); ++i)
    EXPECT_EQ(regions[2 + i].target, models[i]) << regions[2 + i].name;
  for (char port = 'A'; port <= 'I'; ++port)
    EXPECT_EQ(regions[12 + size_t(port - 'A')].target, &b.gpio(port)) << port;
}

constexpr uint32_t kRcc = 0x40023800;

// Each model's interrupt on the NVIC line the vector table has it at, and on no other.
TEST_F(Stm32f407Chip, InterruptsReachTheirLines) {
  auto wr = [this](uint32_t addr, uint32_t v) { board().write(addr, 4, v); };
  auto rd = [this](uint32_t addr) { return board().read(addr, 4); };
  auto dmaDone = [&](uint32_t base, uint32_t enrBit, unsigned stream) {
    return [=, this] {
      wr(kRcc + 0x30, rd(kRcc + 0x30) | enrBit);
      static uint32_t word = 0x5A5A5A5A, copy = 0;
      uint32_t s = base + 0x10 + 0x18 * stream;
      wr(s + 0x08, board().busAddressOf(&word));
      wr(s + 0x0C, board().busAddressOf(&copy));
      wr(s + 0x04, 1);
      wr(s, 2u << 6 | 2u << 11 | 2u << 13 | 1u << 4 | 1);  // memory to memory, TCIE, EN
    };
  };
  struct Case {
    std::string what;
    std::function<void()> raise;
    int irq;
  };
  std::vector<Case> cases = {
      {"USART1 TXE", [&] { wr(0x40011000 + 0x0C, 1u << 13 | 1u << 7); }, 37},
      {"SPI3 TXE",
       [&] {
         wr(kRcc + 0x40, 1u << 15);
         wr(0x40003C00 + 0x04, 1u << 7);
       },
       51},
      {"SDIO CTIMEOUT",
       [&] {
         wr(kRcc + 0x44, 1u << 11);
         wr(0x40012C00 + 0x3C, sim::Sdio::CTIMEOUT);
         board().sdio.raiseFlags(sim::Sdio::CTIMEOUT);
       },
       49},
  };
  const int dma1[] = {11, 12, 13, 14, 15, 16, 17, 47}, dma2[] = {56, 57, 58, 59, 60, 68, 69, 70};
  for (unsigned n = 0; n < 8; ++n) {
    cases.push_back(
        {"DMA1 stream " + std::to_string(n), dmaDone(0x40026000, 1u << 21, n), dma1[n]});
    cases.push_back(
        {"DMA2 stream " + std::to_string(n), dmaDone(0x40026400, 1u << 22, n), dma2[n]});
  }
  for (const Case& c : cases) {
    makeBoard({});
    c.raise();
    std::vector<int> pending;
    for (int irq = 0; irq < sim::Scs::kIrqs; ++irq)
      if (board().scs().pending(irq)) pending.push_back(irq);
    EXPECT_EQ(pending, std::vector<int>{c.irq}) << c.what;
  }
}

// An RCC reset bit brings its own model's registers back to their reset values, no other's.
TEST_F(Stm32f407Chip, ResetBitsResetTheirModels) {
  struct Block {
    const char* name;
    uint32_t enr, bit, reg, value;  // a register that keeps `value` until reset
  } blocks[] = {
      {"SPI3", 0x40, 15, 0x40003C00 + 0x10, 0x1234},         // CRCPR, reset 7
      {"SDIO", 0x44, 11, 0x40012C00 + 0x08, 0x89ABCDEF},     // ARG, reset 0
      {"DMA1", 0x30, 21, 0x40026000 + 0x10 + 0x08, 0x5678},  // S0PAR
      {"DMA2", 0x30, 22, 0x40026400 + 0x10 + 0x08, 0x9ABC},  // S0PAR
  };
  auto wr = [this](uint32_t addr, uint32_t v) { board().write(addr, 4, v); };
  auto rd = [this](uint32_t addr) { return board().read(addr, 4); };
  for (const Block& reset : blocks) {
    makeBoard({});
    for (const Block& b : blocks) {
      wr(kRcc + b.enr, rd(kRcc + b.enr) | 1u << b.bit);
      wr(b.reg, b.value);
    }
    wr(kRcc + reset.enr - 0x20, 1u << reset.bit);  // xxxRSTR: the reset bit, then released
    wr(kRcc + reset.enr - 0x20, 0);
    for (const Block& b : blocks) {
      uint32_t expected = &b != &reset ? b.value : b.reg == 0x40003C10 ? 7 : 0;
      EXPECT_EQ(rd(b.reg), expected) << reset.name << " reset; " << b.name;
    }
  }
}

// Every row of the table has its model's state in a section of its own, named as the row in
// lower case (region 4's is its controller's); the core's sections come first.
TEST(Stm32f407State, EveryPeripheralHasASection) {
  const std::pair<const char*, const char*> sections[] = {
      {"RCC", "rcc"},
      {"PWR", "pwr"},
      {"FLASH", "flash"},
      {"FSMC", "fsmc"},
      {"FSMC bank 1 region 4", "fsmc"},
      {"USART1", "usart1"},
      {"DMA1", "dma1"},
      {"DMA2", "dma2"},
      {"SDIO", "sdio"},
      {"SPI3", "spi3"},
      {"GPIOA", "gpioa"},
      {"GPIOB", "gpiob"},
      {"GPIOC", "gpioc"},
      {"GPIOD", "gpiod"},
      {"GPIOE", "gpioe"},
      {"GPIOF", "gpiof"},
      {"GPIOG", "gpiog"},
      {"GPIOH", "gpioh"},
      {"GPIOI", "gpioi"},
  };
  std::vector<std::string> rows, listed;
  for (const auto& p : sim::soc::peripherals()) rows.push_back(p.name);
  for (const auto& [row, section] : sections) listed.push_back(row);
  EXPECT_EQ(rows, listed) << "a row of the table this test does not know";

  sim::Stm32f407 chip(true);
  std::vector<std::string> expected = {"board", "scs"};
  for (const auto& [row, section] : sections)
    if (expected.back() != section) expected.push_back(section);
  EXPECT_EQ(chip.state().names(), expected);
}

// The whole chip at once, mid-transfer: an SDIO block coming in by DMA, a USART frame and an
// SPI frame half on the wire, SysTick counting on the PLL's clock. Saved, loaded into a fresh
// board and into the board that ran on, it goes on as the run that was not interrupted.
TEST(Stm32f407State, MidTransferEverywhere) {
  static ScriptedCard card;
  static std::vector<uint32_t> buffer(128);
  auto wr = [](sim::Stm32f407Board& b, uint32_t a, uint32_t v) { b.write(a, 4, v); };
  auto rd = [](sim::Stm32f407Board& b, uint32_t a) { return b.read(a, 4); };
  constexpr uint32_t kSdio = sim::soc::kSdio.base, kUsart = sim::soc::kUsart1.base,
                     kSpi = sim::soc::kSpi3.base, kStream3 = 0x40026400 + 0x10 + 0x18 * 3;
  auto before = [&](sim::Stm32f407Board& b) {
    SystemInit();                                                 // 168 MHz from the PLL
    wr(b, kRcc + 0x30, rd(b, kRcc + 0x30) | 1u << 22);            // DMA2
    wr(b, kRcc + 0x40, rd(b, kRcc + 0x40) | 1u << 15);            // SPI3
    wr(b, kRcc + 0x44, rd(b, kRcc + 0x44) | 1u << 11 | 1u << 4);  // SDIO, USART1
    wr(b, 0x40020000, rd(b, 0x40020000) | 0xA << 18);             // PA9, PA10: USART1
    wr(b, 0x40020024, 0x770);
    card = ScriptedCard();
    card.answers[17] = shortAnswer(17, 0x900);
    card.blocks.push_back(std::vector<uint8_t>(512, 0x5A));
    b.attachCard(&card);
    buffer.assign(128, 0);
    // SysTick every 10000 cycles; USART1 at 115200 baud from PCLK2's 84 MHz; SPI3 slow.
    wr(b, 0xE000E014, 9999);
    wr(b, 0xE000E018, 0);
    wr(b, 0xE000E010, 5);  // no interrupt: COUNTFLAG only
    wr(b, kUsart + 0x08, 0x2D9);
    wr(b, kUsart + 0x0C, 1u << 13 | 1u << 3);
    wr(b, kSpi, 1u << 2 | 1u << 8 | 1u << 9 | 7u << 3 | 1u << 6);
    // One block by DMA2 stream 3, the SDIO as flow controller.
    wr(b, kSdio + 0x00, 3);
    wr(b, kSdio + 0x04, 1u << 8 | 1);
    wr(b, kSdio + 0x24, 0xFFFFFFFF);
    wr(b, kSdio + 0x28, 512);
    wr(b, kSdio + 0x2C, 1 | 2 | 8 | 9u << 4);
    wr(b, kStream3 + 0x08, kSdio + 0x80);
    wr(b, kStream3 + 0x0C, b.busAddressOf(buffer.data()));
    uint32_t cr = 4u << 25 | 2u << 13 | 2u << 11 | 1u << 10 | 1u << 5;
    wr(b, kStream3, cr);
    wr(b, kStream3, cr | 1);
    wr(b, kSdio + 0x08, 0);
    wr(b, kSdio + 0x0C, 1u << 10 | 1u << 6 | 17);
    wr(b, kUsart + 0x04, 'S');
    wr(b, kSpi + 0x0C, 0xA5);
    b.advanceTo(b.now() + 80 * sim::kFsPerMicro);  // the block half in
    rd(b, kRcc);
  };
  auto after = [&](sim::Stm32f407Board& b) {
    size_t said = b.console.output().size();
    for (int i = 0; i < 5000 && !(rd(b, 0x40026400) & 1u << 27); ++i) {
      rd(b, kUsart);
      rd(b, kSpi + 0x08);
      rd(b, 0xE000E010);
    }
    wr(b, kUsart + 0x04, 'T');
    while (!(rd(b, kUsart) & 1u << 6)) {
    }
    std::string seen = b.console.output().substr(said) + " buffer";
    for (uint32_t w : buffer) seen += " " + std::to_string(w);
    return seen;
  };
  roundtrip::check(roundtrip::withCard({before, after}, card, buffer));
}

}  // namespace
