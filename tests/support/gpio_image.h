#pragma once
// Whole configuration images of the GPIO ports: what a set-up function must leave, worked out
// from its pin table over the ports as they were before, compared port by port.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/board/stm32f407.h"

namespace gpioimage {

// Field values as the reference manual encodes them.
enum : uint8_t { kIn = 0, kOut = 1, kAf = 2 };
enum : uint8_t { kPushPull = 0, kOpenDrain = 1 };
enum : uint8_t { kSpeed2 = 0, kSpeed25 = 1, kSpeed50 = 2, kSpeed100 = 3 };
enum : uint8_t { kNoPull = 0, kPullUp = 1, kPullDown = 2 };

struct Pin {
  char port;
  unsigned pin;
  uint8_t mode, type, speed, pull;
  int af = -1;  // -1: the selection is left as it was
};

struct Image {
  uint32_t moder, otyper, ospeedr, pupdr, afrl, afrh;
  bool operator==(const Image&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Image& i) {
  return os << std::hex << "MODER 0x" << i.moder << " OTYPER 0x" << i.otyper << " OSPEEDR 0x"
            << i.ospeedr << " PUPDR 0x" << i.pupdr << " AFRL 0x" << i.afrl << " AFRH 0x" << i.afrh
            << std::dec;
}

inline Image imageOf(const sim::Gpio& g) {
  using G = sim::Gpio;
  return {g.at(G::MODER), g.at(G::OTYPER), g.at(G::OSPEEDR),
          g.at(G::PUPDR), g.at(G::AFRL),   g.at(G::AFRH)};
}

using Ports = std::array<Image, 9>;  // A..I
inline Ports snapshot(sim::Stm32f407Board& b) {
  Ports p;
  for (char c = 'A'; c <= 'I'; ++c) p[size_t(c - 'A')] = imageOf(b.gpio(c));
  return p;
}

inline void put(uint32_t& reg, unsigned field, unsigned bits, uint32_t value) {
  uint32_t mask = ((1u << bits) - 1) << (field * bits);
  reg = (reg & ~mask) | (value << (field * bits));
}

// Every port after the set-up: the ones before with the pins of the table written.
inline Ports expected(Ports before, const std::vector<Pin>& pins) {
  for (const Pin& p : pins) {
    Image& i = before[size_t(p.port - 'A')];
    put(i.moder, p.pin, 2, p.mode);
    put(i.otyper, p.pin, 1, p.type);
    put(i.ospeedr, p.pin, 2, p.speed);
    put(i.pupdr, p.pin, 2, p.pull);
    if (p.af >= 0) put(p.pin < 8 ? i.afrl : i.afrh, p.pin & 7, 4, uint32_t(p.af));
  }
  return before;
}

inline void expectPorts(sim::Stm32f407Board& b, const Ports& want) {
  Ports got = snapshot(b);
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], want[k]) << "GPIO" << char('A' + k);
}

}  // namespace gpioimage
