/*
 * Models one GPIO port as registers whose pin levels are worked out on demand from the mode, pull,
 * output data and outside drive. Register writes that can move a pin, and calls that drive or
 * release one, end in outputsMayHaveChanged, which compares the new levels with earlier ones and
 * calls the watchers of the pins that differ.
 */
#include "sim/devices/gpio.h"

namespace sim {

std::vector<Register> Gpio::rows(Gpio& g, unsigned port) {
  // Reset values: PA13-15 and PB3-4 come up as the debug port.
  uint32_t moder = port == 0 ? 0xA8000000 : port == 1 ? 0x00000280 : 0;
  uint32_t ospeedr = port == 1 ? 0x000000C0 : 0;
  uint32_t pupdr = port == 0 ? 0x64000000 : port == 1 ? 0x00000100 : 0;
  return {
      {"MODER", MODER, moder, 0xFFFFFFFF, nullptr,
       [&g](uint32_t, uint32_t, uint32_t) { g.outputsMayHaveChanged(g.lastLevels_); }},
      {"OTYPER", OTYPER, 0, 0x0000FFFF, nullptr,
       [&g](uint32_t, uint32_t, uint32_t) { g.outputsMayHaveChanged(g.lastLevels_); }},
      {"OSPEEDR", OSPEEDR, ospeedr},
      {"PUPDR", PUPDR, pupdr, 0xFFFFFFFF, nullptr,
       [&g](uint32_t, uint32_t, uint32_t) { g.outputsMayHaveChanged(g.lastLevels_); }},
      {"IDR", IDR, 0, 0, [&g](uint32_t) { return g.inputs(); }},
      {"ODR", ODR, 0, 0x0000FFFF, nullptr,
       [&g](uint32_t, uint32_t, uint32_t) { g.outputsMayHaveChanged(g.lastLevels_); }},
      // Set bits win over reset bits; the register itself reads as zero.
      {"BSRR", BSRR, 0, 0, [](uint32_t) { return 0u; },
       [&g](uint32_t, uint32_t w, uint32_t) {
         uint32_t& odr = g.at(ODR);
         // Clearing comes before setting: writing 0x00030001 to an ODR of 0x0002 clears pins 0 and
         // 1, then sets pin 0, leaving 0x0001.
         odr = (odr & ~(w >> 16)) | (w & 0xFFFF);
         g.outputsMayHaveChanged(g.lastLevels_);
       }},
      {"LCKR", LCKR, 0, 0x0001FFFF},
      {"AFRL", AFRL, 0}, {"AFRH", AFRH, 0},
  };
}

Gpio::Gpio(Board& board, unsigned port)
    : RegisterFile(std::string("GPIO") + char('A' + port), 0x400, rows(*this, port)), port_(port) {
  board.bus().map(kBaseA + kStride * port, kStride, *this, BusKind::Ahb, name());
  // Baseline from the reset values, so the first write reports only pins that really move.
  lastLevels_ = outputLevels();
}

bool Gpio::level(unsigned pin) const { return (inputs() >> pin) & 1; }

uint32_t Gpio::inputs() const {
  uint32_t v = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    bool bitv;
    Mode m = mode(pin);
    bool out = (at(ODR) >> pin) & 1;
    bool ext = (driven_ >> pin) & 1, extLevel = (drivenLevel_ >> pin) & 1;
    // An analog pin reads low whatever drives it. An output that is actively driving beats an
    // outside level, which in turn beats the pull.
    if (m == Analog) {
      bitv = false;
    } else if (m == Output && !(openDrain(pin) && out)) {
      bitv = out;  // push-pull, or open drain pulling low
    } else if (ext) {
      bitv = extLevel;
    } else if (m == Output) {
      bitv = pull(pin) != 2;  // released open-drain output: the pull decides, high when none
    } else {
      // With no outside level an undriven pin reads high only with pull code 1, so a floating one
      // reads low.
      bitv = pull(pin) == 1;
    }
    v |= uint32_t(bitv) << pin;
  }
  return v;
}

uint32_t Gpio::outputLevels() const { return inputs(); }

void Gpio::outputsMayHaveChanged(uint32_t before) {
  uint32_t now = outputLevels();
  // Stored before the watchers run, so a watcher that changes a pin compares against the new
  // levels.
  lastLevels_ = now;
  uint32_t changed = before ^ now;
  if (!changed) return;
  for (auto& [pin, fn] : watchers_)
    if ((changed >> pin) & 1) fn(pin, (now >> pin) & 1);
}

void Gpio::drive(unsigned pin, bool lvl) {
  uint32_t before = lastLevels_;
  driven_ |= 1u << pin;
  drivenLevel_ = (drivenLevel_ & ~(1u << pin)) | (uint32_t(lvl) << pin);
  outputsMayHaveChanged(before);
}

void Gpio::release(unsigned pin) {
  uint32_t before = lastLevels_;
  driven_ &= ~(1u << pin);
  outputsMayHaveChanged(before);
}

void Gpio::watch(unsigned pin, Watcher fn) { watchers_.emplace_back(pin, std::move(fn)); }

}  // namespace sim
