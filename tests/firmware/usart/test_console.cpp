// printf and the stream functions on the console port, and the receive interrupt's reply.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "console_fixture.h"
#include "gpio_image.h"

namespace {

// Leaves the stack below the caller full of 0xAA, where the next call's buffers will lie.
[[gnu::noinline]] void dirtyStack() {
  volatile char junk[4096];
  for (auto& c : junk) c = char(0xAA);
}

TEST_F(ConsoleTest, PortPinsAfterTheSetUp) {
  using namespace gpioimage;
  makeBoard({});
  SystemInit();
  Ports before = snapshot(board());
  USART_Configuration();
  // PA9 transmits (push-pull, pulled up), PA10 receives (open drain, no pull); both USART1.
  expectPorts(board(), expected(before, {{'A', 9, kAf, kPushPull, kSpeed50, kPullUp, 7},
                                         {'A', 10, kAf, kOpenDrain, kSpeed50, kNoPull, 7}}));
}

// Not literals at the call, so the compiler's format check lets the unknown conversion by.
const char* kUnknownAfterText = "ab%q";
const char* kUnknownFirst = "%q";

TEST_F(ConsoleTest, PrintfLengths) {
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string output;
    int result;  // -2: halts
  };
  const std::string s97(97, 'a'), s98(98, 'b'), s99(99, 'c'), s100(100, 'd'), s101(101, 'e');
  const Case cases[] = {
      {"97 characters", [&] { return printf("%s\r\n", s97.c_str()); }, s97 + "\r\n", 99},
      {"98 characters", [&] { return printf("%s\r\n", s98.c_str()); }, s98 + "\r", 99},
      {"99 characters", [&] { return printf("%s\r\n", s99.c_str()); }, s99, 99},
      {"100 characters", [&] { return printf("%s\r\n", s100.c_str()); }, s100.substr(0, 99), 99},
      {"101 characters", [&] { return printf("%s\r\n", s101.c_str()); },
       "stdio: increase MAX_STRING_SIZE\n\r", -2},
      {"%c of 0 ends the text", [] { return printf("ab%cd", 0); }, "ab", 2},
      // What was produced before the conversion, and nothing of what the stack held.
      {"unknown conversion",
       [] {
         dirtyStack();
         return printf(kUnknownAfterText);
       },
       "ab", 2},
      {"unknown conversion first",
       [] {
         dirtyStack();
         return printf(kUnknownFirst);
       },
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console().clearOutput();
    int result = -2;
    try {
      result = c.call();
    } catch (const sim::Stopped& s) {
      EXPECT_EQ(s.kind, sim::StopKind::FormatterLimit);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(console().output(), c.output);
  }
}

TEST_F(ConsoleTest, StreamHandles) {
  FILE* const other = reinterpret_cast<FILE*>(2);
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    std::string output;
  };
  const Case cases[] = {
      {"fputc, output stream", [] { return fputc('x', stdout); }, 'x', "x"},
      {"fputc, error stream", [] { return fputc('y', stderr); }, 'y', "y"},
      {"fputc, null handle (the error stream)", [] { return fputc('z', nullptr); }, 'z', "z"},
      {"fputc, other stream", [&] { return fputc('x', other); }, -1, ""},
      {"fputc sends the low 8 bits", [] { return fputc(0x141, stdout); }, 0x141, "A"},
      {"fputs counts", [] { return fputs("abc", stdout); }, 3, "abc"},
      {"fputs, high byte", [] { return fputs("\xE9", stdout); }, 1, "\xE9"},
      {"fputs, other stream", [&] { return fputs("abc", other); }, -1, ""},
      {"fputs, empty string, other stream", [&] { return fputs("", other); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console().clearOutput();
    EXPECT_EQ(c.call(), c.result);
    runUntilQuiet();  // the first character after set-up does not wait: TC is still set from reset
    EXPECT_EQ(console().output(), c.output);
  }
}

TEST_F(ConsoleTest, ReplyQuotesTheByte) {
  struct Case {
    const char* what;
    char byte;
    std::string output;
  };
  const Case cases[] = {
      {"ordinary byte", 'a', reply("a")},
      {"NUL ends the reply early", '\0', "\n\rUSART Hyperterminal Interrupts Receive a word: "},
      {"high bit set", '\xE9', reply("\xE9")},
  };
  EXPECT_EQ(reply("a").size(), 52u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console().clearOutput();
    console().send(std::string(1, c.byte), board().now());
    runUntilQuiet();
    EXPECT_EQ(console().output(), c.output);
  }
}

TEST_F(ConsoleTest, ReplyLandsInsideALineAndNothingIsLost) {
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  console().send("!", board().now() + 3 * sim::Terminal::kLineFrame);  // arrives at the 4th frame
  EXPECT_EQ(printf("%s", line.c_str()), int(line.size()));
  runUntilQuiet();
  const std::string out = console().output();
  size_t at = out.find(reply("!"));
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(at, 0u);
  EXPECT_LT(at, line.size());
  EXPECT_EQ(out.substr(0, at) + out.substr(at + reply("!").size()), line);
}

TEST_F(ConsoleTest, BurstGetsFewerRepliesThanBytes) {
  // The second byte waits in the data register while the first reply goes out; the rest
  // overrun and are lost.
  console().send("abcdef", board().now());
  runUntilQuiet();
  EXPECT_EQ(console().output(), reply("a") + reply("b"));
  EXPECT_EQ(USART1->SR & USART_SR_ORE, 0u);  // cleared by the second reply's reads
}

TEST_F(ConsoleTest, BaudRateFromTheClockActuallySelected) {
  struct Case {
    bool crystal;
    uint32_t brr;
  };
  for (const Case& c :
       {Case{true, 0x2D9}, Case{false, 0x8B}}) {  // 84 MHz / 115200, 16 MHz / 115200
    SCOPED_TRACE(c.crystal ? "crystal" : "no crystal");
    bringUp({.crystal = c.crystal});
    EXPECT_EQ(uint32_t(USART1->BRR), c.brr);
    printf("ok\r\n");
    EXPECT_EQ(console().output(), "ok\r\n");
  }
}

TEST_F(ConsoleTest, PollingForTheEndOfACharacterCostsFewAccesses) {
  record();
  printf("%s", std::string(50, 'x').c_str());
  record(false);
  EXPECT_EQ(console().output(), std::string(50, 'x'));
  EXPECT_LE(count(USART1_BASE + 0x00, false), 3u * 50) << "status reads";
}

TEST_F(ConsoleTest, WrongFrameShowsAsGarbled) {
  struct Case {
    const char* what;
    std::function<void()> configure;
    const char* sends;
  };
  const Case cases[] = {
      {"9600 baud", [] { USART1->BRR = 84'000'000 / 9600; }, "9600 baud 8N1"},
      {"3% fast", [] { USART1->BRR = 0x2D9 * 100 / 103; }, "118812 baud 8N1"},
      {"9 data bits", [] { USART1->CR1 |= USART_CR1_M; }, "115226 baud 9N1"},
      {"even parity", [] { USART1->CR1 |= USART_CR1_PCE; }, "115226 baud 7E1"},
      {"2 stop bits", [] { USART1->CR2 |= USART_StopBits_2; }, "115226 baud 8N2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    c.configure();
    printf("okok");
    EXPECT_EQ(console().output(),
              std::string("\r\n[board: garbled console output: the port sends ") + c.sends +
                  ", the terminal expects 115200 baud 8N1]\r\n");
  }
  // Back to the right rate, the text comes through again.
  USART1->CR2 &= ~USART_CR2_STOP;
  console().clearOutput();
  printf("ok");
  EXPECT_EQ(console().output(), "ok");
}

}  // namespace
