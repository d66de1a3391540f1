// The control protocol's JSON: strict text in, compact text out, integers kept exact.
#include <gtest/gtest.h>

#include "sim/control/encoding.h"
#include "sim/control/json.h"

using sim::control::Json;
using sim::control::JsonError;
using sim::control::parseJson;

// Each pair holds an input and the exact text dump() must give for it. Object keys come out
// sorted, so "arguments" moves ahead of "execute"; spaces go, -0 becomes 0, and escapes turn into
// raw UTF-8 except for quotes, backslashes and control characters.
TEST(Json, RoundTripsWhatTheProtocolSends) {
  const char* cases[][2] = {
      {R"({"execute":"run","arguments":{"ms":1.5},"id":7})",
       R"({"arguments":{"ms":1.5},"execute":"run","id":7})"},
      {R"( [ true , false , null , -0 , 9223372036854775807 ] )",
       "[true,false,null,0,9223372036854775807]"},
      {R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")",
       "\"a\\\"\\\\/\\u0008\\u000c\\n\\r\\tA\xC3\xA9\xF0\x9F\x98\x80\""},
      {R"({"t":1e3,"u":-2.5E-1})", R"({"t":1000,"u":-0.25})"},
      {"\"\xE4\xB8\xAD\"", "\"\xE4\xB8\xAD\""},
  };
  for (auto& c : cases) EXPECT_EQ(parseJson(c[0]).dump(), c[1]) << c[0];
  // The value is past 32 bits, so asInt() has to carry 64. 1.0 is whole, but being written with a
  // fraction keeps it from counting as an integer.
  EXPECT_TRUE(parseJson("4417910894000").isInt());
  EXPECT_EQ(parseJson("4417910894000").asInt(), 4417910894000);
  EXPECT_FALSE(parseJson("1.0").isInt());
}

TEST(Json, RefusesWhatIsNotStrictJson) {
  const char* bad[] = {
      "",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "{'a':1}",
      "01",
      "1.",
      ".5",
      "1e",
      "+1",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "[1] [2]",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "\"\\x\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"a\tb\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xFF\"",
      "\"\xE4\xB8\"",
      "{\"a\":1,\"a\":2}",
      "1e999",
      "// c\n1",
  };
  for (const char* text : bad) EXPECT_THROW(parseJson(text), JsonError) << text;
  // Nesting is limited to 64 levels: 65 balanced brackets are refused, 64 pass.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_THROW(parseJson(deep), JsonError);
  std::string ok(64, '[');
  ok += std::string(64, ']');
  EXPECT_NO_THROW(parseJson(ok));
}

TEST(Encoding, Sha256Base64AndHexAgreeWithTheStandards) {
  using namespace sim::control;
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks: the padding spills into a second one.
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  // The length is given because the zero byte would otherwise end the string early. FF 00 80
  // splits into the six-bit groups 63, 48, 2 and 0, which are "/wCA".
  EXPECT_EQ(base64(std::string("\xFF\x00\x80", 3)), "/wCA");
  EXPECT_EQ(toHex(std::string("\x00\xAB", 2)), "00ab");
  // Hex is read in either case but written in lower case; an odd digit count or a non-hex digit
  // gives no value.
  EXPECT_EQ(fromHex("00aB"), std::string("\x00\xAB", 2));
  EXPECT_FALSE(fromHex("abc"));
  EXPECT_FALSE(fromHex("0g"));
}
