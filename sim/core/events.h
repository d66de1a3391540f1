#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace sim {

class StateArchive;

// One queue for every device: callbacks run in time order, ties in scheduling order, so runs
// are deterministic.
//
// A device's events are of a kind it registers once (a name and what to run, given the event's
// argument), so that a saved state can hold them and a loaded one run them again. A callback
// scheduled as a function belongs to this run alone (an output, the time limit, a client's
// deadline): a state leaves it out, and a loaded state keeps the ones this run has.
class EventQueue {
 public:
  using Id = uint64_t;
  using Kind = uint32_t;
  static constexpr Femtos kNever = std::numeric_limits<Femtos>::max();

  Kind kind(std::string name, std::function<void(uint64_t arg)> run);
  Id schedule(Femtos at, Kind kind, uint64_t arg = 0);
  Id schedule(Femtos at, std::function<void()> fn);
  // Before every other event at its instant (the time limit: the run ends before it).
  Id scheduleFirst(Femtos at, std::function<void()> fn);
  // A callback that a device's polling advance passes over (a state to be taken: the
  // firmware polls as it would without it); it runs at the first service at or after `at`.
  Id scheduleAside(Femtos at, std::function<void()> fn);
  void cancel(Id id);
  Femtos nextTime() const { return heap_.empty() ? kNever : heap_.front().at; }
  // The same, leaving out the callbacks scheduled aside.
  Femtos nextTimePolled() const;
  bool empty() const { return heap_.empty(); }
  // Pops and runs the earliest event; returns false when none is due at `now`.
  bool runOneDue(Femtos now);

  // The device events waiting, each with its time, id, kind and argument, and the next
  // device event's id. Loading puts them in place of this queue's device events; this run's
  // own callbacks stay, after the loaded events that fall at the same time.
  void state(StateArchive& a);

 private:
  static constexpr Kind kOwn = std::numeric_limits<Kind>::max();  // a function of this run
  // Ids of this run's own callbacks are apart from device events' (which a state restores),
  // so that a cancel never takes the wrong one.
  static constexpr Id kOwnId = Id(1) << 63;
  struct Entry {
    Femtos at;
    uint64_t order;  // scheduling order: ties run by it
    Id id;
    Kind kind;
    uint64_t arg;
    std::function<void()> fn;
    bool aside = false;
  };
  static bool later(const Entry& a, const Entry& b) {
    return a.at != b.at ? a.at > b.at : a.order != b.order ? a.order > b.order : a.id > b.id;
  }
  void push(Entry e);
  void dropCancelledTop();

  struct KindRow {
    std::string name;
    std::function<void(uint64_t)> run;
  };
  std::vector<KindRow> kinds_;
  std::vector<Entry> heap_;
  std::vector<Id> cancelled_;
  // Three counters: the tie order (renumbered by a load, never saved); device events' ids (a
  // state's, so that a state reached again holds the same ones); this run's own callbacks' ids
  // (never loaded: one a callback still waiting holds is never given again).
  uint64_t nextOrder_ = 1;
  Id nextDeviceId_ = 1;
  Id nextOwnId_ = 1;
  size_t aside_ = 0;  // callbacks scheduled aside, waiting
};

}  // namespace sim
