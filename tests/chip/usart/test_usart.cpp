// The USART model at register level: reset state, transmitter, receiver and its flags.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "state_round_trip.h"
#include "stm32f4xx.h"

namespace {

class UsartTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    SystemInit();  // PCLK2 84 MHz
    GPIO_PinAFConfig(GPIOA, GPIO_PinSource9, GPIO_AF_USART1);
    GPIO_PinAFConfig(GPIOA, GPIO_PinSource10, GPIO_AF_USART1);
    GPIO_InitTypeDef pins{GPIO_Pin_9 | GPIO_Pin_10, GPIO_Mode_AF, GPIO_Speed_50MHz, GPIO_OType_PP,
                          GPIO_PuPd_UP};
    GPIO_Init(GPIOA, &pins);
    USART1->BRR = 0x2D9;  // 115200 baud from 84 MHz
  }
  sim::Usart& usart() { return board().usart1; }
  sim::Terminal& terminal() { return board().console; }
  void drain() {
    while (!board().events().empty()) platform_wait_for_event();
  }
};

TEST_F(UsartTest, ResetState) {
  EXPECT_EQ(uint32_t(USART1->SR), 0x00C0u);  // TXE and TC
  for (uint32_t r : {uint32_t(USART1->DR), uint32_t(USART1->CR1), uint32_t(USART1->CR2),
                     uint32_t(USART1->CR3), uint32_t(USART1->GTPR)})
    EXPECT_EQ(r, 0u);
}

TEST_F(UsartTest, CharacterTakesTenBitTimesAndNeedsTheTransmitter) {
  USART1->DR = 'a';  // transmitter off: the byte waits in TDR
  USART1->DR = 'b';  // and is overwritten
  drain();
  EXPECT_EQ(terminal().output(), "");
  EXPECT_EQ(USART1->SR & USART_SR_TXE, 0u);

  USART1->CR1 = USART_CR1_TE;  // still disabled as a whole
  drain();
  EXPECT_EQ(terminal().output(), "");

  USART1->CR1 = USART_CR1_TE | USART_CR1_UE;
  EXPECT_NE(USART1->SR & USART_SR_TXE, 0u);  // moved on to the shift register
  drain();
  EXPECT_EQ(terminal().output(), "b");

  (void)uint32_t(USART1->SR);
  sim::Femtos start = board().now();
  USART1->DR = 'c';
  while (!(USART1->SR & USART_SR_TC)) {
  }
  double micros = double(board().now() - start) / double(sim::kFsPerMicro);
  EXPECT_NEAR(micros, 10 * 729 / 84.0, 0.1);  // ten bits of 729 PCLK2 cycles
  EXPECT_EQ(terminal().output(), "bc");
}

