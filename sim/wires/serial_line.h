#pragma once
#include <cmath>
#include <cstdint>

namespace sim {

// How a sender clocks its frames onto a serial line. The default is the console's line:
// 115200 baud, 8 data bits, no parity, one stop bit.
struct FrameFormat {
  double baud = 115200;  // 0 when the sender cannot clock frames at all
  int dataBits = 8;
  char parity = 'N';        // 'N', 'E' or 'O'
  unsigned stopHalves = 2;  // stop bits in halves: 1, 2, 3, 4 for 0.5, 1, 1.5, 2
};

// Whether a receiver set up as `a` reads the frames of a sender clocking `b` (or the other way
// round): the same framing, and rates within 2% of `b`'s.
inline bool framesAgree(const FrameFormat& a, const FrameFormat& b) {
  return a.dataBits == b.dataBits && a.parity == b.parity && a.stopHalves == b.stopHalves &&
         std::fabs(a.baud - b.baud) <= 0.02 * b.baud;
}

// What is on a serial port's wires. The port calls it; a terminal model implements it.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // A frame the port sent whose stop bit ends now, clocked as `format` says.
  virtual void frameSent(uint16_t data, const FrameFormat& format) = 0;
  // The port's receiver has just been enabled.
  virtual void receiverOn() = 0;
};

// The port as the far end of the line sees it.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // A frame from the far end whose stop bit ends now, clocked as `format` says.
  virtual void receive(uint8_t byte, const FrameFormat& format) = 0;
  virtual bool receiverEnabled() const = 0;
};

}  // namespace sim
