#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/probe.h"
#include "sim/core/register_file.h"

namespace sim {

// One GPIO port: mode, output type, speed, pull, alternate function, input and output data,
// set/reset. Other models drive its inputs and watch its outputs.
class Gpio : public RegisterFile {
 public:
  enum : uint32_t {
    MODER = 0x00,
    OTYPER = 0x04,
    OSPEEDR = 0x08,
    PUPDR = 0x0C,
    IDR = 0x10,
    ODR = 0x14,
    BSRR = 0x18,
    LCKR = 0x1C,
    AFRL = 0x20,
    AFRH = 0x24,
  };
  enum Mode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
  using Watcher = std::function<void(unsigned pin, bool level)>;

  Gpio(Board& board, unsigned port);  // port 0 = A

  uint32_t read(uint32_t offset, unsigned size) override;

  Mode mode(unsigned pin) const { return Mode((at(MODER) >> (2 * pin)) & 3); }
  unsigned alternate(unsigned pin) const {
    return (at(pin < 8 ? AFRL : AFRH) >> (4 * (pin & 7))) & 0xF;
  }
  unsigned pull(unsigned pin) const { return (at(PUPDR) >> (2 * pin)) & 3; }
  bool openDrain(unsigned pin) const { return (at(OTYPER) >> pin) & 1; }
  unsigned speed(unsigned pin) const { return (at(OSPEEDR) >> (2 * pin)) & 3; }
  // The level on the pin: driven by the port in output mode, else by the outside or the pull.
  bool level(unsigned pin) const;
  // An outside part drives (or releases) the pin.
  void drive(unsigned pin, bool level);
  void release(unsigned pin);
  // Called when an output pin changes level.
  void watch(unsigned pin, Watcher fn);
  // `line` shows what `pin` shows from now on, floating included: a board's own name for the
  // pin's line.
  void showOn(unsigned pin, Probe& line);
  // Called on every read of the input data register, before its value is taken; a peek is
  // not a read.
  void onInputRead(std::function<void()> fn) { inputRead_ = std::move(fn); }

  // Registers, what the outside drives, the levels as last seen and the pins' lines (the
  // board's own names for them included: they show what this port reported).
  void state(StateArchive& a);

 private:
  static std::vector<Register> rows(Gpio& g, unsigned port);
  uint32_t inputs() const;
  void configurationChanged();
  void outputsMayHaveChanged(uint32_t before);

  uint32_t driven_ = 0, drivenLevel_ = 0;
  uint32_t lastLevels_ = 0;  // pin levels as last seen, to tell watchers of changes
  uint32_t pushPull_ = 0, openDrain_ = 0, inputOrAf_ = 0, pullUp_ = 0, pullDown_ = 0;  // pin masks
  std::vector<std::pair<unsigned, Watcher>> watchers_;
  std::function<void()> inputRead_;

  // Each pin as a probe (gpio.pa0 ...): its level, or floating while nothing drives or pulls it.
  void reportPins(uint32_t pins);
  uint32_t shown(unsigned pin) const;
  Board& board_;
  uint32_t floating_ = 0;      // input, alternate and analog pins without a pull
  uint32_t lastFloating_ = 0;  // ... and not driven from outside, as last reported
  std::vector<std::unique_ptr<Probe>> pins_;
  std::vector<std::pair<unsigned, Probe*>> shownOn_;
};

}  // namespace sim
