#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/wires/serial_line.h"

namespace sim {

// A terminal on a serial port's wires. It runs 115200 baud, 8 data bits, no parity, one stop
// bit: frames the port sends in any other form reach it as garbage, which its output shows as
// a marker line. Bytes it sends arrive at its line rate.
class Terminal : public SerialLine {
 public:
  static constexpr uint32_t kLineBaud = 115200;
  // One frame of the terminal's line: start bit, 8 data bits, stop bit.
  static constexpr Femtos kLineFrame = 10 * kFsPerSecond / kLineBaud;
  static constexpr FrameFormat kFormat{};  // 115200 8N1

  Terminal(Board& board, SerialPort& port);

  // What the terminal has shown: every byte it understood, and a marker line where the
  // port's frames came garbled.
  const std::string& output() const { return output_; }
  void clearOutput() { output_.clear(); }
  // Called for each byte the terminal shows, as it arrives; each call adds a listener, heard
  // in the order they were added.
  void onOutput(std::function<void(uint8_t)> fn) { sinks_.push_back(std::move(fn)); }

  // The terminal sends `bytes` back to back at its line rate, the first frame starting at
  // board time `start`; or as soon as the port's receiver is enabled.
  void send(std::string bytes, Femtos start);
  void sendWhenReceiverEnabled(std::string bytes);
  // A frame from the terminal whose stop bit ends now.
  void type(uint8_t byte);
  // The same at board time `at`.
  void typeAt(Femtos at, uint8_t byte);
  // Every byte the terminal was given to type, and of them those not yet on the line (on their
  // way, or held for the receiver).
  uint64_t typed() const { return typed_; }
  uint64_t untyped() const { return feed_.size() - fed_ + held_.size(); }
  bool portListening() const { return port_.receiverEnabled(); }

  void frameSent(uint16_t data, const FrameFormat& format) override;
  void receiverOn() override;

  // Its section "console": what it has shown, the bytes on their way or held and where the
  // feed stands (its events are of kinds "console.feed" and "console.type").
  void state(StateArchive& a);

 private:
  void put(uint8_t byte);
  void feed(std::string bytes, Femtos start);
  void feedNext();

  Board& board_;
  SerialPort& port_;
  EventQueue::Kind feedKind_, typeKind_;
  std::string output_;
  std::vector<std::function<void(uint8_t)>> sinks_;
  std::string garbledAs_;  // the problem last reported on the output, empty while fine
  std::string feed_;       // bytes on their way, back to back from feedStart_
  size_t fed_ = 0;         // of which this many have arrived
  Femtos feedStart_ = 0;
  std::string held_;  // bytes waiting for the receiver to be enabled
  uint64_t typed_ = 0;
};

}  // namespace sim
