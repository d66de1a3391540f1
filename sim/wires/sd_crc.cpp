#include "sim/wires/sd_crc.h"

#include <array>

namespace sim {
namespace {

// The CRC7 register kept in the top seven bits of a byte, so one table step per byte.
constexpr std::array<uint8_t, 256> makeCrc7Table() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint8_t r = uint8_t(i);
    for (int b = 0; b < 8; ++b) r = (r & 0x80) ? uint8_t((r << 1) ^ (0x09 << 1)) : uint8_t(r << 1);
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint16_t, 256> makeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) r = (r & 0x8000) ? uint16_t((r << 1) ^ 0x1021) : uint16_t(r << 1);
    t[i] = r;
  }
  return t;
}

// For a byte, the two bits each DAT line carries of it (high-nibble bit first), line k's pair
// in byte lane k of the word. Four bytes shifted 6, 4, 2, 0 then give each line one whole
// byte of its bit stream.
constexpr std::array<uint32_t, 256> makeSpreadTable() {
  std::array<uint32_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t w = 0;
    for (unsigned k = 0; k < 4; ++k) {
      uint32_t pair = ((b >> (4 + k)) & 1u) << 1 | ((b >> k) & 1u);
      w |= pair << (8 * k);
    }
    t[b] = w;
  }
  return t;
}

// Slicing by eight: kSlice[k][x] is the CRC16 of byte x followed by k zero bytes, so eight
// bytes take eight independent lookups instead of a chain of eight.
constexpr std::array<std::array<uint16_t, 256>, 8> makeSliceTables() {
  std::array<std::array<uint16_t, 256>, 8> t{};
  t[0] = makeCrc16Table();
  for (unsigned k = 1; k < 8; ++k)
    for (unsigned x = 0; x < 256; ++x) {
      uint16_t prev = t[k - 1][x];
      t[k][x] = uint16_t((prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}

constexpr auto kCrc7 = makeCrc7Table();
constexpr auto kSlice = makeSliceTables();
constexpr const std::array<uint16_t, 256>& kCrc16 = kSlice[0];
constexpr auto kSpread = makeSpreadTable();

inline uint16_t step16(uint16_t crc, uint8_t byte) {
  return uint16_t((crc << 8) ^ kCrc16[uint8_t((crc >> 8) ^ byte)]);
}

// A line's CRC16 over `bits` (2, 4 or 6) more bits held in the top of `v`: bit-serial,
// only for the tail of a block whose length is not a multiple of four bytes.
inline uint16_t stepBits(uint16_t crc, uint8_t v, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    bool in = ((v >> (7 - i)) & 1u) != 0;
    bool top = (crc & 0x8000) != 0;
    crc = uint16_t(crc << 1);
    if (in != top) crc ^= 0x1021;
  }
  return crc;
}

}  // namespace

uint8_t crc7(const uint8_t* data, size_t n) {
  uint8_t r = 0;
  for (size_t i = 0; i < n; ++i) r = kCrc7[r ^ data[i]];
  return uint8_t(r >> 1);
}

uint16_t crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint8_t* p = data + i;
    crc = uint16_t(kSlice[7][p[0] ^ (crc >> 8)] ^ kSlice[6][p[1] ^ (crc & 0xFF)] ^ kSlice[5][p[2]] ^
                   kSlice[4][p[3]] ^ kSlice[3][p[4]] ^ kSlice[2][p[5]] ^ kSlice[1][p[6]] ^
                   kSlice[0][p[7]]);
  }
  for (; i < n; ++i) crc = step16(crc, data[i]);
  return crc;
}

void crc16Wide(const uint8_t* data, size_t n, uint16_t crc[4]) {
  uint16_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t w = kSpread[data[i]] << 6 | kSpread[data[i + 1]] << 4 | kSpread[data[i + 2]] << 2 |
                 kSpread[data[i + 3]];
    c0 = step16(c0, uint8_t(w));
    c1 = step16(c1, uint8_t(w >> 8));
    c2 = step16(c2, uint8_t(w >> 16));
    c3 = step16(c3, uint8_t(w >> 24));
  }
  if (i < n) {
    uint32_t w = 0;
    unsigned shift = 6;
    for (; i < n; ++i, shift -= 2) w |= kSpread[data[i]] << shift;
    unsigned bits = 2 * unsigned(n % 4);
    c0 = stepBits(c0, uint8_t(w), bits);
    c1 = stepBits(c1, uint8_t(w >> 8), bits);
    c2 = stepBits(c2, uint8_t(w >> 16), bits);
    c3 = stepBits(c3, uint8_t(w >> 24), bits);
  }
  crc[0] = c0;
  crc[1] = c1;
  crc[2] = c2;
  crc[3] = c3;
}

void crc16Lines(const uint8_t* data, size_t n, unsigned lines, uint16_t crc[4]) {
  if (lines == 4) return crc16Wide(data, n, crc);
  crc[0] = crc16(data, n);
  crc[1] = crc[2] = crc[3] = 0;
}

}  // namespace sim
