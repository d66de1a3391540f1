// The incremental hash: fed in pieces of any size, the digest of the whole.
#include <gtest/gtest.h>

#include <string>

#include "sim/control/encoding.h"
#include "sim/core/sha256.h"

namespace {

std::string hex(const sim::Sha256::Digest& d) {
  return sim::control::toHex(std::string(d.begin(), d.end()));
}

TEST(Sha256, PiecesOfAnySizeGiveTheWholeDigest) {
  // A million 'a' (FIPS 180-2's third example), fed in uneven pieces that cross block edges.
  const std::string a(1'000'000, 'a');
  sim::Sha256 h;
  for (size_t at = 0, piece = 1; at < a.size(); at += piece, piece = piece * 3 % 1021 + 1)
    h.update(a.data() + at, std::min(piece, a.size() - at));
  EXPECT_EQ(hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Every split of a text around the padding's edges (55, 56, 64 bytes).
  std::string text;
  for (int i = 0; i < 130; ++i) text += char('A' + i % 26);
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 130u}) {
    const std::string whole = hex(sim::Sha256::of(text.data(), length));
    for (size_t cut = 0; cut <= length; ++cut) {
      sim::Sha256 split;
      split.update(text.data(), cut);
      split.update(text.data() + cut, length - cut);
      ASSERT_EQ(hex(split.finish()), whole) << length << " cut at " << cut;
    }
  }
}

}  // namespace
