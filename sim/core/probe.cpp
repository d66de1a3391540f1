/*
 * Appends each probe to its board's linked list, which keeps creation order, and unlinks it on
 * destruction.
 */
#include "sim/core/probe.h"

#include <stdexcept>

#include "sim/core/board.h"

namespace sim {

Probe::Probe(Board& board, const char* group, const char* name, unsigned width, uint32_t initial)
    : board_(board), group_(group), name_(name), width_(width), value_(initial) {
  if (width < 1 || width > 31) throw std::invalid_argument("a probe is 1 to 31 bits wide");
  Probe** tail = &board.probes_;
  while (*tail) tail = &(*tail)->next_;
  *tail = this;
}

Probe::~Probe() {
  // Walking the links, not the probes, removes the first entry like any other.
  for (Probe** p = &board_.probes_; *p; p = &(*p)->next_)
    if (*p == this) {
      *p = next_;
      break;
    }
}

}  // namespace sim
