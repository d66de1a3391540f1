#pragma once
// The panel's side of a recorded bus trace: words on the two locations, and the pixels that
// one-pixel windows placed.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/core/board.h"

namespace paneltrace {

constexpr uint32_t kCommand = 0x6F000000, kData = 0x6F010000;

struct Word {
  bool data;  // data location (else command)
  bool write;
  uint16_t value;
  sim::Femtos at = 0;
  bool operator==(const Word& o) const {
    return data == o.data && write == o.write && value == o.value;
  }
};
inline Word C(uint16_t v) { return {false, true, v}; }
inline Word D(uint16_t v) { return {true, true, v}; }
inline std::ostream& operator<<(std::ostream& os, const Word& w) {
  return os << (w.write ? "" : "read ") << (w.data ? "D" : "C") << std::hex << "0x" << w.value
            << std::dec;
}

inline std::vector<Word> words(const std::vector<sim::Access>& accesses) {
  std::vector<Word> out;
  for (const auto& a : accesses)
    if (a.addr >= 0x6C000000 && a.addr < 0x70000000)
      out.push_back({(a.addr & 0x10000) != 0, a.write, uint16_t(a.value), a.at});
  return out;
}

struct Plot {
  int x, y;
  uint16_t color;
  bool operator==(const Plot& o) const { return x == o.x && y == o.y && color == o.color; }
};
inline std::ostream& operator<<(std::ostream& os, const Plot& p) {
  return os << "(" << p.x << ", " << p.y << ") 0x" << std::hex << p.color << std::dec;
}

// Pixels written right after write_memory_start, at the window's top-left corner: the
// primitives that plot one pixel at a time use one-pixel windows.
inline std::vector<Plot> plots(const std::vector<Word>& ws) {
  std::vector<Plot> out;
  uint16_t cmd = 0xFFFF;
  std::vector<uint16_t> params;
  int column = 0, page = 0;
  for (const Word& w : ws) {
    if (!w.write) continue;
    if (!w.data) {
      cmd = w.value;
      params.clear();
      continue;
    }
    if (cmd == 0x2C) {
      out.push_back({column, page, w.value});
      continue;
    }
    params.push_back(w.value);
    if (params.size() == 2 && cmd == 0x2A) column = (params[0] << 8) | params[1];
    if (params.size() == 2 && cmd == 0x2B) page = (params[0] << 8) | params[1];
  }
  return out;
}

}  // namespace paneltrace

namespace paneltrace {

// Steps a panel controller takes on its own: words on its bus, reads, its reset line.
struct Step {
  enum Kind : uint8_t { Command, Data, Read, Reset } kind;
  uint16_t value = 0;  // Reset: the line's level
};

inline Step cmd(uint16_t v) { return {Step::Command, v}; }
inline Step data(uint16_t v) { return {Step::Data, v}; }
inline Step readData() { return {Step::Read}; }
inline Step resetLine(bool level) { return {Step::Reset, level}; }

// Steps [from, to) on `panel`; the trace holds what each read answered.
template <class Panel>
std::string play(Panel& panel, const std::vector<Step>& steps, size_t from, size_t to) {
  std::string trace;
  for (size_t i = from; i < to; ++i) {
    const Step& s = steps[i];
    switch (s.kind) {
      case Step::Command:
        panel.writeCommand(s.value);
        break;
      case Step::Data:
        panel.writeData(s.value);
        break;
      case Step::Read:
        trace += std::to_string(i) + ":" + std::to_string(panel.readData()) + " ";
        break;
      case Step::Reset:
        panel.resetLine(s.value != 0);
        break;
    }
  }
  return trace;
}

}  // namespace paneltrace
