#pragma once
// A model's state through its own `state` function, as its board section would hold it.
#include <vector>

#include "sim/core/state.h"

template <class Model>
std::vector<uint8_t> savedState(Model& m) {
  sim::StateArchive a = sim::StateArchive::saving(1);
  m.state(a);
  return a.saved();
}

template <class Model>
void loadState(Model& m, const std::vector<uint8_t>& bytes) {
  sim::StateArchive a = sim::StateArchive::loading(bytes.data(), bytes.size(), 1);
  m.state(a);
  a.finish();
}

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A model's steps 0..n, cut anywhere: saved at the cut and loaded into a fresh model, or into
// the one that ran on to the end, the rest of the steps give what the uninterrupted model gives
// (the same trace of what it answered and did, the same state at the end). `make()` builds a
// model (a unique_ptr), `play(model, from, to)` runs steps [from, to) and returns their trace.
template <class Make, class Play>
void expectRoundTrips(size_t n, Make make, Play play) {
  auto whole = make();
  const std::string trace = play(*whole, 0, n);
  const std::vector<uint8_t> end = savedState(*whole);
  for (size_t cut = 0; cut <= n; ++cut) {
    auto first = make();
    std::string before = play(*first, 0, cut);
    const std::vector<uint8_t> at = savedState(*first);
    EXPECT_EQ(savedState(*first), at) << "saving changed the model, cut at " << cut;
    auto fresh = make();
    loadState(*fresh, at);
    EXPECT_EQ(before + play(*fresh, cut, n), trace) << "fresh model, cut at " << cut;
    EXPECT_EQ(savedState(*fresh), end) << "fresh model, cut at " << cut;
    play(*first, cut, n);
    loadState(*first, at);
    EXPECT_EQ(before + play(*first, cut, n), trace) << "the model that ran on, cut at " << cut;
    EXPECT_EQ(savedState(*first), end) << "the model that ran on, cut at " << cut;
  }
}
