// The register table's access kinds: what a write of each width stores and what a read returns.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "sim/core/register_file.h"

namespace {

using sim::Register;

enum : uint32_t {
  RW = 0x00,
  RO = 0x04,
  W1C = 0x08,
  W0C = 0x0C,
  MIXED = 0x10,
  WO = 0x14,
  HOLE = 0x18
};

sim::RegisterFile makeTable() {
  Register w1c{"W1C", W1C, 0, 0};
  w1c.clearOnOne = 0xFFFFFFFF;
  Register w0c{"W0C", W0C, 0, 0};
  w0c.clearOnZero = 0xFFFFFFFF;
  // One row of every kind side by side, as status registers mix them.
  Register mixed{"MIXED", MIXED, 0, 0xFF000000};
  mixed.clearOnOne = 0x00FF0000;
  mixed.clearOnZero = 0x0000FF00;
  return sim::RegisterFile("T", 0x20,
                           {{"RW", RW, 0, 0x0000FF0F},
                            sim::readOnlyRow("RO", RO, 0xA5A5A5A5),
                            w1c,
                            w0c,
                            mixed,
                            sim::writeOnlyRow("WO", WO, 0x0000FFFF)});
}

TEST(RegisterFile, AccessKindsOnEveryLane) {
  struct Case {
    uint32_t reg, before;
    unsigned lane, size;  // the write: byte offset in the word and width in bytes
    uint32_t value, stored, reads;
  };
  const Case cases[] = {
      // read-write: only the writable bits change, on the written lanes only
      {RW, 0x00000000, 0, 4, 0xFFFFFFFF, 0x0000FF0F, 0x0000FF0F},
      {RW, 0x0000FF0F, 0, 4, 0x00000000, 0x00000000, 0x00000000},
      {RW, 0x0000FF0F, 1, 1, 0x00, 0x0000000F, 0x0000000F},
      {RW, 0x00000000, 0, 2, 0x1234, 0x00001204, 0x00001204},
      {RW, 0x0000FF0F, 2, 2, 0x0000, 0x0000FF0F, 0x0000FF0F},
      // read-only: no write of any width changes it
      {RO, 0xA5A5A5A5, 0, 4, 0x00000000, 0xA5A5A5A5, 0xA5A5A5A5},
      {RO, 0xA5A5A5A5, 3, 1, 0xFF, 0xA5A5A5A5, 0xA5A5A5A5},
      // write-one-to-clear: ones clear, zeros and lanes not written keep
      {W1C, 0xFFFFFFFF, 0, 4, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF},
      {W1C, 0xFFFFFFFF, 0, 4, 0x0F0F0F0F, 0xF0F0F0F0, 0xF0F0F0F0},
      {W1C, 0x00000000, 0, 4, 0xFFFFFFFF, 0x00000000, 0x00000000},
      {W1C, 0xFFFFFFFF, 1, 1, 0x81, 0xFFFF7EFF, 0xFFFF7EFF},
      {W1C, 0xFFFFFFFF, 2, 2, 0xFFFF, 0x0000FFFF, 0x0000FFFF},
      // clear-by-writing-zero: zeros clear, ones and lanes not written keep
      {W0C, 0xFFFFFFFF, 0, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {W0C, 0xFFFFFFFF, 0, 4, 0x0F0F0F0F, 0x0F0F0F0F, 0x0F0F0F0F},
      {W0C, 0x00000000, 0, 4, 0xFFFFFFFF, 0x00000000, 0x00000000},
      {W0C, 0xFFFFFFFF, 1, 1, 0x7E, 0xFFFF7EFF, 0xFFFF7EFF},
      {W0C, 0xFFFFFFFF, 0, 2, 0x0000, 0xFFFF0000, 0xFFFF0000},
      {W0C, 0xFFFFFFFF, 3, 1, 0x00, 0x00FFFFFF, 0x00FFFFFF},
      // mixed: read-write 31:24, w1c 23:16, w0c 15:8, read-only 7:0
      {MIXED, 0x00FFFFFF, 0, 4, 0xFFFFFFFF, 0xFF00FFFF, 0xFF00FFFF},
      {MIXED, 0xFFFFFFFF, 0, 4, 0x00000000, 0x00FF00FF, 0x00FF00FF},
      {MIXED, 0xFFFFFFFF, 0, 4, 0x00FF00FF, 0x000000FF, 0x000000FF},
      {MIXED, 0xFFFFFFFF, 0, 1, 0x00, 0xFFFFFFFF, 0xFFFFFFFF},
      {MIXED, 0xFFFFFFFF, 1, 1, 0x00, 0xFFFF00FF, 0xFFFF00FF},
      {MIXED, 0xFFFFFFFF, 2, 2, 0x00FF, 0x0000FFFF, 0x0000FFFF},
      // write-only: stores its writable bits, reads as zero
      {WO, 0x00000000, 0, 4, 0xFFFFFFFF, 0x0000FFFF, 0},
      {WO, 0x0000FFFF, 1, 1, 0x00, 0x000000FF, 0},
  };
  for (const Case& c : cases) {
    sim::RegisterFile t = makeTable();
    t.at(c.reg) = c.before;
    t.write(c.reg + c.lane, c.size, c.value);
    SCOPED_TRACE(testing::Message()
                 << std::hex << "reg 0x" << c.reg << " before 0x" << c.before << " lane " << c.lane
                 << " size " << c.size << " value 0x" << c.value);
    EXPECT_EQ(t.at(c.reg), c.stored);
    EXPECT_EQ(t.read(c.reg, 4), c.reads);
  }
}

TEST(RegisterFile, SubWordReadsAndHoles) {
  sim::RegisterFile t = makeTable();
  t.at(WO) = 0xFFFF;
  std::vector<std::tuple<uint32_t, unsigned, uint32_t>> reads;  // offset, size, value
  for (uint32_t off : {RO + 0, RO + 1, RO + 2, RO + 3, WO + 0, WO + 1, HOLE + 0})
    reads.emplace_back(off, 1, t.read(off, 1));
  for (uint32_t off : {RO + 0, RO + 2, WO + 0, HOLE + 2})
    reads.emplace_back(off, 2, t.read(off, 2));
  std::vector<std::tuple<uint32_t, unsigned, uint32_t>> expected = {
      {RO + 0, 1, 0xA5},   {RO + 1, 1, 0xA5}, {RO + 2, 1, 0xA5}, {RO + 3, 1, 0xA5},
      {WO + 0, 1, 0},      {WO + 1, 1, 0},    {HOLE, 1, 0},      {RO + 0, 2, 0xA5A5},
      {RO + 2, 2, 0xA5A5}, {WO + 0, 2, 0},    {HOLE + 2, 2, 0},
  };
  EXPECT_EQ(reads, expected);
  t.write(HOLE, 4, 0xFFFFFFFF);  // ignored, and no row next to it changes
  EXPECT_EQ(t.read(HOLE, 4), 0u);
  EXPECT_EQ(t.at(WO), 0xFFFFu);
  EXPECT_THROW(t.at(HOLE), std::out_of_range);
}

// Hooks run after the store and see the old value and the written bits on their lanes.
TEST(RegisterFile, HookSeesOldValueWrittenBitsAndLanes) {
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>
      seen;  // old, written, lanes, stored
  sim::RegisterFile* self = nullptr;
  Register w0c{"W0C", W0C, 0xFFFFFFFF, 0};
  w0c.clearOnZero = 0xFFFFFFFF;
  w0c.onWrite = [&](uint32_t old, uint32_t w, uint32_t lanes) {
    seen.emplace_back(old, w, lanes, self->at(W0C));
  };
  sim::RegisterFile t("T", 0x20, {w0c});
  self = &t;
  t.write(W0C + 1, 1, 0xF0);
  t.write(W0C + 2, 2, 0x00FF);
  t.write(W0C, 4, 0x12345678);
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> expected = {
      {0xFFFFFFFF, 0x0000F000, 0x0000FF00, 0xFFFFF0FF},
      {0xFFFFF0FF, 0x00FF0000, 0xFFFF0000, 0x00FFF0FF},
      {0x00FFF0FF, 0x12345678, 0xFFFFFFFF, 0x00345078},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
