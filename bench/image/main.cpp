// CPU-bound work for the emulator comparison: table-driven CRC-32 over a RAM buffer, a sieve
// of Eratosthenes and a single-precision escape-time loop, each round feeding the next so that
// nothing can be hoisted. Prints one checksum; the same image gives the same one everywhere.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"

namespace {

constexpr unsigned kRounds = 400;
constexpr unsigned kBufferBytes = 16 * 1024;
constexpr unsigned kSieveMax = 32 * 1024;
constexpr int kGridW = 48, kGridH = 32, kMaxIterations = 48;

uint32_t g_crcTable[256];
uint8_t g_buffer[kBufferBytes];
uint8_t g_composite[kSieveMax];

// Entry i is byte i after eight steps of the reflected polynomial. For i = 128, seven shifts bring
// the bit down to 1 and the eighth step gives 0xEDB88320.
void makeCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    g_crcTable[i] = c;
  }
}

// Needs makeCrcTable to have run; with n = 0 the result is 0.
uint32_t crc32(const uint8_t* p, unsigned n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n--) c = g_crcTable[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

// limit may not exceed kSieveMax, the size of g_composite.
uint32_t primesBelow(unsigned limit) {
  for (unsigned i = 0; i < limit; ++i) g_composite[i] = 0;
  uint32_t count = 0;
  for (unsigned i = 2; i < limit; ++i) {
    if (g_composite[i]) continue;
    ++count;
    // Smaller multiples already fell to smaller primes. i * i stays within 32 bits: 32767 squared
    // is 1073676289.
    for (unsigned j = i * i; j < limit; j += i) g_composite[j] = 1;
  }
  return count;
}

uint32_t escapeTimes(float shift) {
  uint32_t total = 0;
  for (int y = 0; y < kGridH; ++y) {
    const float ci = -1.0f + 2.0f * float(y) / float(kGridH);
    for (int x = 0; x < kGridW; ++x) {
      const float cr = -2.0f + shift + 2.5f * float(x) / float(kGridW);
      float zr = 0.0f, zi = 0.0f;
      int n = 0;
      while (n < kMaxIterations && zr * zr + zi * zi < 4.0f) {
        // zi still needs the old zr, so the new one waits in t.
        const float t = zr * zr - zi * zi + cr;
        zi = 2.0f * zr * zi + ci;
        zr = t;
        ++n;
      }
      total += uint32_t(n);
    }
  }
  return total;
}

}  // namespace

int main() {
  console_init();
  console_puts("bench: start\n");
  makeCrcTable();
  uint32_t seed = 12345;
  for (auto& b : g_buffer) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    b = uint8_t(seed >> 24);
  }
  uint32_t sum = 0;
  for (unsigned round = 0; round < kRounds; ++round) {
    const uint32_t crc = crc32(g_buffer, kBufferBytes);
    // Changes one byte, so the next round's CRC differs; 400 rounds touch 400 different bytes.
    g_buffer[round % kBufferBytes] ^= uint8_t(crc);
    // The limit ranges from 31745 to 32768, within the sieve's array.
    const uint32_t primes = primesBelow(kSieveMax - (crc & 1023));
    const uint32_t escapes = escapeTimes(float(primes & 15) / 64.0f);
    // The rotation makes the order of rounds count. The shift keeps only the low 16 bits of
    // escapes, which can reach 48 * 32 * 48 = 73728.
    sum = ((sum << 5) | (sum >> 27)) ^ crc ^ primes ^ (escapes << 16);
  }
  console_puts("bench: done ");
  console_hex(sum);
  console_puts("\n");
  platform_halt(HaltReason::MainReturned);
}