TEST_F(UsartTest, FrameLengthByStopBitsAndWordLength) {
  struct Case {
    uint32_t cr2Stop, cr1M;
    double bits;  // start, data, parity and stop bits on the wire
  };
  // CR2 STOP (bits 13..12): 00 one stop bit, 01 half, 10 two, 11 one and a half.
  const Case cases[] = {
      {0, 0, 10}, {1u << 12, 0, 9.5}, {2u << 12, 0, 11}, {3u << 12, 0, 10.5}, {0, USART_CR1_M, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    USART1->CR2 = c.cr2Stop;
    USART1->CR1 = USART_CR1_TE | USART_CR1_UE | c.cr1M;
    (void)uint32_t(USART1->SR);
    sim::Femtos start = board().now();
    USART1->DR = 'x';
    while (!(USART1->SR & USART_SR_TC)) {
    }
    double micros = double(board().now() - start) / double(sim::kFsPerMicro);
    EXPECT_NEAR(micros, c.bits * 729 / 84.0, 0.1);  // bits of 729 PCLK2 cycles
  }
}

TEST_F(UsartTest, TransmissionCompleteClearedByStatusReadThenDataWrite) {
  USART1->CR1 = USART_CR1_TE | USART_CR1_UE;
  USART1->DR = 'a';  // no status read before: TC stays set
  EXPECT_NE(USART1->SR & USART_SR_TC, 0u);
  USART1->DR = 'b';  // after a status read: cleared
  EXPECT_EQ(USART1->SR & USART_SR_TC, 0u);
  drain();
  EXPECT_EQ(terminal().output(), "ab");
  EXPECT_NE(USART1->SR & USART_SR_TC, 0u);
}

TEST_F(UsartTest, ReceiveOverrunAndHowFlagsClear) {
  usart().receive('x');  // receiver off: nobody listens
  EXPECT_EQ(USART1->SR & USART_SR_RXNE, 0u);

  USART1->CR1 = USART_CR1_RE | USART_CR1_UE;
  usart().receive('a');
  usart().receive('b');        // RXNE still set: lost
  EXPECT_EQ(USART1->DR, 'a');  // no status read before it: RXNE clears, ORE stays
  uint32_t sr = USART1->SR;
  EXPECT_EQ(sr & (USART_SR_RXNE | USART_SR_ORE), USART_SR_ORE);
  EXPECT_EQ(USART1->DR, 'a');  // status read, then data read: ORE clears
  EXPECT_EQ(USART1->SR & USART_SR_ORE, 0u);
}

TEST_F(UsartTest, InterruptLineFollowsFlagsAndEnables) {
  USART1->CR1 = USART_CR1_RE | USART_CR1_UE;
  usart().receive('a');
  EXPECT_FALSE(board().scs().pending(37));  // RXNEIE off
  USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
  EXPECT_TRUE(board().scs().pending(37));
  EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_RXNE), SET);
  EXPECT_EQ(USART_ReceiveData(USART1), 'a');
  EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_RXNE), RESET);
  EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_TXE), RESET);  // flag set, source off
}

TEST_F(UsartTest, TypedBytesArriveAtTheLineRate) {
  USART1->CR1 = USART_CR1_RE | USART_CR1_UE;
  sim::Femtos start = board().now();
  terminal().send("ab", start);
  std::vector<sim::Femtos> arrivals;
  while (arrivals.size() < 2) {
    platform_wait_for_event();
    if (USART1->SR & USART_SR_RXNE) {
      arrivals.push_back(board().now() - start);
      (void)uint32_t(USART1->DR);
    }
  }
  // 10 bits at 115200 baud each: 86.8 us, counted from the start without rounding drift.
  // (Seen one status read later.)
  EXPECT_NEAR(double(arrivals[0]) / double(sim::kFsPerMicro), 86.806, 0.05);
  EXPECT_NEAR(double(arrivals[1]) / double(sim::kFsPerMicro), 173.611, 0.05);
}

TEST_F(UsartTest, TypedBytesWaitForTheReceiver) {
  terminal().sendWhenReceiverEnabled("ab");
  drain();
  EXPECT_EQ(USART1->SR & USART_SR_RXNE, 0u);
  USART1->CR1 = USART_CR1_RE | USART_CR1_UE;
  sim::Femtos start = board().now();
  std::string got;
  std::vector<sim::Femtos> arrivals;
  while (got.size() < 2) {
    platform_wait_for_event();
    if (USART1->SR & USART_SR_RXNE) {
      arrivals.push_back(board().now() - start);
      got += char(USART1->DR);
    }
  }
  EXPECT_EQ(got, "ab");
  EXPECT_NEAR(double(arrivals[0]) / double(sim::kFsPerMicro), 86.806, 0.05);
  EXPECT_NEAR(double(arrivals[1]) / double(sim::kFsPerMicro), 173.611, 0.05);
}

