#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::debug {

// The remote serial protocol's framing: `$payload#cs`, the checksum the sum of the payload's
// bytes as sent, modulo 256, in two hex digits. In a payload `}` escapes the next byte (xored
// with 0x20) and `*` repeats the byte before it (the next byte minus 29 more times).
class PacketReader {
 public:
  // The largest payload taken, as decoded; the reply to qSupported says so.
  static constexpr size_t kMaxPayload = 0x4000;

  struct Event {
    enum Kind : uint8_t {
      Packet,     // a whole packet, checksum right: payload holds it decoded
      BadPacket,  // a whole packet that cannot be taken: to be answered with '-'
      TooLong,    // a whole packet longer than kMaxPayload: sent again it would be as long
      Interrupt,  // the 0x03 byte outside a packet
      Ack,        // '+'
      Nack,       // '-': the last reply is to be sent again
    } kind;
    std::string payload;
  };

  // Takes one byte from the line; returns what it completes, if anything. Bytes outside a
  // packet other than the ones above are line noise and dropped.
  std::optional<Event> feed(uint8_t byte);

 private:
  enum class State : uint8_t { Idle, Body, Escape, Repeat, Sum1, Sum2 } state_ = State::Idle;
  std::string payload_;
  uint8_t sum_ = 0, sent_ = 0;
  bool bad_ = false, tooLong_ = false;
};

// A reply framed for the line: escapes what must not stand bare (`$`, `#`, `}`, `*`) and,
// where it shortens the packet, runs of one byte as run-length (never to a count byte that
// would itself need escaping or be mistaken for framing).
std::string frame(std::string_view payload, bool runLength = true);

// Hex as the protocol writes it: two lower-case digits a byte.
std::string toHex(std::string_view bytes);
std::string toHex(const uint8_t* bytes, size_t length);
// Decodes an even number of hex digits; empty optional on anything else.
std::optional<std::string> fromHex(std::string_view hex);
// A hex number of 1..16 digits (the whole of `text`), or empty.
std::optional<uint64_t> parseHex(std::string_view text);
// A 32-bit value as the target's memory holds it: little-endian bytes in hex.
std::string wordHex(uint32_t v, unsigned bytes = 4);

}  // namespace sim::debug
