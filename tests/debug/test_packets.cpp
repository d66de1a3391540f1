// The remote protocol's framing: packets in (checksums, escapes, run-length, the interrupt
// byte, noise, malformed ones) and replies out, as tables.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/debug/packet.h"

namespace {

using sim::debug::PacketReader;

// A packet as a client frames it: the sum written here independently of the reader.
std::string pkt(const std::string& body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
  return "$" + body + "#" + cs;
}

// What the reader makes of a byte stream, one token per event.
std::vector<std::string> events(const std::string& bytes) {
  PacketReader reader;
  std::vector<std::string> out;
  for (char c : bytes)
    if (auto e = reader.feed(uint8_t(c))) {
      switch (e->kind) {
        case PacketReader::Event::Packet:
          out.push_back("P:" + e->payload);
          break;
        case PacketReader::Event::BadPacket:
          out.push_back("bad");
          break;
        case PacketReader::Event::Interrupt:
          out.push_back("^C");
          break;
        case PacketReader::Event::Ack:
          out.push_back("+");
          break;
        case PacketReader::Event::Nack:
          out.push_back("-");
          break;
        case PacketReader::Event::TooLong:
          out.push_back("long");
          break;
      }
    }
  return out;
}

TEST(GdbPackets, ReaderTable) {
  using V = std::vector<std::string>;
  const std::string big(PacketReader::kMaxPayload, 'a');
  struct Row {
    const char* what;
    std::string bytes;
    V expected;
  };
  const Row rows[] = {
      {"plain", "$g#67", {"P:g"}},
      {"upper-case sum", "$j#6A", {"P:j"}},
      {"wrong sum", "$g#68", {"bad"}},
      {"sum not hex", "$g#6z", {"bad"}},
      {"empty payload", "$#00", {"P:"}},
      {"escapes", pkt("X0,3:}\x03}\x04}]"), {"P:X0,3:#$}"}},
      {"escape of '*'", pkt("a}\x0a"), {"P:a*"}},
      {"run-length", pkt("0* 1"), {"P:00001"}},
      {"longest run", pkt("x*~"), {"P:" + std::string(98, 'x')}},
      {"run with no byte before", pkt("* "), {"bad"}},
      {"run count too small", pkt("a*\x1f"), {"bad"}},
      {"interrupt, acks", "\x03+-", {"^C", "+", "-"}},
      {"noise dropped", "xyz\r\n" + pkt("?"), {"P:?"}},
      {"restarted packet", "$abc" + pkt("qC"), {"P:qC"}},
      {"^C inside a packet is data", pkt("a\x03"), {"P:a\x03"}},
      {"at the size limit", pkt(big), {"P:" + big}},
      {"one byte over", pkt(big + "a"), {"long"}},
      {"over by run-length", pkt(big.substr(1) + "a* "), {"long"}},
      {"over, wrong sum", "$" + big + "a#00", {"long"}},
      {"back to back", pkt("s") + "+" + pkt("c"), {"P:s", "+", "P:c"}},
      {"bad then good", "$g#00" + pkt("g"), {"bad", "P:g"}},
  };
  for (const Row& r : rows) EXPECT_EQ(events(r.bytes), r.expected) << r.what;
}

TEST(GdbPackets, FrameTable) {
  struct Row {
    std::string payload, body;  // the framed body, between '$' and '#'
  };
  const Row rows[] = {
      {"OK", "OK"},           {"", ""}, {"$#}*", "}\x04}\x03}]}\x0a"},
      {"000", "000"},          // too short a run to pay
      {"0000", "0* "},         // three more: ' '
      {"0000000", "0*\"0"},    // six more would be '#': five
      {"00000000", "0*\"00"},  // seven more would be '$': five
      {"}}}}", "}]}]}]}]"},    // escaped: never repeated
  };
  for (const Row& r : rows) {
    std::string got = sim::debug::frame(r.payload);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.substr(1, got.size() - 4), r.body) << r.payload;
    EXPECT_EQ(got[got.size() - 3], '#');
    EXPECT_EQ(events(got), std::vector<std::string>{"P:" + r.payload}) << r.payload;
  }
  EXPECT_EQ(sim::debug::frame("OK", false), "$OK#9a");
}

// Every payload framed comes back whole, run-length or not: all byte values, long runs.
TEST(GdbPackets, FrameThenReadGivesThePayloadBack) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    std::string payload;
    size_t len = rng() % 300;
    while (payload.size() < len) {
      char c = char(rng() % 4 == 0 ? "$#}*0"[rng() % 5] : rng() % 256);
      payload.append(rng() % 3 == 0 ? rng() % 120 : 1, c);
    }
    for (bool rle : {true, false})
      EXPECT_EQ(events(sim::debug::frame(payload, rle)), std::vector<std::string>{"P:" + payload});
  }
}

TEST(GdbPackets, HexHelpers) {
  EXPECT_EQ(sim::debug::toHex(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(sim::debug::fromHex("007fFF"), std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(sim::debug::fromHex("abc"));
  EXPECT_FALSE(sim::debug::fromHex("zz"));
  EXPECT_EQ(sim::debug::parseHex("ffffffffffffffff"), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_FALSE(sim::debug::parseHex("10000000000000000"));
  EXPECT_FALSE(sim::debug::parseHex(""));
  EXPECT_FALSE(sim::debug::parseHex("-1"));
  EXPECT_EQ(sim::debug::wordHex(0x08000189), "89010008");
}

}  // namespace
