// The terminal on the console's wires: the bytes it feeds the port at its line rate, what it
// shows, and its state in the middle of a feed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model_state.h"
#include "sim/parts/terminal.h"

namespace {

constexpr sim::Femtos kMs = sim::kFsPerMilli;

// The port's side: each frame the terminal sends, with its board time.
struct Port : sim::SerialPort {
  sim::Board& board;
  std::string& trace;
  bool enabled = false;
  Port(sim::Board& b, std::string& t) : board(b), trace(t) {}
  void receive(uint8_t byte, const sim::FrameFormat&) override {
    trace += std::to_string(board.now()) + ":" + char(byte) + " ";
  }
  bool receiverEnabled() const override { return enabled; }
};

// A bare board with the terminal on it: the board's sections (its clock and queue) and the
// terminal's are the state.
struct Rig {
  std::string trace;
  sim::Board board;
  Port port{board, trace};
  sim::Terminal terminal{board, port};
  void state(sim::StateArchive& a) {
    board.makeCurrent();
    std::vector<uint8_t> bytes;
    if (!a.isLoading()) bytes = board.state().save();
    a(bytes, port.enabled);
    if (a.isLoading()) board.state().load(bytes);
  }
};

// Saved between the frames of a feed, with bytes held for the receiver, typed bytes on their
// way and a garbled port: loaded into a fresh board or the one that ran on, the same frames at
// the same times and the same output from there.
TEST(Terminal, StateRoundTripsInTheMiddleOfAFeed) {
  struct Step {
    enum Kind : uint8_t { Run, Send, Held, ReceiverOn, TypeAt, Shown, Garbled } kind;
    double ms = 0;
    std::string bytes = {};
  };
  const std::vector<Step> steps = {
      {Step::Held, 0, "held"}, {Step::Send, 0.05, "abc"}, {Step::Run, 0.1},
      {Step::Shown, 0, "x"},   {Step::Run, 0.2},          {Step::Send, 0, "de"},  // after "abc"
      {Step::Garbled},         {Step::Garbled},           {Step::Run, 0.3},
      {Step::ReceiverOn},      {Step::TypeAt, 0.7, "T"},  {Step::Run, 0.5},
      {Step::Shown, 0, "y"},   {Step::Run, 0.9},          {Step::Run, 2}};
  expectRoundTrips(
      steps.size(), [] { return std::make_unique<Rig>(); },
      [&](Rig& r, size_t from, size_t to) {
        r.board.makeCurrent();
        for (size_t i = from; i < to; ++i) {
          const Step& s = steps[i];
          switch (s.kind) {
            case Step::Run:  // each event at its own time
              while (r.board.events().nextTime() <= sim::fromMillis(s.ms)) {
                r.board.advanceTo(r.board.events().nextTime());
                r.board.service();
              }
              r.board.advanceTo(sim::fromMillis(s.ms));
              r.trace += "[" + std::to_string(r.terminal.untyped()) + "] ";
              break;
            case Step::Send:
              r.terminal.send(s.bytes, sim::fromMillis(s.ms));
              break;
            case Step::Held:
              r.terminal.sendWhenReceiverEnabled(s.bytes);
              break;
            case Step::ReceiverOn:
              r.port.enabled = true;
              r.terminal.receiverOn();
              break;
            case Step::TypeAt:
              r.terminal.typeAt(sim::fromMillis(s.ms), uint8_t(s.bytes[0]));
              break;
            case Step::Shown:
              r.terminal.frameSent(uint8_t(s.bytes[0]), sim::Terminal::kFormat);
              break;
            case Step::Garbled:
              r.terminal.frameSent('?', sim::FrameFormat{9600});
              break;
          }
        }
        if (to == steps.size() && from < to)
          r.trace +=
              "shown " + r.terminal.output() + " typed " + std::to_string(r.terminal.typed());
        return std::exchange(r.trace, {});
      });
}

}  // namespace
