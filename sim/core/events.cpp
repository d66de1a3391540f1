/*
 * Keeps callbacks in a heap, earliest in front; cancelling only notes the id, and the entry goes
 * once it reaches the front, so nextTime() does not report a cancelled event.
 */
#include "sim/core/events.h"

#include <algorithm>

namespace sim {

EventQueue::Id EventQueue::schedule(Femtos at, std::function<void()> fn) {
  Id id = nextId_++;
  heap_.push_back({at, id, std::move(fn)});
  std::push_heap(heap_.begin(), heap_.end(), later);
  return id;
}

void EventQueue::cancel(Id id) {
  auto it = std::find_if(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.id == id; });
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
    heap_.pop_back();
  }
}

bool EventQueue::runOneDue(Femtos now) {
  dropCancelledTop();
  if (heap_.empty() || heap_.front().at > now) return false;
  std::pop_heap(heap_.begin(), heap_.end(), later);
  Entry e = std::move(heap_.back());
  heap_.pop_back();
  dropCancelledTop();
  // The entry has left the heap by now, so the callback may schedule or cancel events itself.
  e.fn();
  return true;
}

}  // namespace sim
