// GPIO through the platform operations: configuration, levels, set/reset, watchers.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "state_round_trip.h"
#include "stm32f4xx.h"

namespace {

// Sets pins up with the peripheral library's calls, which reach the simulated port through its
// registers, then checks the result from the other side: the port model's decoded fields, the
// level a program reads back, and the calls a pin watcher gets. The model's drive() and release()
// stand for a part outside the chip, so a pin's level comes from both the register settings and
// that part.
class GpioTest : public BoardTest {};

TEST_F(GpioTest, InitWritesModeTypeSpeedPullPerPin) {
  GPIO_InitTypeDef init{GPIO_Pin_9, GPIO_Mode_AF, GPIO_Speed_50MHz, GPIO_OType_PP, GPIO_PuPd_UP};
  GPIO_Init(GPIOA, &init);
  // The neighbouring pin gets the opposite output type and no pull, so a write that spilled from
  // one pin's field into the other's would show below.
  init = {GPIO_Pin_10, GPIO_Mode_AF, GPIO_Speed_50MHz, GPIO_OType_OD, GPIO_PuPd_NOPULL};
  GPIO_Init(GPIOA, &init);
  GPIO_PinAFConfig(GPIOA, GPIO_PinSource9, GPIO_AF_USART1);
  GPIO_PinAFConfig(GPIOA, GPIO_PinSource10, GPIO_AF_USART1);
  auto& a = board().gpio('A');
  EXPECT_EQ(a.mode(9), sim::Gpio::Alternate);
  EXPECT_EQ(a.mode(10), sim::Gpio::Alternate);
  EXPECT_EQ(a.alternate(9), 7u);
  EXPECT_EQ(a.alternate(10), 7u);
  EXPECT_EQ(a.speed(9), 2u);
  EXPECT_FALSE(a.openDrain(9));
  EXPECT_TRUE(a.openDrain(10));
  EXPECT_EQ(a.pull(9), 1u);
  EXPECT_EQ(a.pull(10), 0u);
  EXPECT_EQ(a.mode(13), sim::Gpio::Alternate);  // the debug pins keep their reset mode
}

// A push-pull output sets the level itself and an open-drain one only pulls low. Otherwise an
// outside level decides, and the pull counts only when nothing drives: open drain, data bit 1,
// pull-up and outside 0 reads 0. Analog mode reads 0 even with the pin driven high.
TEST_F(GpioTest, InputLevels) {
  struct Case {
    GPIOMode_TypeDef mode;
    GPIOOType_TypeDef type;
    GPIOPuPd_TypeDef pull;
    bool set;        // output data bit
    int outside;     // -1 released, else the level an outside part drives
    uint8_t expect;  // GPIO_ReadInputDataBit
  } cases[] = {
      {GPIO_Mode_OUT, GPIO_OType_PP, GPIO_PuPd_NOPULL, true, 0, 1},  // push-pull wins
      {GPIO_Mode_OUT, GPIO_OType_PP, GPIO_PuPd_NOPULL, false, 1, 0},
      {GPIO_Mode_OUT, GPIO_OType_OD, GPIO_PuPd_NOPULL, false, 1, 0},  // open drain pulls low
      {GPIO_Mode_OUT, GPIO_OType_OD, GPIO_PuPd_UP, true, 0, 0},       // released: outside decides
      {GPIO_Mode_OUT, GPIO_OType_OD, GPIO_PuPd_DOWN, true, -1, 0},
      {GPIO_Mode_IN, GPIO_OType_PP, GPIO_PuPd_UP, false, -1, 1},
      {GPIO_Mode_IN, GPIO_OType_PP, GPIO_PuPd_DOWN, true, -1, 0},
      {GPIO_Mode_IN, GPIO_OType_PP, GPIO_PuPd_UP, false, 0, 0},
      {GPIO_Mode_IN, GPIO_OType_PP, GPIO_PuPd_NOPULL, false, 1, 1},
      {GPIO_Mode_AN, GPIO_OType_PP, GPIO_PuPd_NOPULL, true, 1, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto& port = board().gpio('C');
    // One port serves all the cases, so the outside level left by the case before must be replaced
    // or let go.
    if (c.outside < 0)
      port.release(5);
    else
      port.drive(5, c.outside);
    GPIO_InitTypeDef init{GPIO_Pin_5, c.mode, GPIO_Speed_2MHz, c.type, c.pull};
    GPIO_Init(GPIOC, &init);
    c.set ? GPIO_SetBits(GPIOC, GPIO_Pin_5) : GPIO_ResetBits(GPIOC, GPIO_Pin_5);
    EXPECT_EQ(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_5), c.expect) << "case " << i;
    ++i;
  }
}

TEST_F(GpioTest, SetWinsOverResetAndWatchersSeeChanges) {
  GPIO_InitTypeDef init{GPIO_Pin_1, GPIO_Mode_OUT, GPIO_Speed_50MHz, GPIO_OType_PP,
                        GPIO_PuPd_NOPULL};
  GPIO_Init(GPIOB, &init);
  std::vector<bool> seen;
  // Watching starts after GPIO_Init, so only the writes below are recorded: four of them, but
  // three changes of level.
  board().gpio('B').watch(1, [&](unsigned, bool level) { seen.push_back(level); });
  GPIOB->BSRR = (1u << 17) | (1u << 1);  // set and reset together: set wins
  EXPECT_TRUE(board().gpio('B').level(1));
  GPIO_ResetBits(GPIOB, GPIO_Pin_1);
  GPIO_ResetBits(GPIOB, GPIO_Pin_1);  // no change, no call
  GPIO_SetBits(GPIOB, GPIO_Pin_1);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(GPIOB->BSRR, 0u);  // write-only: reads as zero
}

// Saved with pins of every kind - push-pull and open-drain outputs, pulled and floating
// inputs, one driven from outside, the pen line under the board's own name - the levels, what
// the lines show and what watchers hear go on as in the run that was not interrupted.
TEST(GpioState, PinsOfEveryKind) {
  constexpr uint32_t kC = 0x40020800, kA = 0x40020000;
  constexpr uint32_t MODER = 0x00, OTYPER = 0x04, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14, BSRR = 0x18;
  auto wr = [](sim::Stm32f407Board& b, uint32_t a, uint32_t v) { b.write(a, 4, v); };
  auto before = [&](sim::Stm32f407Board& b) {
    wr(b, kC + MODER, 0x1 << 0 | 0x1 << 2 | 0x2 << 4);  // PC0, PC1 out, PC2 alternate
    wr(b, kC + OTYPER, 1u << 1);                        // PC1 open drain
    // PC1 down, PC3 up, PC4 down, PC5 (the pen) up
    wr(b, kC + PUPDR, 0x2 << 2 | 0x1 << 6 | 0x2 << 8 | 0x1 << 10);
    wr(b, kC + ODR, 0x3);
    b.gpio('C').drive(5, false);  // the converter pulls the pen line low
    b.gpio('C').drive(6, true);   // an input nobody pulls, driven high
    b.gpio('C').drive(1, false);  // against the open drain's released high
    wr(b, kA + MODER, (b.read(kA + MODER, 4) & ~(3u << 30)) | 1u << 30);  // PA15 out: SPI3's select
  };
  auto after = [&](sim::Stm32f407Board& b) {
    b.read(kC + IDR, 4);
    b.gpio('C').release(6);  // floating again
    b.gpio('C').release(1);
    b.read(kC + IDR, 4);
    wr(b, kC + BSRR, 1u << 16 | 1u << 1);  // PC0 low, PC1 released: its pull-down holds it
    b.read(kC + IDR, 4);
    wr(b, kC + PUPDR, 0x1 << 6);  // the pen line unpulled: floating while released
    b.gpio('C').release(5);
    b.read(kC + IDR, 4);
    wr(b, kA + BSRR, 1u << 15);  // the select goes high: SPI3 hears it
    wr(b, kA + BSRR, 1u << 31);
    wr(b, kC + MODER, 0);
    b.read(kC + IDR, 4);
    return std::string(b.spi3.selected() ? "selected" : "not selected");
  };
  roundtrip::check({before, after});
}

}  // namespace
