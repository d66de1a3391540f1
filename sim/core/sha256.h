#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

// FIPS 180-4 SHA-256, fed in pieces of any size: a large card image is hashed without being
// held whole.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;
  Sha256();
  void update(const void* data, size_t n);
  // The digest of everything fed; the hasher is spent.
  Digest finish();
  static Digest of(const void* data, size_t n) {
    Sha256 h;
    h.update(data, n);
    return h.finish();
  }

 private:
  void compress(const uint8_t* block);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes fed
};

}  // namespace sim
