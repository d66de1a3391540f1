// The code page 936 tables against the C library's own converter (iconv), in both directions
// and over every code: a wrong row, a shifted index or a lost range shows as a mismatch.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Libraries/FatFS/ff.h"

namespace {

// Converts in into *out with one fresh iconv state; false when iconv refuses it.
bool convert(iconv_t cd, const std::string& in, std::string* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char ob[16];
  char* ip = const_cast<char*>(in.data());
  char* op = ob;
  size_t il = in.size(), ol = sizeof ob;
  if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il) return false;
  out->assign(ob, sizeof ob - ol);
  return true;
}

class CodePage936 : public ::testing::Test {
 protected:
  void SetUp() override {
    dec_ = iconv_open("UTF-16LE", "CP936");
    enc_ = iconv_open("CP936", "UTF-16LE");
    ASSERT_NE(dec_, iconv_t(-1));
    ASSERT_NE(enc_, iconv_t(-1));
  }
  void TearDown() override {
    iconv_close(dec_);
    iconv_close(enc_);
  }
  iconv_t dec_, enc_;
};

std::string hex(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// Every byte pair decodes to the one character iconv makes of it, 0 where it makes none or two.
TEST_F(CodePage936, EveryDoubleByteCodeDecodesAsTheCLibraryDoes) {
  std::vector<std::string> wrong;
  unsigned defined = 0;
  for (unsigned code = 0x80; code <= 0xFFFF; code++) {
    std::string out;
    WCHAR want = 0;
    if (convert(dec_, {char(code >> 8), char(code)}, &out) && out.size() == 2)
      want = WCHAR(uint8_t(out[0]) | uint8_t(out[1]) << 8);
    WCHAR got = ff_convert(WCHAR(code), 1);
    if (got != want) wrong.push_back(hex(code) + ": " + hex(got) + " not " + hex(want));
    if (want) defined++;
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GT(defined, 21000u);
  for (unsigned c : {0x00u, 0x41u, 0x7Fu}) EXPECT_EQ(ff_convert(WCHAR(c), 1), c);  // ASCII
  EXPECT_EQ(ff_convert(0x80, 1), 0);  // single bytes above ASCII are no characters here
}

// Every character iconv writes as two bytes comes back as that code, lead byte first; every
// other character (one byte beyond ASCII, or none) has no code.
TEST_F(CodePage936, EveryCharacterEncodesAsTheCLibraryDoes) {
  std::vector<std::string> wrong;
  for (unsigned u = 0x80; u <= 0xFFFF; u++) {
    std::string out;
    WCHAR want = 0;
    if (convert(enc_, {char(u), char(u >> 8)}, &out) && out.size() == 2)
      want = WCHAR(uint8_t(out[0]) << 8 | uint8_t(out[1]));
    WCHAR got = ff_convert(WCHAR(u), 0);
    if (got != want) wrong.push_back(hex(u) + ": " + hex(got) + " not " + hex(want));
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  for (unsigned c : {0x00u, 0x41u, 0x7Fu}) EXPECT_EQ(ff_convert(WCHAR(c), 0), c);
}

}  // namespace
