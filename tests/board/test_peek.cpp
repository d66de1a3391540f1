// A peek shows what a read would and changes nothing: every register of every model on the
// bus map, in boards caught mid-transfer, peeked then read, against the same board only read.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "scripted_card.h"
#include "app/firmware.h"
#include "sim/board/stm32f407.h"
#include "stm32f4xx.h"

namespace {

constexpr uint32_t kPanelA15 = 1u << 16;  // the panel's register select: FSMC A15

using sim::Sdio;

constexpr uint32_t kStream3 = 0x40026400 + 0x10 + 0x18 * 3;
constexpr uint32_t kApb1enr = 0x40023840, kApb2enr = 0x40023844, kAhb1enr = 0x40023830;
constexpr uint32_t kAhb3enr = 0x40023838;
constexpr uint32_t kSpi3 = 0x40003C00, kUsart1 = 0x40011000, kGpioA = 0x40020000;

// One board with a card and a DMA buffer, its bus accesses recorded.
struct Rig {
  Rig() {
    board.makeCurrent();
    app::attachFirmware(board);
    board.observe([this](const sim::Access& a) { trace.push_back(a); });
    board.onPenLineRead([this] { ++inputReads; });  // as a touch script counts polls
    card.answers[18] = shortAnswer(18, 0x900);
    card.answers[25] = shortAnswer(25, 0x900);
    for (uint8_t seed : {1, 2}) card.blocks.push_back(pattern(seed));
  }
  static std::vector<uint8_t> pattern(uint8_t seed) {
    std::vector<uint8_t> v(512);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(seed + 7 * i);
    return v;
  }
  uint32_t rd(uint32_t a) { return board.read(a, 4); }
  void wr(uint32_t a, uint32_t v) { board.write(a, 4, v); }
  void waitFor(uint32_t staFlags) {
    while (!(board.sdio.at(Sdio::STA) & staFlags)) board.waitForEvent();
  }

  // Clocks on; a byte waiting in USART1 and an overrun on SPI3; the panel bus open.
  void common() {
    SystemInit();
    wr(kAhb1enr, rd(kAhb1enr) | 1u << 22 | 1u);                       // DMA2, GPIOA
    wr(kAhb3enr, 1);                                                  // FSMC
    wr(kApb1enr, rd(kApb1enr) | 1u << 15);                            // SPI3
    wr(kApb2enr, rd(kApb2enr) | sim::soc::kSdio.rcc.mask | 1u << 4);  // SDIO, USART1
    wr(0xA0000018, 0x1011);                    // BCR4: enabled, 16 bits, writes
    wr(kGpioA + 0x00, rd(kGpioA) | 2u << 20);  // PA10 alternate function 7: USART1 RX
    wr(kGpioA + 0x24, 7u << 8);
    wr(kUsart1 + 0x08, 0x2D9);
    wr(kUsart1 + 0x0C, 0x200C);  // UE, TE, RE
    board.console.type('x');
    wr(kSpi3 + 0x00, 0x0344 | 1u << 3);  // master, soft NSS high, enabled
    wr(kSpi3 + 0x0C, 0x55);
    wr(kSpi3 + 0x0C, 0xAA);
    while (!(board.spi3.at(sim::Spi::SR) & sim::Spi::OVR)) board.waitForEvent();
    board.attachCard(&card);
    wr(sim::soc::kSdio.base + Sdio::POWER, 3);
    wr(sim::soc::kSdio.base + Sdio::CLKCR, Sdio::CLKEN | 4);
    wr(sim::soc::kSdio.base + Sdio::DTIMER, 0xFFFFFF);
    wr(sim::soc::kSdio.base + Sdio::DLEN, 1024);
    wr(sim::soc::kSdio.base + Sdio::MASK, 0x3FF);
  }
  // DMA2 stream 3 on channel 4, words, the controller as flow controller.
  void stream3(uint32_t dir) {
    wr(kStream3 + 0x08, sim::soc::kSdio.base + Sdio::FIFO);
    wr(kStream3 + 0x0C, board.busAddressOf(buffer.data()));
    uint32_t cr = 4u << 25 | 2u << 13 | 2u << 11 | 1u << 10 | dir << 6 | 1u << 5;
    wr(kStream3, cr);
    wr(kStream3, cr | 1);
  }
  void command(uint8_t index) {
    wr(sim::soc::kSdio.base + Sdio::CMD, Sdio::CPSMEN | 1u << 6 | index);
    waitFor(Sdio::CMDREND);
  }

