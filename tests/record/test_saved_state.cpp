// The state file's reader: every cut and every flipped byte of a file is refused for what it
// is before a byte of state is given back, and a state loads only into a run of its own
// flash image and card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/record/saved_state.h"

namespace {

using sim::record::SavedState;
using sim::record::StateFileError;
using sim::record::StateIdentity;

sim::Sha256::Digest digestOf(const std::string& text) {
  return sim::Sha256::of(text.data(), text.size());
}

StateIdentity identity(const std::string& image, const char* card) {
  StateIdentity id;
  id.image = digestOf(image);
  if (card) id.card = digestOf(card);
  return id;
}

SavedState sample() {
  SavedState s;
  s.identity = identity("firmware.elf", "card.img");
  s.at = 1234567890123456ULL;
  // Some repetition for zlib to find, and every byte value.
  for (int i = 0; i < 3000; ++i) s.sections.push_back(uint8_t(i % 7 == 0 ? i : i / 13));
  return s;
}

// The words a refusal begins with, or "" when the file loads.
std::string refusal(const std::vector<uint8_t>& file, const StateIdentity& run) {
  try {
    sim::record::decodeState(file, run);
    return "";
  } catch (const StateFileError& e) {
    return e.what();
  }
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Where the fields lie in the file: the magic, the version, the rest of the header with its
// CRC, then the stream.
constexpr size_t kMagicEnd = 8, kVersionEnd = 12, kHeaderEnd = 109;

TEST(SavedState, WhatIsSavedComesBack) {
  SavedState s = sample();
  std::vector<uint8_t> file = sim::record::encodeState(s);
  EXPECT_LT(file.size(), kHeaderEnd + s.sections.size());  // compressed
  SavedState back = sim::record::decodeState(file, s.identity);
  EXPECT_EQ(back.sections, s.sections);
  EXPECT_EQ(back.at, s.at);
  EXPECT_EQ(back.identity.image, s.identity.image);
  EXPECT_EQ(back.identity.card, s.identity.card);

  // Without a card, and with nothing in the sections.
  SavedState empty;
  empty.identity = identity("firmware.elf", nullptr);
  SavedState none = sim::record::decodeState(sim::record::encodeState(empty), empty.identity);
  EXPECT_TRUE(none.sections.empty());
  EXPECT_FALSE(none.identity.card);
}

TEST(SavedState, EveryCutIsRefused) {
  SavedState s = sample();
  std::vector<uint8_t> file = sim::record::encodeState(s);
  for (size_t n = 0; n < file.size(); ++n) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + std::ptrdiff_t(n));
    std::string why = refusal(cut, s.identity);
    SCOPED_TRACE("cut to " + std::to_string(n) + " bytes: " + why);
    EXPECT_TRUE(startsWith(why, n == 0 ? "it is not a saved board state" : "it is truncated"));
  }
  std::vector<uint8_t> longer = file;
  longer.push_back(0);
  EXPECT_EQ(refusal(longer, s.identity), "it is damaged: 1 bytes follow its end");
}

TEST(SavedState, EveryFlippedByteIsRefusedForWhatItHits) {
  SavedState s = sample();
  std::vector<uint8_t> file = sim::record::encodeState(s);
  ASSERT_GT(file.size(), kHeaderEnd);
  for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)})
    for (size_t at = 0; at < file.size(); ++at) {
      std::vector<uint8_t> bad = file;
      bad[at] ^= mask;
      std::string why = refusal(bad, s.identity);
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask) + ": " + why);
      const char* expected = at < kMagicEnd     ? "it is not a saved board state"
                             : at < kVersionEnd ? "it is of format version "
                             : at < kHeaderEnd  ? "it is damaged: its header fails its check"
                                                : "it is damaged: its compressed sections fail";
      EXPECT_TRUE(startsWith(why, expected));
    }
}

TEST(SavedState, OnlyTheRunsOwnImageAndCardTakeIt) {
  struct Row {
    const char* what;
    StateIdentity saved, run;
    const char* refusal;  // how it begins
  };
  const Row rows[] = {
      {"the same", identity("a.elf", "c.img"), identity("a.elf", "c.img"), ""},
      {"both without a card", identity("a.elf", nullptr), identity("a.elf", nullptr), ""},
      {"another image", identity("a.elf", "c.img"), identity("b.elf", "c.img"),
       "it was taken with another flash image (SHA-256 "},
      {"another card", identity("a.elf", "c.img"), identity("a.elf", "d.img"),
       "it was taken with another card image (SHA-256 "},
      {"a card, now none", identity("a.elf", "c.img"), identity("a.elf", nullptr),
       "it was taken with a card in the slot"},
      {"no card, now one", identity("a.elf", nullptr), identity("a.elf", "c.img"),
       "it was taken with the SD slot empty; this run has a card"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SavedState s = sample();
    s.identity = r.saved;
    std::string why = refusal(sim::record::encodeState(s), r.run);
    if (!*r.refusal)
      EXPECT_EQ(why, "");
    else
      EXPECT_TRUE(startsWith(why, r.refusal)) << why;
  }
}

TEST(SavedState, AnotherFormatVersionIsNamed) {
  std::vector<uint8_t> file = sim::record::encodeState(sample());
  file[8] = 2;  // the version, little-endian after the magic
  EXPECT_EQ(refusal(file, sample().identity),
            "it is of format version 2; this board reads version 1");
}

}  // namespace
