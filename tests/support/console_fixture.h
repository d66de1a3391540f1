#pragma once
// A board with the console brought up as main does it: clocks, interrupt priorities, port.
#include <string>

#include "board_fixture.h"
#include "firmware_stdio.h"
#include "User/main.h"
#include "User/usart.h"
#include "stm32f4xx.h"

class ConsoleTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    bringUp();
  }
  void bringUp(const sim::BoardConfig& config = {}) {
    makeBoard(config);
    SystemInit();
    NVIC_Configuration();
    USART_Configuration();
  }
  sim::Terminal& console() { return board().console; }
  // Lets board time run until nothing more is on its way (frames, typed bytes, replies).
  void runUntilQuiet() {
    while (!board().events().empty()) platform_wait_for_event();
  }
  static std::string reply(const std::string& byte) {
    return "\n\rUSART Hyperterminal Interrupts Receive a word: " + byte + "\n\r";
  }
};
