#pragma once
#include <cstdint>

#include "sim/core/time.h"

namespace sim {

// The SD bus as the card sees it, at the level of tokens: the controller (host side) puts a
// command token on CMD and takes the response token; data blocks go over 1 or 4 DAT lines,
// each block followed by its CRC16 per line. The controller computes what a host computes
// (command CRC7, its own check of response CRC7 and data CRC16, bit timing at its card
// clock); the card model produces the tokens as a card puts them on the wires, faults
// included, and knows nothing of the controller's registers.

// A response token, bits as they were on CMD from the start bit on, packed most significant
// first. Short (48 bits, R1/R1b/R3/R6/R7): bytes[0] = start bit 0, transmission bit 0 and the
// 6-bit command index (111111 for R3); bytes[1..4] = the 32-bit payload; bytes[5] = CRC7 << 1
// | end bit (R3: all ones). Long (136 bits, R2): bytes[0] = 0x3F; bytes[1..16] = the 128-bit
// CID or CSD, whose bits 7..1 are its own CRC7 and bit 0 the end bit.
struct SdResponse {
  bool present = false;  // false: the card stays silent (the controller times out)
  uint8_t length = 0;    // 6 or 17 bytes
  uint8_t bytes[17] = {};
  uint8_t ncr = 2;  // card clocks between the command's end bit and the response's start bit
};

// What the card answers to a data block it received: the CRC status token on DAT0 and how
// long it then holds DAT0 low (busy) while it programs the block.
struct SdWriteAnswer {
  enum Status : uint8_t { Accepted, CrcError, WriteError, NoAnswer } status = Accepted;
  Femtos busy = 0;
};

class SdBus {
 public:
  virtual ~SdBus() = default;
  // The card's supply (the controller's PWRCTRL): a card without supply is in no state and
  // answers nothing; switching it on is a power-up (idle state, CSD/CID kept).
  virtual void power(bool on) = 0;
  // A command token the host put on CMD: index 0..63 and argument, CRC7 correct.
  virtual SdResponse command(uint8_t index, uint32_t argument) = 0;
  // The next data block the card sends on DAT after a read command (or ACMD51, ACMD13...):
  // up to `capacity` bytes into `data` in the order sent, and the CRC16 the card sends on
  // each line in use (crc[0] for a 1-bit bus, crc[0..3] for DAT0..DAT3 on a 4-bit bus).
  // Returns the byte count, 0 when the card sends no block (the host's data time-out).
  virtual unsigned sendBlock(uint8_t* data, unsigned capacity, uint16_t crc[4]) = 0;
  // A data block the host sent after a write command, with the CRC16s it sent per line.
  virtual SdWriteAnswer receiveBlock(const uint8_t* data, unsigned length,
                                     const uint16_t crc[4]) = 0;
  // DAT lines the card drives for data (1 or 4), as ACMD6 set them.
  virtual unsigned dataLines() const = 0;
  // The card holds DAT0 low (busy) now: programming a block, or the busy of an R1b answer.
  // The card reads board time from the clock it was given when it was made.
  virtual bool busy() const = 0;
};

}  // namespace sim