  sim::Stm32f407Board board;
  ScriptedCard card;
  // On a page of its own, so that both boards give it the same bus address.
  alignas(4096) std::array<uint8_t, 1024> buffer{};
  std::vector<sim::Access> trace;
  unsigned inputReads = 0;
};

// Boards stopped where the SDIO model's FIFO and the DMA stream lag behind board time.
struct Scene {
  const char* name;
  std::function<void(Rig&)> setUp;
};
const Scene kScenes[] = {
    {"dma read mid-block",
     [](Rig& r) {
       r.stream3(0);
       r.wr(sim::soc::kSdio.base + Sdio::DCTRL, Sdio::DTEN | Sdio::DTDIR | Sdio::DMAEN | 9u << 4);
       r.command(18);
       r.board.advanceTo(r.board.now() + 200 * sim::kFsPerMicro);
     }},
    {"dma read with its last word in, the stream's end due",
     [](Rig& r) {
       r.wr(sim::soc::kSdio.base + Sdio::DLEN, 512);
       r.stream3(0);
       r.wr(kStream3, r.rd(kStream3) | 1u << 4);  // TCIE
       r.wr(sim::soc::kSdio.base + Sdio::DCTRL, Sdio::DTEN | Sdio::DTDIR | Sdio::DMAEN | 9u << 4);
       r.command(18);
       r.board.advanceTo(r.board.now() + 1000 * sim::kFsPerMicro);
     }},
    {"polled read with an overrun due",
     [](Rig& r) {
       r.wr(sim::soc::kSdio.base + Sdio::DCTRL, Sdio::DTEN | Sdio::DTDIR | 9u << 4);
       r.command(18);
       r.board.advanceTo(r.board.now() + 300 * sim::kFsPerMicro);
     }},
    {"dma write mid-block",
     [](Rig& r) {
       for (size_t i = 0; i < r.buffer.size(); ++i) r.buffer[i] = uint8_t(3 * i);
       r.card.writeAnswer = {sim::SdWriteAnswer::Accepted, 50 * sim::kFsPerMicro};
       r.stream3(1);
       r.command(25);
       r.wr(sim::soc::kSdio.base + Sdio::DCTRL, Sdio::DTEN | Sdio::DMAEN | 9u << 4);
       r.board.advanceTo(r.board.now() + 200 * sim::kFsPerMicro);
     }},
};

// Every register location of the bus map, as the accesses that reach it.
struct Location {
  uint32_t addr;
  unsigned size;
};
std::vector<Location> everyRegister(sim::Board& board) {
  std::vector<Location> all;
  for (const sim::Region& r : board.bus().regions()) {
    if (r.kind == sim::BusKind::Fsmc) {  // the panel: its command and data paths
      all.push_back({r.base, 2});
      all.push_back({r.base + kPanelA15, 2});
      continue;
    }
    for (uint32_t off = 0; off < r.size; off += 4) all.push_back({r.base + off, 4});
  }
  return all;
}

// What the bus does not show: memory the DMA reaches, the interrupt lines, who watches the
// pins, and the lazy models' stored registers.
bool sameOutside(Rig& a, Rig& b) {
  for (int irq = 0; irq < sim::Scs::kIrqs; ++irq)
    if (a.board.scs().pending(irq) != b.board.scs().pending(irq)) return false;
  return a.buffer == b.buffer && a.inputReads == b.inputReads &&
         a.board.sdio.stored() == b.board.sdio.stored() &&
         a.board.dma2.stored() == b.board.dma2.stored();
}

// Peeks `l` on one board, which must change nothing there, then reads it on both; returns what
// the peek showed and what the read gave.
std::pair<uint32_t, uint32_t> peekThenRead(Rig& peeked, Rig& onlyRead, Location l) {
  peeked.board.makeCurrent();
  uint64_t accesses = peeked.board.accesses();
  sim::Femtos at = peeked.board.now();
  size_t traced = peeked.trace.size();
  std::optional<uint32_t> p = peeked.board.peek(l.addr, l.size);
  EXPECT_TRUE(p) << std::hex << l.addr;
  EXPECT_EQ(peeked.board.peek(l.addr, l.size), p) << std::hex << l.addr;
  EXPECT_EQ(peeked.board.accesses(), accesses);
  EXPECT_EQ(peeked.board.now(), at);
  EXPECT_EQ(peeked.trace.size(), traced);
  EXPECT_TRUE(sameOutside(peeked, onlyRead)) << std::hex << l.addr;
  uint32_t v = peeked.board.read(l.addr, l.size);
  onlyRead.board.makeCurrent();
  EXPECT_EQ(v, onlyRead.board.read(l.addr, l.size)) << std::hex << l.addr;
  return {p.value_or(~v), v};
}

// The rest of the transfer too: the same words reach memory, the card and the trace.
void finishAndCompare(Rig& peeked, Rig& onlyRead) {
  for (Rig* r : {&peeked, &onlyRead}) {
    r->board.makeCurrent();
    r->waitFor(Sdio::DATAEND | Sdio::DCRCFAIL | Sdio::RXOVERR | Sdio::TXUNDERR | Sdio::DTIMEOUT);
    for (Location l : everyRegister(r->board)) r->board.read(l.addr, l.size);
  }
  EXPECT_TRUE(sameOutside(peeked, onlyRead));
  EXPECT_EQ(peeked.card.received, onlyRead.card.received);
  ASSERT_EQ(peeked.trace.size(), onlyRead.trace.size());
  for (size_t i = 0; i < peeked.trace.size(); ++i) {
    const sim::Access &a = peeked.trace[i], &b = onlyRead.trace[i];
    ASSERT_TRUE(a.at == b.at && a.addr == b.addr && a.write == b.write && a.value == b.value)
        << "access " << i << " at 0x" << std::hex << a.addr;
  }
}

void setUp(Rig& r, const Scene& scene) {
  r.board.makeCurrent();
  r.common();
  scene.setUp(r);
}

// Every location of the map in one walk: whatever a read does (a flag cleared, a word popped,
// a poll counted), a peek before it does none of it.
TEST(Peek, ChangesNothingAReadOrTheTraceCanSee) {
  for (const Scene& scene : kScenes) {
    SCOPED_TRACE(scene.name);
    auto peeked = std::make_unique<Rig>(), onlyRead = std::make_unique<Rig>();
    setUp(*peeked, scene);
    setUp(*onlyRead, scene);
    for (Location l : everyRegister(peeked->board)) peekThenRead(*peeked, *onlyRead, l);
    finishAndCompare(*peeked, *onlyRead);
  }
}

// The lazy models' registers, each the first thing looked at in its scene, while the FIFO and
// the stream lag behind board time: the peek shows what the read then gives, and commits none
// of the catch-up it worked out (no word to memory, no flag, no line).
TEST(Peek, LazyModelsShowTheirCatchUpWithoutMakingIt) {
  std::vector<Location> lazy;
  for (uint32_t off = 0; off < 0x100; off += 4) lazy.push_back({sim::soc::kSdio.base + off, 4});
  for (uint32_t off : {0u, 4u}) lazy.push_back({0x40026400 + off, 4});  // LISR, HISR
  for (uint32_t off = 0; off < 0x18; off += 4) lazy.push_back({kStream3 + off, 4});
  for (const Scene& scene : kScenes) {
    SCOPED_TRACE(scene.name);
    for (Location l : lazy) {
      auto peeked = std::make_unique<Rig>(), onlyRead = std::make_unique<Rig>();
      setUp(*peeked, scene);
      setUp(*onlyRead, scene);
      auto [shown, read] = peekThenRead(*peeked, *onlyRead, l);
      EXPECT_EQ(shown, read) << std::hex << l.addr;
      finishAndCompare(*peeked, *onlyRead);
    }
  }
}

// Where a read would end in a bus error, or nothing answers, a peek says so and costs nothing.
TEST(Peek, EmptyWhereAReadWouldFault) {
  Rig r;
  r.board.makeCurrent();
  SystemInit();
  EXPECT_FALSE(r.board.peek(0x50000000, 4));                   // unmapped
  EXPECT_FALSE(r.board.peek(sim::soc::kFsmcRegion4.base, 2));  // FSMC clock off
  r.wr(kAhb3enr, 1);
  EXPECT_FALSE(r.board.peek(sim::soc::kFsmcRegion4.base, 2));  // region disabled (MBKEN clear)
  r.wr(0xA0000018, 0x1011);
  EXPECT_FALSE(r.board.peek(sim::soc::kFsmcRegion4.base, 4));  // the panel takes 16-bit accesses
  EXPECT_EQ(r.board.peek(sim::soc::kFsmcRegion4.base, 2),
            r.board.read(sim::soc::kFsmcRegion4.base, 2));
  EXPECT_EQ(r.board.accesses(), 0u + r.trace.size());
}

}  // namespace
