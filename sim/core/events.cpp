/*
 * Keeps waiting callbacks in a heap with the earliest at the front and runs them one at a time
 * when the caller's clock has reached them. Cancelling only notes an id; its entry leaves on
 * reaching the front. Both cancel and runOneDue purge the front, so nextTime can read it without
 * checking. A saved state carries device events by kind name, and loading merges them with this
 * run's own callbacks.
 */
#include "sim/core/events.h"

#include <algorithm>
#include <stdexcept>

#include "sim/core/state.h"

namespace sim {

EventQueue::Kind EventQueue::kind(std::string name, std::function<void(uint64_t)> run) {
  for (const KindRow& k : kinds_)
    if (k.name == name) throw std::logic_error("two event kinds named '" + name + "'");
  kinds_.push_back({std::move(name), std::move(run)});
  return Kind(kinds_.size() - 1);
}

void EventQueue::push(Entry e) {
  heap_.push_back(std::move(e));
  std::push_heap(heap_.begin(), heap_.end(), later);
}

EventQueue::Id EventQueue::schedule(Femtos at, Kind kind, uint64_t arg) {
  Id id = nextDeviceId_++;
  push({at, nextOrder_++, id, kind, arg, {}});
  return id;
}

EventQueue::Id EventQueue::schedule(Femtos at, std::function<void()> fn) {
  Id id = nextOwnId_++ | kOwnId;
  push({at, nextOrder_++, id, kOwn, 0, std::move(fn)});
  return id;
}

EventQueue::Id EventQueue::scheduleFirst(Femtos at, std::function<void()> fn) {
  Id id = nextOwnId_++ | kOwnId;
  // Order 0 sorts ahead of nextOrder_, which starts at 1, so this entry wins ties at its instant.
  push({at, 0, id, kOwn, 0, std::move(fn)});
  return id;
}

EventQueue::Id EventQueue::scheduleAside(Femtos at, std::function<void()> fn) {
  Id id = nextOwnId_++ | kOwnId;
  push({at, nextOrder_++, id, kOwn, 0, std::move(fn), true});
  ++aside_;
  return id;
}

Femtos EventQueue::nextTimePolled() const {
  // An aside or cancelled entry may sit anywhere in the heap, so once something is aside the front
  // is not enough and the whole heap is scanned.
  if (!aside_) return nextTime();
  Femtos next = kNever;
  for (const Entry& e : heap_)
    if (!e.aside && e.at < next &&
        std::find(cancelled_.begin(), cancelled_.end(), e.id) == cancelled_.end())
      next = e.at;
  return next;
}

void EventQueue::cancel(Id id) {
  auto it = std::find_if(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.id == id; });
  // An id no longer waiting is not noted, as no entry would ever reach the front to clear it.
  if (it == heap_.end()) return;
  cancelled_.push_back(id);
  dropCancelledTop();
}

void EventQueue::dropCancelledTop() {
  while (!heap_.empty()) {
    auto c = std::find(cancelled_.begin(), cancelled_.end(), heap_.front().id);
    if (c == cancelled_.end()) return;
    cancelled_.erase(c);
    std::pop_heap(heap_.begin(), heap_.end(), later);
    if (heap_.back().aside) --aside_;
    heap_.pop_back();
  }
}

bool EventQueue::runOneDue(Femtos now) {
  dropCancelledTop();
  if (heap_.empty() || heap_.front().at > now) return false;
  std::pop_heap(heap_.begin(), heap_.end(), later);
  // The entry is taken out and the front purged before the callback runs, because the callback may
  // itself schedule, cancel or ask for the next time.
  Entry e = std::move(heap_.back());
  heap_.pop_back();
  if (e.aside) --aside_;
  dropCancelledTop();
  if (e.kind == kOwn)
    e.fn();
  else
    kinds_[e.kind].run(e.arg);
  return true;
}

void EventQueue::state(StateArchive& a) {
  struct Saved {
    Femtos at = 0;
    Id id = 0;
    std::string kind;
    uint64_t arg = 0;
    void state(StateArchive& a) { a(at, id, kind, arg); }
  };
  std::vector<Saved> saved;
  if (!a.isLoading()) {
    for (const Entry& e : heap_)
      if (e.kind != kOwn &&
          std::find(cancelled_.begin(), cancelled_.end(), e.id) == cancelled_.end())
        saved.push_back({e.at, e.id, kinds_[e.kind].name, e.arg});
    // In the order they would run, so that equal queues save equal bytes.
    std::sort(saved.begin(), saved.end(), [](const Saved& x, const Saved& y) {
      // Device ids grow in scheduling order, so they break ties just as order does.
      return x.at != y.at ? x.at < y.at : x.id < y.id;
    });
  }
  Id next = nextDeviceId_;
  a(saved, next);
  if (!a.isLoading()) return;

  // Built completely before the heap is touched, so a rejected state leaves the waiting events as
  // they were.
  std::vector<Entry> loaded;
  for (const Saved& s : saved) {
    auto k = std::find_if(kinds_.begin(), kinds_.end(),
                          [&](const KindRow& row) { return row.name == s.kind; });
    if (k == kinds_.end()) throw StateError("an event of a kind this board lacks: " + s.kind);
    if (s.id >= next || (s.id & kOwnId)) throw StateError("an event out of sequence");
    // Saved in the order they run: ties keep it.
    loaded.push_back({s.at, loaded.size() + 1, s.id, Kind(k - kinds_.begin()), s.arg, {}});
  }
  // This run's own callbacks, in their order, after everything the state brings.
  std::vector<Entry> own;
  for (Entry& e : heap_)
    if (e.kind == kOwn && std::find(cancelled_.begin(), cancelled_.end(), e.id) == cancelled_.end())
      own.push_back(std::move(e));
  std::sort(own.begin(), own.end(),
            [](const Entry& x, const Entry& y) { return x.order < y.order; });
  heap_.clear();
  cancelled_.clear();
  nextOrder_ = loaded.size() + 1;
  nextDeviceId_ = next;
  // With three events loaded, own callbacks are numbered from 4; those from scheduleFirst keep 0
  // and still run first at their instant.
  for (Entry& e : own)
    if (e.order) e.order = nextOrder_++;
  aside_ = 0;
  for (Entry& e : loaded) push(std::move(e));
  for (Entry& e : own) {
    if (e.aside) ++aside_;
    push(std::move(e));
  }
}

}  // namespace sim
