#pragma once
// The touch converter's port brought up over the registers, as the firmware's TouchPanel does
// it, and its conversions made the firmware's way.
#include <cstdint>

#include "sim/board/stm32f407.h"

namespace touchport {

constexpr uint32_t kCr1 = 0x40003C00, kSr = 0x40003C08, kDr = 0x40003C0C, kGpiocIdr = 0x40020810;

inline uint32_t rd(sim::Board& b, uint32_t a) { return b.read(a, 4); }
inline void wr(sim::Board& b, uint32_t a, uint32_t v) { b.write(a, 4, v); }

// GPIOA..C and SPI3 clocked; PB3, PB4, PC12 to SPI3 (AF6), PA15 output high, PC5 input with
// pull-up; SPI3 master, soft NSS, PCLK1 / 32, enabled. (SystemInit first.)
inline void bringUp(sim::Board& b) {
  wr(b, 0x40023830, rd(b, 0x40023830) | 0x7);
  wr(b, 0x40023840, 1u << 15);
  wr(b, 0x40020400, (rd(b, 0x40020400) & ~0x3C0u) | 0x280);
  wr(b, 0x40020420, (rd(b, 0x40020420) & ~0xFF000u) | 0x66000);
  wr(b, 0x40020800, (rd(b, 0x40020800) & ~(3u << 24) & ~(3u << 10)) | (2u << 24));
  wr(b, 0x40020824, (rd(b, 0x40020824) & ~0xF0000u) | 0x60000);
  wr(b, 0x4002080C, (rd(b, 0x4002080C) & ~(3u << 10)) | (1u << 10));
  wr(b, 0x40020014, 1u << 15);
  wr(b, 0x40020000, (rd(b, 0x40020000) & ~(3u << 30)) | (1u << 30));
  wr(b, kCr1, 0x0104 | 0x0200 | (4u << 3) | 0x40);
}

inline bool pc5(sim::Board& b) { return (rd(b, kGpiocIdr) >> 5) & 1; }

inline uint8_t transfer(sim::Board& b, uint8_t byte) {
  while (!(rd(b, kSr) & 2)) {
  }
  wr(b, kDr, byte);
  while (!(rd(b, kSr) & 1)) {
  }
  return uint8_t(rd(b, kDr));
}

// Read_X / Read_Y as the firmware does them: select, three bytes, deselect.
inline int convert(sim::Board& b, uint8_t control) {
  wr(b, 0x40020014, 0);
  transfer(b, control);
  uint8_t hi = transfer(b, 0), lo = transfer(b, 0);
  wr(b, 0x40020014, 1u << 15);
  return ((hi << 8 | lo) >> 3) & 0xFFF;
}

}  // namespace touchport
