#include "sim/cpu/history.h"

#include <algorithm>

namespace sim::cpu {

void History::clear() {
  states_.clear();
  runs_.clear();
  first_ = 0;
  bytes_ = 0;
  keptAt_ = 0;
  head_ = {};
}

void History::keep(State state) {
  bytes_ += state.bytes.size();
  keptAt_ = std::max(keptAt_, state.at.instructions);
  // Kept in order of position: one taken at the head after going back sits among the others.
  auto at = std::upper_bound(states_.begin(), states_.end(), state.at,
                             [](Position p, const State& s) { return p < s.at; });
  states_.insert(at, std::move(state));
  trim();
}

void History::trim() {
  while (bytes_ > limit_ && states_.size() > 1) {
    bytes_ -= states_.front().bytes.size();
    states_.pop_front();
  }
  // Runs before the oldest state's are of no use.
  while (!runs_.empty() && first_ < states_.front().run) {
    runs_.pop_front();
    ++first_;
  }
}

void History::truncate(Position at) {
  while (!states_.empty() && states_.back().at > at) {
    bytes_ -= states_.back().bytes.size();
    states_.pop_back();
  }
  while (!runs_.empty() && runs_.back().start > at) runs_.pop_back();
  keptAt_ = std::min(keptAt_, at.instructions);
  head_ = at;
}

size_t History::latestAtOrBefore(Position at) const {
  auto it = std::upper_bound(states_.begin(), states_.end(), at,
                             [](Position p, const State& s) { return p < s.at; });
  return it == states_.begin() ? 0 : size_t(it - states_.begin()) - 1;
}

}  // namespace sim::cpu
