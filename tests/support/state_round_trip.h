#pragma once
// A saved state against the run it came from. A board runs to a point and saves its state; it
// runs on, a freshly built board loads the state and runs the same from there, and then the
// first board loads it again and runs it a third time. What each run shows from the save on
// (every line's value at the start, every bus access with its time and value, every line's
// changes, what the run itself reports, the time it ends at) must be the same, and so must
// the state each ends in.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/firmware.h"
#include "sim/board/stm32f407.h"

namespace roundtrip {

using Step = std::function<void(sim::Stm32f407Board&)>;
// Runs on and returns what it saw besides the bus and the lines (the console's output, ...).
using Run = std::function<std::string(sim::Stm32f407Board&)>;

struct Scenario {
  Step before;  // from reset to the save point
  Run after;    // on from there
  // Right after the save, and right before each load: what a test keeps of parts of its own
  // that have no section (a scripted card), put back as it was at the save.
  Step saved = {};
  Step loading = {};
};

// A board whose accesses and line changes go into a trace while it runs a step. Its lines are
// listened to from the start, as a recorder would, so that the models keep what they report
// late (a frame's edges) in their state.
class TracedBoard : public sim::ProbeListener {
 public:
  explicit TracedBoard(const sim::BoardConfig& config)
      : board(std::make_unique<sim::Stm32f407Board>(config)) {
    board->makeCurrent();
    app::attachFirmware(*board);
    listenAll(this);
    board->observe([this](const sim::Access& a) {
      if (!sink_) return;
      char line[96];
      std::snprintf(line, sizeof line, "%" PRIu64 " %c%u 0x%08X 0x%X\n", a.at, a.write ? 'w' : 'r',
                    8u * a.size, a.addr, a.value);
      *sink_ += line;
    });
  }
  ~TracedBoard() override { listenAll(nullptr); }

  // Runs `step` and returns what it showed.
  std::string run(const Run& step) {
    std::string trace;
    for (sim::Probe* p = board->firstProbe(); p; p = p->next())
      trace += std::string(p->group()) + "." + p->name() + "=" + std::to_string(p->value()) + " ";
    trace += "\n";
    board->makeCurrent();
    sink_ = &trace;
    std::string said = step(*board);
    sink_ = nullptr;
    return trace + said + "\nends at " + std::to_string(board->now()) + "\n";
  }

  void changed(const sim::Probe& line, sim::Femtos at, uint32_t value) override {
    if (!sink_) return;
    char text[96];
    std::snprintf(text, sizeof text, "%" PRIu64 " %s.%s=%X\n", at, line.group(), line.name(),
                  value);
    *sink_ += text;
  }
  void hold(const sim::Probe&, sim::Femtos) override {}
  void release(const sim::Probe&) override {}

  std::unique_ptr<sim::Stm32f407Board> board;

 private:
  void listenAll(sim::ProbeListener* l) {
    for (sim::Probe* p = board->firstProbe(); p; p = p->next()) p->listen(l);
  }
  std::string* sink_ = nullptr;
};

inline void check(const Scenario& s, const sim::BoardConfig& config = {}) {
  auto first = std::make_unique<TracedBoard>(config);
  first->board->makeCurrent();
  s.before(*first->board);
  std::vector<uint8_t> state = first->board->state().save();
  if (s.saved) s.saved(*first->board);
  std::string ran = first->run(s.after);
  std::vector<uint8_t> end = first->board->state().save();

  auto fresh = std::make_unique<TracedBoard>(config);
  if (s.loading) s.loading(*fresh->board);
  fresh->board->state().load(state);
  EXPECT_EQ(fresh->board->state().save(), state) << "a fresh board saves what it loaded";
  EXPECT_EQ(fresh->run(s.after), ran) << "a fresh board";
  EXPECT_EQ(fresh->board->state().save(), end) << "a fresh board";
  fresh.reset();

  // The board that ran on, back at the save.
  first->board->makeCurrent();
  if (s.loading) s.loading(*first->board);
  first->board->state().load(state);
  EXPECT_EQ(first->board->state().save(), state) << "the board that ran on saves what it loaded";
  EXPECT_EQ(first->run(s.after), ran) << "the board that ran on";
  EXPECT_EQ(first->board->state().save(), end) << "the board that ran on";
}

}  // namespace roundtrip
