// The console's code page 936 text as a terminal of another character set shows it.
#include <gtest/gtest.h>

#include "app/console_charset.h"

namespace {

std::string through(app::Cp936Converter& c, const std::string& bytes) {
  std::string out;
  for (char b : bytes) out += c.feed(uint8_t(b));
  return out + c.flush();
}

TEST(ConsoleCharset, Cp936ToUtf8ByteByByte) {
  app::Cp936Converter c("UTF-8");
  ASSERT_TRUE(c.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"fname:ab\r\n", "fname:ab\r\n"},                          // ASCII as it is
      {"\xD6\xD0\xCE\xC4.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt"},  // two characters
      {"\x80", "\x80"},                                          // no pair starts with 0x80
      {"\x81\x0A", "\x81\x0A"},                                  // a lead byte, then no pair
      {"x\xD6", "x\xD6"},                                        // the output ends halfway
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(through(c, in), out);
  // A lead byte waits for its second.
  EXPECT_EQ(c.feed(0xD6), "");
  EXPECT_EQ(c.feed(0xD0), "\xE4\xB8\xAD");
}

TEST(ConsoleCharset, UnknownCharsetIsNoConversion) {
  EXPECT_FALSE(app::Cp936Converter("NO-SUCH-CHARSET").ok());
}

}  // namespace
