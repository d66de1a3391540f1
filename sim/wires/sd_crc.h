#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

// The SD bus checksums. CRC7 (x^7 + x^3 + 1) protects command and response tokens; CRC16
// (x^16 + x^12 + x^5 + 1, start value 0) protects a data block on each DAT line separately.
// All bits go out most significant first.

// CRC7 of `n` bytes, as the 7-bit value (a token carries it as CRC7 << 1 | end bit).
uint8_t crc7(const uint8_t* data, size_t n);

// CRC16 of `n` bytes sent on one line.
uint16_t crc16(const uint8_t* data, size_t n);

// The four CRC16s of a block on a 4-bit bus: each byte goes out as its high nibble, then its
// low nibble, nibble bit k on DATk; crc[k] is the checksum of the bits DATk carried.
void crc16Wide(const uint8_t* data, size_t n, uint16_t crc[4]);

// The CRC16s of a block on a bus of `lines` (1 or 4) data lines; for 1, crc[1..3] are 0.
void crc16Lines(const uint8_t* data, size_t n, unsigned lines, uint16_t crc[4]);

}  // namespace sim
