/*
 * Answers the controller from data the test sets up beforehand and records what arrives. A command
 * looks up its stored response, a read takes the next queued block, and a write is kept only if
 * its CRC matches. The same line count is used for the CRCs in both directions, so it must be from
 * 1 to 4 and agree with the controller before data moves.
 */
#pragma once
// A card on the SD bus that answers from a script, for tests of the controller.
#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "sim/wires/sd_bus.h"
#include "sim/wires/sd_crc.h"

// A card that answers from a script: responses by command index, blocks from a queue.
class ScriptedCard : public sim::SdBus {
 public:
  std::map<uint8_t, sim::SdResponse> answers;
  std::deque<std::vector<uint8_t>> blocks;  // what the card sends, in order
  bool corruptNextCrc = false;
  unsigned lines = 1;
  std::vector<std::vector<uint8_t>> received;
  sim::SdWriteAnswer writeAnswer;
  std::vector<uint8_t> commands;
  std::vector<bool> powers;

  void power(bool on) override { powers.push_back(on); }
  sim::SdResponse command(uint8_t index, uint32_t) override {
    commands.push_back(index);
    auto it = answers.find(index);
    return it == answers.end() ? sim::SdResponse{} : it->second;
  }
  unsigned sendBlock(uint8_t* data, unsigned capacity, uint16_t crc[4]) override {
    if (blocks.empty()) return 0;
    std::vector<uint8_t> b = std::move(blocks.front());
    blocks.pop_front();
    // The copy stops at the caller's capacity, yet the CRC below covers the whole queued block.
    unsigned n = std::min<unsigned>(capacity, unsigned(b.size()));
    std::copy(b.begin(), b.begin() + n, data);
    sim::crc16Lines(b.data(), b.size(), lines, crc);
    // One flipped bit on the last active line is enough. An empty queue returns earlier and leaves
    // the request pending.
    if (corruptNextCrc) crc[lines - 1] ^= 0x0100;
    corruptNextCrc = false;
    return n;
  }
  sim::SdWriteAnswer receiveBlock(const uint8_t* data, unsigned length,
                                  const uint16_t crc[4]) override {
    uint16_t expect[4];
    sim::crc16Lines(data, length, lines, expect);
    // A mismatch overrides writeAnswer and keeps the block out of received.
    if (!std::equal(expect, expect + lines, crc)) return {sim::SdWriteAnswer::CrcError, 0};
    received.emplace_back(data, data + length);
    return writeAnswer;
  }
  unsigned dataLines() const override { return lines; }
  bool busy() const override { return false; }
};

inline sim::SdResponse shortAnswer(uint8_t index, uint32_t payload, uint8_t ncr = 2) {
  sim::SdResponse r;
  r.present = true;
  r.length = 6;
  r.ncr = ncr;
  r.bytes[0] = index & 0x3F;
  // Most significant byte first: 0x1AA becomes 00 00 01 AA.
  for (int i = 0; i < 4; ++i) r.bytes[1 + i] = uint8_t(payload >> (24 - 8 * i));
  r.bytes[5] = uint8_t(sim::crc7(r.bytes, 5) << 1 | 1);
  return r;
}