TEST_F(UsartTest, FramingErrorWhenThePortReadsAnotherFormat) {
  struct Case {
    const char* what;
    uint32_t brr, cr1;
    bool fe;
  };
  const Case cases[] = {
      {"115200 8N1", 0x2D9, 0, false},           {"1.9% slow", 0x2D9 * 1019 / 1000, 0, false},
      {"3% slow", 0x2D9 * 103 / 100, 0, true},   {"9600", 84'000'000 / 9600, 0, true},
      {"9 data bits", 0x2D9, USART_CR1_M, true}, {"parity", 0x2D9, USART_CR1_PCE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    USART1->BRR = c.brr;
    USART1->CR1 = USART_CR1_RE | USART_CR1_UE | c.cr1;
    terminal().type('a');
    uint32_t sr = USART1->SR;
    EXPECT_EQ((sr & USART_SR_FE) != 0, c.fe);
    EXPECT_NE(sr & USART_SR_RXNE, 0u);
    (void)uint32_t(USART1->DR);  // clears RXNE and the FE the status read showed
    EXPECT_EQ(USART1->SR & (USART_SR_FE | USART_SR_RXNE), 0u);
  }
}

// Saved with a frame half shifted out (in the format it started in, one or two stop bits),
// the next byte in TDR, TC's status read made and ORE seen by a status read: the frames, the
// flags' clearing sequences, the polls, the counts and the line go on as in the run that was
// not interrupted. Each way on starts with another access.
TEST(UsartState, MidFrameAndMidClearingSequence) {
  constexpr uint32_t kBase = sim::soc::kUsart1.base;
  constexpr uint32_t SR = kBase, DR = kBase + 4, BRR = kBase + 8, CR1 = kBase + 0x0C,
                     CR2 = kBase + 0x10;
  constexpr uint32_t kOn = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE | USART_CR1_TCIE;
  constexpr uint32_t kIspr1 = 0xE000E204, kIcpr1 = 0xE000E284, kUsart1Bit = 1u << (37 - 32);
  uint32_t stop = 0;  // CR2's STOP for the frame in flight
  auto before = [&](sim::Stm32f407Board& b) {
    b.write(0x40020000, 4, b.read(0x40020000, 4) | 0xA << 18);  // PA9, PA10 alternate
    b.write(0x40020024, 4, 0x770);                              // AF7: the port's TX and RX
    b.write(BRR, 4, 139);  // 115200 baud from the 16 MHz it starts on
    b.write(CR1, 4, kOn);
    b.write(DR, 4, 'A');
    b.write(CR2, 4, stop);  // from the next frame on
    b.write(DR, 4, 'B');
    b.advanceCycles(1500);
    b.read(BRR, 4);  // 'A' has ended, 'B' starts
    b.write(DR, 4, 'C');
    b.advanceCycles(600);
    b.read(SR, 4);
    b.usart1.receive('x');
    b.usart1.receive('y');  // lost: ORE
    b.read(BRR, 4);
    b.read(SR, 4);  // shows ORE: a data read next clears it
  };
  // The NVIC hears only the line's changes: with the pending bit cleared, a line the port
  // holds high pends nothing more.
  auto rest = [&](sim::Stm32f407Board& b) {
    size_t said = b.console.output().size();
    b.write(CR2, 4, 0);
    b.write(DR, 4, 'D');  // after the status read: TC cleared
    b.read(SR, 4);
    b.write(kIcpr1, 4, kUsart1Bit);
    for (int i = 0; i < 8; ++i) b.read(SR, 4);  // polls go to the frames' ends
    b.read(kIspr1, 4);
    b.usart1.receive('z');
    b.read(DR, 4);
    b.write(CR1, 4, kOn | USART_CR1_TXEIE);
    b.write(DR, 4, 'E');
    while (!(b.read(SR, 4) & USART_SR_TC)) {
    }
    b.read(kIspr1, 4);
    return b.console.output().substr(said) + " overruns " + std::to_string(b.usart1.overruns()) +
           " taken " + std::to_string(b.usart1.taken()) + " unheard " +
           std::to_string(b.usart1.unheard());
  };
  const std::pair<const char*, roundtrip::Run> ways[] = {
      {"data read first",
       [&](sim::Stm32f407Board& b) {
         b.write(kIcpr1, 4, kUsart1Bit);
         b.read(DR, 4);
         b.read(kIspr1, 4);
         return rest(b);
       }},
      {"status poll first", [&](sim::Stm32f407Board& b) { return b.read(SR, 4), rest(b); }},
  };
  for (uint32_t stopBits : {0u, 2u << 12}) {
    stop = stopBits;
    for (const auto& [name, after] : ways) {
      SCOPED_TRACE(std::string(name) + (stop ? ", two stop bits" : ", one stop bit"));
      roundtrip::check({before, after});
    }
  }
}

}  // namespace
