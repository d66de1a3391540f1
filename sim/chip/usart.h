#pragma once
#include <cstdint>
#include <functional>

#include "sim/core/board.h"
#include "sim/core/probe.h"
#include "sim/core/register_file.h"
#include "sim/chip/rcc.h"
#include "sim/wires/serial_line.h"
#include "sim/chip/irq_line.h"
#include "sim/chip/status_poll.h"

namespace sim {

// A USART. Finished frames go to the line on its wires, with the format the port clocked them
// in; frames from the line arrive through receive().
//
// Transmit: a data register write goes to TDR (TXE clear), moves to the shift register as soon
// as that is free, and is on the wire for one frame at the rate BRR and PCLK give; TC is set
// when a frame ends with TDR empty. TC is cleared by a status read followed by a data write,
// or by writing 0 to it. Receive: a frame that ends sets RXNE; one that ends while RXNE is
// still set is lost and sets ORE; one clocked in a format other than the port's sets FE. A data
// read clears RXNE, and the error flags that the status read before it showed.
class Usart : public RegisterFile, public SerialPort {
 public:
  enum : uint32_t {
    SR = 0x00,
    DR = 0x04,
    BRR = 0x08,
    CR1 = 0x0C,
    CR2 = 0x10,
    CR3 = 0x14,
    GTPR = 0x18
  };
  static constexpr uint32_t PE = 1u << 0, FE = 1u << 1, NF = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4;
  static constexpr uint32_t RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7, LBD = 1u << 8,
                            CTS = 1u << 9;

  // `bus`: the APB whose clock it counts in; `irq`: its interrupt line; `group`: the probes'
  // group, for its tx and rx lines.
  Usart(Board& board, const Rcc& rcc, BusKind bus, int irq, const char* name, const char* group);

  // What is on the port's wires; nullptr: nothing.
  void connect(SerialLine* line) { serial_ = line; }
  void receive(uint8_t byte, const FrameFormat& format) override;
  // A frame in the console line's format.
  void receive(uint8_t byte) { receive(byte, FrameFormat{}); }
  bool receiverEnabled() const override;
  // Whether the port's pins reach the line's wires (set by the board; wired by default).
  void wireTx(std::function<bool()> connected) { txWired_ = std::move(connected); }
  // The run is over, but the chip's transmitter goes on after its CPU stops: the frame being
  // shifted out and the one waiting in DR still reach the line.
  void finishTransmission();
  void wireRx(std::function<bool()> connected) { rxWired_ = std::move(connected); }
  // Received bytes lost to overrun since reset.
  uint64_t overruns() const { return overruns_; }
  // Received bytes the firmware took from the data register since reset.
  uint64_t taken() const { return taken_; }
  // Whether a received byte waits in the data register, not yet taken.
  bool holdsReceived() const { return (at(SR) & RXNE) != 0; }
  // Bytes that reached the port's RX pin while its receiver was off or not routed there.
  uint64_t unheard() const { return unheard_; }

  // Registers, both shift paths, the clearing sequences' memory, the line and the pins.
  void state(StateArchive& a);

 private:
  static std::vector<Register> rows(Usart& u);
  void srRead(uint32_t shown);
  void drRead();
  void drWritten(uint32_t written);
  void crWritten();
  bool transmitterEnabled() const;
  bool tdrFull() const { return !(at(SR) & TXE); }
  // PCLK cycles per bit, from BRR and the oversampling.
  unsigned bitCycles() const;
  // Baud rate from BRR, the oversampling and PCLK; 0 while BRR is too small to work.
  double baud() const;
  // Duration of one frame as the port is configured now.
  Femtos frameTime() const;
  FrameFormat format() const;
  void startFrame();
  void frameDone();
  void updateLine();
  uint32_t& sr() { return at(SR); }

  Board& board_;
  const Rcc& rcc_;
  BusKind bus_;
  IrqLine line_;
  EventQueue::Kind frameKind_;  // the frame on the wire has ended

  // transmitter
  uint16_t tdr_ = 0, shift_ = 0;
  bool shifting_ = false;
  FrameFormat sending_;  // of the frame on the wire
  bool statusReadBeforeWrite_ = false;
  uint64_t overruns_ = 0, unheard_ = 0, taken_ = 0;
  StatusPoll poll_;

  // receiver
  uint16_t rdr_ = 0;
  uint32_t errorsSeen_ = 0;  // error flags the last status read showed
  bool receiverWasEnabled_ = false;

  SerialLine* serial_ = nullptr;
  // The port's pins as probes: a frame is drawn when it starts (tx), or when it has arrived
  // (rx, within its lookback).
  Probe tx_, rx_;
  std::function<bool()> txWired_, rxWired_;
};

}  // namespace sim
