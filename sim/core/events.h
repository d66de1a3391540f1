#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "sim/core/time.h"

namespace sim {

// One queue for every device: callbacks run in time order, ties in scheduling order, so runs
// are deterministic.
class EventQueue {
 public:
  using Id = uint64_t;
  static constexpr Femtos kNever = std::numeric_limits<Femtos>::max();

  Id schedule(Femtos at, std::function<void()> fn);
  void cancel(Id id);
  Femtos nextTime() const { return heap_.empty() ? kNever : heap_.front().at; }
  bool empty() const { return heap_.empty(); }
  // Pops and runs the earliest event; returns false when none is due at `now`.
  bool runOneDue(Femtos now);

 private:
  struct Entry {
    Femtos at;
    Id id;
    std::function<void()> fn;
  };
  static bool later(const Entry& a, const Entry& b) {
    return a.at != b.at ? a.at > b.at : a.id > b.id;
  }
  void dropCancelledTop();

  std::vector<Entry> heap_;
  std::vector<Id> cancelled_;
  Id nextId_ = 1;
};

}  // namespace sim
