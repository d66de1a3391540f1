/*
 * Works out the level of each pin of a port from its configuration, the output register and
 * whatever drives it from outside, and tells probes and watchers about changes. Configuration
 * writes rebuild a set of per-pin masks, and inputs() combines these with ODR and the outside
 * drive. Every change, whether from a register write or from drive and release, ends in
 * outputsMayHaveChanged, which compares with the levels last seen.
 */
#include "sim/chip/gpio.h"

#include <cstdio>

namespace sim {

std::vector<Register> Gpio::rows(Gpio& g, unsigned port) {
  // Reset values: PA13-15 and PB3-4 come up as the debug port.
  uint32_t moder = port == 0 ? 0xA8000000 : port == 1 ? 0x00000280 : 0;
  uint32_t ospeedr = port == 1 ? 0x000000C0 : 0;
  uint32_t pupdr = port == 0 ? 0x64000000 : port == 1 ? 0x00000100 : 0;
  // The masks must be rebuilt before the comparison, which reads the new levels through them;
  // `lastLevels_` still holds the levels from before the write.
  auto configured = [&g](uint32_t, uint32_t, uint32_t) {
    g.configurationChanged();
    g.outputsMayHaveChanged(g.lastLevels_);
  };
  Register idr = readOnlyRow("IDR", IDR);
  idr.shows = [&g](uint32_t) { return g.inputs(); };
  // Set bits win over reset bits.
  Register bsrr = writeOnlyRow("BSRR", BSRR, 0);
  bsrr.onWrite = [&g](uint32_t, uint32_t w, uint32_t) {
    uint32_t& odr = g.at(ODR);
    // Clearing first and setting second gives the set bits priority: 0x00010001 names pin 0 in
    // both halves and leaves it high.
    odr = (odr & ~(w >> 16)) | (w & 0xFFFF);
    g.outputsMayHaveChanged(g.lastLevels_);
  };
  return {
      {"MODER", MODER, moder, 0xFFFFFFFF, nullptr, configured},
      {"OTYPER", OTYPER, 0, 0x0000FFFF, nullptr, configured},
      {"OSPEEDR", OSPEEDR, ospeedr},
      {"PUPDR", PUPDR, pupdr, 0xFFFFFFFF, nullptr, configured},
      idr,
      {"ODR", ODR, 0, 0x0000FFFF, nullptr,
       [&g](uint32_t, uint32_t, uint32_t) { g.outputsMayHaveChanged(g.lastLevels_); }},
      bsrr,
      {"LCKR", LCKR, 0, 0x0001FFFF},
      {"AFRL", AFRL, 0},
      {"AFRH", AFRH, 0},
  };
}

Gpio::Gpio(Board& board, unsigned port)
    : RegisterFile(std::string("GPIO") + char('A' + port), 0x400, rows(*this, port)),
      board_(board) {
  // The masks come first because inputs() needs them, and the last levels before the probes, whose
  // starting values are taken from shown().
  configurationChanged();
  lastLevels_ = inputs();
  lastFloating_ = floating_;
  // "pa0" ... "pi15", kept for as long as any board may use them
  static char names[9][16][5];
  for (unsigned pin = 0; pin < 16; ++pin) {
    std::snprintf(names[port][pin], sizeof names[port][pin], "p%c%u", 'a' + port, pin);
    pins_.push_back(std::make_unique<Probe>(board, "gpio", names[port][pin], 1, shown(pin)));
  }
}

void Gpio::state(StateArchive& a) {
  RegisterFile::state(a);
  a(driven_, drivenLevel_, lastLevels_, pushPull_, openDrain_, inputOrAf_, pullUp_, pullDown_,
    floating_, lastFloating_);
  for (auto& pin : pins_) a(*pin);
  for (auto& shown : shownOn_) a(*shown.second);
}

// Reads the remembered levels, not the live ones, so these must be updated before any pin is
// reported.
uint32_t Gpio::shown(unsigned pin) const {
  return (lastFloating_ >> pin) & 1 ? Probe::kFloating : (lastLevels_ >> pin) & 1;
}

void Gpio::reportPins(uint32_t pins) {
  for (unsigned pin = 0, left = pins; left; ++pin, left >>= 1)
    if ((left & 1) && pins_[pin]->listened()) pins_[pin]->report(board_.now(), shown(pin));
  for (auto& [pin, line] : shownOn_)
    if ((pins >> pin) & 1) line->report(board_.now(), shown(pin));
}

void Gpio::showOn(unsigned pin, Probe& line) {
  shownOn_.emplace_back(pin, &line);
  // The line gets the present level at once; otherwise it would stay at its old value until the
  // pin next changed.
  line.report(board_.now(), shown(pin));
}

uint32_t Gpio::read(uint32_t offset, unsigned size) {
  // Whoever samples the pins on a read (a script counting polls) does so before the value.
  if (offset / 4 == IDR / 4 && inputRead_) inputRead_();
  return RegisterFile::read(offset, size);
}

bool Gpio::level(unsigned pin) const { return (inputs() >> pin) & 1; }

// Pin levels from masks kept per configuration, so a data register access stays cheap.
uint32_t Gpio::inputs() const {
  // An output pin in push-pull mode shows ODR whatever drives it from outside. An open drain pin
  // is high only if ODR releases it and nothing pulls it low: with ODR 1 and an outside drive of 0
  // it reads 0. Analog pins are in none of the three masks and so read 0.
  uint32_t odr = at(ODR);
  uint32_t outside = (driven_ & drivenLevel_);
  uint32_t released = ~driven_ & 0xFFFF;
  uint32_t inputLevel = outside | (released & pullUp_);  // input and alternate pins
  uint32_t openDrainLevel =
      outside | (released & ~pullDown_);  // released open drain: high unless pulled down
  return ((pushPull_ & odr) | (openDrain_ & odr & openDrainLevel) | (inputOrAf_ & inputLevel)) &
         0xFFFF;
}

void Gpio::configurationChanged() {
  pushPull_ = openDrain_ = inputOrAf_ = pullUp_ = pullDown_ = floating_ = 0;
  uint32_t moder = at(MODER), otyper = at(OTYPER), pupdr = at(PUPDR);
  for (unsigned pin = 0; pin < 16; ++pin) {
    uint32_t bit = 1u << pin;
    switch ((moder >> (2 * pin)) & 3) {
      case Output:
        ((otyper & bit) ? openDrain_ : pushPull_) |= bit;
        break;
      case Input:
      case Alternate:
        inputOrAf_ |= bit;
        break;
      default:
        break;  // analog reads as 0
    }
    uint32_t pull = (pupdr >> (2 * pin)) & 3;
    if (pull == 1) pullUp_ |= bit;
    if (pull == 2) pullDown_ |= bit;
    // An open drain pin never counts as floating, in keeping with inputs(), which reads it as high
    // when released without a pull. The reserved pull value 3 counts as no pull.
    if (!(pushPull_ & bit) && !(openDrain_ & bit) && pull != 1 && pull != 2) floating_ |= bit;
  }
}

void Gpio::outputsMayHaveChanged(uint32_t before) {
  uint32_t now = inputs();
  // Stored before anyone is called, so a watcher that drives or releases another pin compares
  // against the current levels.
  lastLevels_ = now;
  uint32_t changed = before ^ now;
  // A pin without a pull floats only while nothing outside drives it.
  uint32_t floating = floating_ & ~driven_;
  if (uint32_t shownChanged = changed | (floating ^ lastFloating_)) {
    lastFloating_ = floating;
    if (!pins_.empty()) reportPins(shownChanged);
  }
  // A pin that merely starts or stops floating is reported to the probes, but the watchers hear of
  // level changes only.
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
  // The old driven level may stay behind, since inputs() masks it with `driven_`. The pin falls
  // back to its pull or its output.
  driven_ &= ~(1u << pin);
  outputsMayHaveChanged(before);
}

void Gpio::watch(unsigned pin, Watcher fn) { watchers_.emplace_back(pin, std::move(fn)); }

}  // namespace sim
