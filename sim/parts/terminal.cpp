/*
 * Plays the far end of a serial line. Frames from the port become output text that listeners also
 * hear, while bytes to send wait in one feed that a chain of events delivers singly, each delivery
 * scheduling the next. Bytes meant for a receiver that is still off are held until it comes on.
 */
#include "sim/parts/terminal.h"

#include <cstdio>

namespace sim {

Terminal::Terminal(Board& board, SerialPort& port) : board_(board), port_(port) {
  feedKind_ = board.events().kind("console.feed", [this](uint64_t) { feedNext(); });
  typeKind_ = board.events().kind("console.type", [this](uint64_t byte) { type(uint8_t(byte)); });
  board.state().add("console", 1, [this](StateArchive& a) { state(a); });
}

void Terminal::state(StateArchive& a) {
  a(output_, garbledAs_, feed_, fed_, feedStart_, held_, typed_);
  if (a.isLoading() && fed_ > feed_.size()) throw StateError("the console fed past its bytes");
}

void Terminal::put(uint8_t byte) {
  output_ += char(byte);
  for (auto& sink : sinks_) sink(byte);
}

void Terminal::frameSent(uint16_t data, const FrameFormat& f) {
  if (framesAgree(f, kFormat)) {
    garbledAs_.clear();
    put(uint8_t(data));
    return;
  }
  // A terminal would show noise; say once what the port sends instead.
  static const char* const stops[5] = {"", "0.5", "1", "1.5", "2"};
  char text[64];
  std::snprintf(text, sizeof text, "%.0f baud %d%c%s", f.baud, f.dataBits, f.parity,
                f.stopHalves < 5 ? stops[f.stopHalves] : "?");
  // Repeats of the same mismatch stay silent; a good frame clears garbledAs_, so the same mismatch
  // after it is reported anew.
  if (garbledAs_ == text) return;
  garbledAs_ = text;
  std::string marker = "\r\n[board: garbled console output: the port sends " + garbledAs_ +
                       ", the terminal expects 115200 baud 8N1]\r\n";
  for (char c : marker) put(uint8_t(c));
}

void Terminal::type(uint8_t byte) {
  ++typed_;
  port_.receive(byte, kFormat);
}

void Terminal::typeAt(Femtos at, uint8_t byte) { board_.events().schedule(at, typeKind_, byte); }

void Terminal::send(std::string bytes, Femtos start) {
  typed_ += bytes.size();
  feed(std::move(bytes), start);
}

void Terminal::feed(std::string bytes, Femtos start) {
  if (bytes.empty()) return;
  // An event for the next byte is already scheduled, and a second one would break the line's pace;
  // start is ignored here.
  if (fed_ < feed_.size()) {
    feed_ += bytes;  // after the bytes still on their way
    return;
  }
  feed_ = std::move(bytes);
  fed_ = 0;
  feedStart_ = start;
  board_.events().schedule(start + kLineFrame, feedKind_);
}

void Terminal::sendWhenReceiverEnabled(std::string bytes) {
  // Counted here because feed() does not count, so receiverOn can pass held bytes on without
  // counting them twice.
  typed_ += bytes.size();
  if (port_.receiverEnabled())
    feed(std::move(bytes), board_.now());
  else
    held_ += bytes;
}

void Terminal::receiverOn() {
  if (held_.empty()) return;
  feed(std::move(held_), board_.now());
  held_.clear();
}

// With one byte delivered, the second is due two frames after the start. The product is taken in
// 128 bits because 64 would overflow after about 1,800 bytes.
void Terminal::feedNext() {
  port_.receive(uint8_t(feed_[fed_++]), kFormat);
  if (fed_ == feed_.size()) return;
  // Counted from the start of the feed, so that rounding does not add up.
  Femtos at = feedStart_ + Femtos((unsigned __int128)(fed_ + 1) * 10 * kFsPerSecond / kLineBaud);
  board_.events().schedule(at, feedKind_);
}

}  // namespace sim
