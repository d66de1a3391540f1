// The formatter: format language, number writers and the length bound.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "firmware_stdio.h"

namespace {

constexpr char kUntouched = '\x7E';

struct Formatted {
  int result;
  std::string stored;  // the buffer up to the length bound
  bool beyond;         // something was stored at or past the bound
};

Formatted Format(size_t length, const char* format, ...) {
  char buf[160];
  std::memset(buf, kUntouched, sizeof buf);
  va_list ap;
  va_start(ap, format);
  int result = vsnprintf(buf, length, format, ap);
  va_end(ap);
  bool beyond = false;
  for (size_t i = length; i < sizeof buf; ++i) beyond |= buf[i] != kUntouched;
  return {result, std::string(buf, length), beyond};
}

// The stored text: up to the terminator, or everything stored when there is none.
std::string Text(const Formatted& f) {
  size_t end = f.stored.find('\0');
  if (end == std::string::npos) end = f.stored.find(kUntouched);
  return f.stored.substr(0, end);
}

TEST(Format, Conversions) {
  const std::string a95(95, 'a'), b120(120, 'b'), c101(101, 'c');
  struct Case {
    const char* what;
    Formatted f;
    std::string text;
    int result;
  };
  const Case cases[] = {
      {"%d of 0", Format(100, "%d", 0), "0", 1},
      {"%x of 0", Format(100, "%x", 0), "0", 1},
      {"%5d of -42", Format(100, "%5d", -42), "  -42", 5},
      {"%05d of -42", Format(100, "%05d", -42), "00-42", 5},
      {"%3d of 12345", Format(100, "%3d", 12345), "12345", 5},
      {"%X of 255", Format(100, "%X", 255), "FF", 2},
      {"%x of 255", Format(100, "%x", 255), "ff", 2},
      {"%04x of 255", Format(100, "%04x", 255), "00ff", 4},
      {"%08X", Format(100, "%08X", 0xDEADBEEFu), "DEADBEEF", 8},
      {"%u of the largest", Format(100, "%u", UINT_MAX), "4294967295", 10},
      {"%d of the most negative", Format(100, "%d", INT_MIN), "-2147483648", 11},
      {"%i of the largest", Format(100, "%i", INT_MAX), "2147483647", 10},
      {"%% counts one", Format(100, "100%%"), "100%", 4},
      {"%s and %c ignore width", Format(100, "%05s%3c", "ab", 'c'), "abc", 3},
      {"width modulo 256", Format(100, "%300d", 7), std::string(43, ' ') + "7", 44},
      {"width cut to the room left", Format(100, "%s%9d", a95.c_str(), 7), a95 + "    ", 99},
      {"literal text over 99", Format(100, b120.c_str()), std::string(99, 'b'), 99},
      {"string ending at the bound", Format(100, "%s", std::string(100, 'c').c_str()),
       std::string(99, 'c'), 99},
      {"string past the bound", Format(100, "%s", c101.c_str()), std::string(99, 'c'), 100},
      {"number past a small bound", Format(4, "%d", 123456), "123", 5},
      {"no room at all", Format(0, "%d", 1), "", 0},
      {"unknown conversion", Format(100, "ab%f", 1.0), "ab", -1},
      {"length modifier", Format(100, "%ld", 1L), "", -1},
      {"left-alignment flag", Format(100, "%-5d", 1), "", -1},
      {"lone % at the end", Format(100, "abc%"), "abc", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.f.result, c.result);
    EXPECT_EQ(Text(c.f), c.text);
    EXPECT_FALSE(c.f.beyond) << "stored at or beyond the length bound";
  }
}

TEST(Format, TerminatorPlacement) {
  // %c of 0 leaves a NUL inside; the count includes it.
  Formatted f = Format(100, "a%cb", 0);
  EXPECT_EQ(f.result, 3);
  EXPECT_EQ(f.stored.substr(0, 4), std::string("a\0b\0", 4));
  // A cut output is terminated in the last place; an unrecognised conversion adds none.
  EXPECT_EQ(Format(100, "%s", std::string(100, 'c').c_str()).stored[99], '\0');
  EXPECT_EQ(Format(100, "abc%q").stored[3], kUntouched);
  EXPECT_EQ(Format(100, "%q").stored[0], '\0');  // nothing produced: an empty string
}

}  // namespace
