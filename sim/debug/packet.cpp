/*
 * Reads and writes packets of the GDB remote protocol: '$', a body, '#' and two hex digits of the
 * body's byte sum modulo 256. The reader is fed one byte at a time and keeps its place between
 * calls, giving an event when a packet ends or a lone control byte arrives. Framing does the
 * reverse in one call, and the hex helpers convert what payloads carry.
 */
#include "sim/debug/packet.h"

namespace sim::debug {

namespace {
int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

std::optional<PacketReader::Event> PacketReader::feed(uint8_t c) {
  // Past the limit bytes are dropped but parsing goes on, so the reader still finds the packet's
  // end.
  auto take = [this](char ch) {
    if (payload_.size() >= kMaxPayload)
      tooLong_ = true;
    else
      payload_ += ch;
  };
  switch (state_) {
    case State::Idle:
      if (c == '$') {
        state_ = State::Body;
        payload_.clear();
        sum_ = 0;
        bad_ = tooLong_ = false;
      } else if (c == 0x03) {
        // Only an interrupt between packets: inside a body 0x03 is data, being what an escaped '#'
        // (0x23 ^ 0x20) is sent as.
        return Event{Event::Interrupt, {}};
      } else if (c == '+') {
        return Event{Event::Ack, {}};
      } else if (c == '-') {
        return Event{Event::Nack, {}};
      }
      return std::nullopt;
    case State::Body:
      if (c == '#') {
        state_ = State::Sum1;
        return std::nullopt;
      }
      if (c == '$') {  // a packet begun again: the one before it is lost
        payload_.clear();
        sum_ = 0;
        bad_ = tooLong_ = false;
        return std::nullopt;
      }
      sum_ = uint8_t(sum_ + c);
      if (c == '}')
        state_ = State::Escape;
      else if (c == '*')
        state_ = State::Repeat;
      else
        take(char(c));
      return std::nullopt;
    case State::Escape:
      // The sum covers bytes as sent, before unescaping.
      sum_ = uint8_t(sum_ + c);
      take(char(c ^ 0x20));
      state_ = State::Body;
      return std::nullopt;
    case State::Repeat:
      sum_ = uint8_t(sum_ + c);
      // A repeat needs a byte before it and a count of at least 3 (29 + 3).
      if (payload_.empty() || c < 29 + 3 || c > 126) {
        bad_ = true;
      } else {
        char last = payload_.back();
        // The count excludes the byte already stored: "0* " has a space (32), so 3 more are added,
        // giving "0000".
        for (int i = 0; i < c - 29; ++i) take(last);
      }
      state_ = State::Body;
      return std::nullopt;
    case State::Sum1: {
      int d = hexDigit(c);
      if (d < 0) bad_ = true;
      sent_ = uint8_t(d < 0 ? 0 : d << 4);
      state_ = State::Sum2;
      return std::nullopt;
    }
    case State::Sum2: {
      int d = hexDigit(c);
      state_ = State::Idle;
      // Tested before the checksum, so an overlong packet is reported as such even when its sum is
      // wrong too.
      if (tooLong_) return Event{Event::TooLong, {}};
      if (d < 0 || bad_ || uint8_t(sent_ | d) != sum_) return Event{Event::BadPacket, {}};
      return Event{Event::Packet, std::move(payload_)};
    }
  }
  return std::nullopt;
}

std::string frame(std::string_view payload, bool runLength) {
  std::string body;
  body.reserve(payload.size() + 8);
  auto special = [](char c) { return c == '$' || c == '#' || c == '}' || c == '*'; };
  for (size_t i = 0; i < payload.size();) {
    char c = payload[i];
    // At most 98 alike, so 97 repeats and a count byte of 126, the largest the reader accepts.
    size_t run = 1;
    while (i + run < payload.size() && payload[i + run] == c && run < 98) ++run;
    if (special(c)) {
      body += '}';
      body += char(c ^ 0x20);
    } else {
      body += c;
    }
    size_t more = run - 1;
    // The count byte is 29 + more: '#' (35) and '$' (36) would be framing, so runs of 6 and
    // 7 are shortened; a run of fewer than 3 more costs as much as it saves. An escaped byte
    // is never repeated: a reader may repeat the byte as sent rather than as meant.
    if (runLength && more >= 3 && !special(c)) {
      // Seven alike give more = 6, cut to 5: six are consumed here and the seventh goes out on the
      // next pass.
      if (more == 6 || more == 7) more = 5;
      body += '*';
      body += char(29 + more);
      i += 1 + more;
    } else {
      i += 1;
    }
  }
  // Summed over the escaped and shortened body, matching what the reader adds up.
  uint8_t sum = 0;
  for (char c : body) sum = uint8_t(sum + uint8_t(c));
  std::string out = "$" + body + "#";
  out += kDigits[sum >> 4];
  out += kDigits[sum & 15];
  return out;
}

std::string toHex(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  return toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(uint8_t(hex[i])), lo = hexDigit(uint8_t(hex[i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
  }
  return out;
}

std::optional<uint64_t> parseHex(std::string_view text) {
  // Sixteen digits fill 64 bits, so no accepted text can overflow.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d = hexDigit(uint8_t(c));
    if (d < 0) return std::nullopt;
    v = v << 4 | uint64_t(d);
  }
  return v;
}

// Lowest byte first: 0x12345678 in 4 bytes gives "78563412". Bytes past the fourth are zero, and
// `bytes` must not exceed 8, the buffer's size.
std::string wordHex(uint32_t v, unsigned bytes) {
  uint8_t b[8];
  for (unsigned i = 0; i < bytes; ++i) b[i] = uint8_t(i < 4 ? v >> (8 * i) : 0);
  return toHex(b, bytes);
}

}  // namespace sim::debug
