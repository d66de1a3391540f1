#pragma once
#include <cstdint>
#include <functional>

#include "sim/core/board.h"
#include "sim/chip/clocked_registers.h"
#include "sim/core/probe.h"
#include "sim/wires/line_edges.h"
#include "sim/wires/spi_device.h"
#include "sim/chip/rcc.h"
#include "sim/chip/irq_line.h"
#include "sim/chip/status_poll.h"

namespace sim {

// An SPI port in master mode, full duplex. A data register write goes to the transmit buffer
// (TXE clear) and moves to the shift register as soon as that is free; a frame takes 8 (DFF:
// 16) serial clocks of PCLK / 2^(BR+1) in board time, BSY set meanwhile. At its end the
// received frame goes to the receive buffer and sets RXNE; a frame that ends while RXNE is
// still set is lost and sets OVR (cleared by a data read, then a status read). A master
// whose software slave select is low (SSM set, SSI clear) gets a mode fault: MODF set, MSTR
// and SPE cleared; a status read then a CR1 write clears MODF. CRC, the I2S mode, slave mode
// and the clock phase are not modelled. With the port's clock off its registers read 0 and
// ignore writes.
//
// The frame reaches the device only while its chip select is asserted and the port's pins
// are routed to it; otherwise MISO idles high and the frame reads all ones.
class Spi : public ClockedRegisters {
 public:
  enum : uint32_t {
    CR1 = 0x00,
    CR2 = 0x04,
    SR = 0x08,
    DR = 0x0C,
    CRCPR = 0x10,
    RXCRCR = 0x14,
    TXCRCR = 0x18,
    I2SCFGR = 0x1C,
    I2SPR = 0x20,
  };
  // CR1
  static constexpr uint32_t CPHA = 1u << 0, CPOL = 1u << 1, MSTR = 1u << 2, BR_SHIFT = 3,
                            SPE = 1u << 6;
  static constexpr uint32_t LSBFIRST = 1u << 7, SSI = 1u << 8, SSM = 1u << 9, DFF = 1u << 11;
  // CR2
  static constexpr uint32_t RXNEIE = 1u << 6, TXEIE = 1u << 7, ERRIE = 1u << 5;
  // SR
  static constexpr uint32_t RXNE = 1u << 0, TXE = 1u << 1, CRCERR = 1u << 4, MODF = 1u << 5;
  static constexpr uint32_t OVR = 1u << 6, BSY = 1u << 7;

  // `bus`: the APB whose clock the serial clock divides; `clock`: its bits in RCC; `irq`: its
  // interrupt line; `group`: the probes' group, for the sck, mosi, miso and nss lines.
  Spi(Board& board, const Rcc& rcc, BusKind bus, const RccBits& clock, int irq, const char* name,
      const char* group);

  void attach(SpiDevice* device) { device_ = device; }
  // The chip select line of the attached device, as its pin shows it (low: selected).
  void chipSelect(bool level);
  bool selected() const { return selected_; }
  // Whether the port's SCK, MISO and MOSI pins reach the device (set by the board).
  void wire(std::function<bool()> connected) { wired_ = std::move(connected); }
  // RCC's reset bit for the port.
  void peripheralReset();
  // The serial clock as configured now.
  uint64_t sckHz() const;

  // Registers, the buffers and the frame in flight, the clearing sequences, the line, the
  // chip select and the pins (with the edges of a frame not yet reported).
  void state(StateArchive& a);

 private:
  static std::vector<Register> rows(Spi& s);
  bool running() const { return (at(CR1) & (SPE | MSTR)) == (SPE | MSTR); }
  void srRead(uint32_t shown);
  void drRead();
  void drWritten(uint32_t written);
  void cr1Written();
  void startFrame();
  void frameDone();
  uint16_t shiftThroughDevice(uint16_t frame, bool sixteen);
  void updateLine();
  uint32_t& sr() { return at(SR); }

  Board& board_;
  BusKind bus_;
  IrqLine line_;
  SpiDevice* device_ = nullptr;
  std::function<bool()> wired_;
  bool selected_ = false;

  uint16_t txBuffer_ = 0, rxBuffer_ = 0, received_ = 0;
  bool shifting_ = false;
  EventQueue::Id frameEvent_ = 0;
  EventQueue::Kind frameKind_;
  bool overrunRead_ = false;  // OVR: the data read of the clearing sequence has happened
  bool modfSeen_ = false;     // MODF: the status read of the clearing sequence has happened
  StatusPoll poll_;

  // The port's lines; a frame's edges are reported when it has ended or was cut short by a
  // reset, the lines held from its start meanwhile.
  void reportFrame(Femtos until);
  Probe sck_, mosi_, miso_, nss_;
  Edges frameEdges_;
};

}  // namespace sim
