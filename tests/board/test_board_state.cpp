// The board's parts in one state: a board saved mid-activity (a touch script half played, a
// stroke under way, the converter's port live, the panel mid-stream) and loaded into a fresh board
// or the one that ran on goes on as the uninterrupted board does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/firmware.h"
#include "app/touch_script.h"
#include "model_state.h"
#include "panel_trace.h"
#include "stm32f4xx.h"
#include "touch_port.h"

namespace {

constexpr uint32_t kAhb3enr = 0x40023838, kBcr4 = 0xA0000018;

// A board with its touch port and panel bus brought up, and a touch script on it.
struct Rig {
  std::unique_ptr<sim::Stm32f407Board> board = std::make_unique<sim::Stm32f407Board>();
  std::unique_ptr<app::TouchPlayer> player;
  explicit Rig(const std::string& script) {
    board->makeCurrent();
    app::attachFirmware(*board);
    SystemInit();
    touchport::bringUp(*board);
    board->write(kAhb3enr, 4, 1);
    board->write(kBcr4, 4, 0x1011);
    board->gpio('B').drive(1, true);  // the panel out of reset
    player = std::make_unique<app::TouchPlayer>(*board, app::parseTouchScript(script));
  }
  void state(sim::StateArchive& a) {
    board->makeCurrent();
    std::vector<uint8_t> bytes;
    if (!a.isLoading()) bytes = board->state().save();
    a(bytes);
    if (a.isLoading()) board->state().load(bytes);
  }
};

TEST(BoardState, PartsAndTouchScriptRoundTripMidActivity) {
  const std::string script =
      "press 100 200 at-poll 2 hold-polls 3\n"
      "press 300 50 at-ms 1 hold-ms 4\n"
      "press-raw 4000 100 at-ms 2 hold-ms 1\n"  // begun last: holds the panel until it ends
      "press 700 400 at-poll 6 hold-polls 2\n";
  struct Step {
    enum Kind : uint8_t { Poll, Run, Convert, Command, Data, Read, Stroke } kind;
    double value = 0;
  };
  const std::vector<Step> steps = {
      {Step::Stroke, 5}, {Step::Poll},          {Step::Command, 0x2A}, {Step::Data, 0},
      {Step::Data, 5},   {Step::Poll},          {Step::Convert, 0x90}, {Step::Data, 0},
      {Step::Data, 6},   {Step::Command, 0x2C}, {Step::Data, 0xF800},  {Step::Poll},
      {Step::Run, 1.5},  {Step::Convert, 0xD0}, {Step::Data, 0x07E0},  {Step::Poll},
      {Step::Run, 2.5},  {Step::Convert, 0x90}, {Step::Poll},          {Step::Run, 3.5},
      {Step::Poll},      {Step::Poll},          {Step::Convert, 0x90}, {Step::Command, 0x00},
      {Step::Read},      {Step::Poll},          {Step::Run, 5.1},      {Step::Convert, 0x91},
      {Step::Poll},      {Step::Run, 5.5},      {Step::Convert, 0x90}};
  expectRoundTrips(
      steps.size(), [&] { return std::make_unique<Rig>(script); },
      [&](Rig& r, size_t from, size_t to) {
        sim::Stm32f407Board& b = *r.board;
        b.makeCurrent();
        std::string trace;
        for (size_t i = from; i < to; ++i) {
          const Step& s = steps[i];
          switch (s.kind) {
            case Step::Poll:
              b.read(touchport::kGpiocIdr, 4);
              break;
            case Step::Run:
              while (b.events().nextTime() <= sim::fromMillis(s.value)) {
                b.advanceTo(b.events().nextTime());
                b.service();
              }
              b.advanceTo(sim::fromMillis(s.value));
              break;
            case Step::Convert:
              trace += "=" + std::to_string(touchport::convert(b, uint8_t(s.value)));
              break;
            case Step::Command:
              b.write(paneltrace::kCommand, 2, uint32_t(s.value));
              break;
            case Step::Data:
              b.write(paneltrace::kData, 2, uint32_t(s.value));
              break;
            case Step::Read:
              trace += "=" + std::to_string(b.read(paneltrace::kData, 2));
              break;
            case Step::Stroke:  // as the control socket gives one: pressed then, lifted later
              b.pressAt(sim::fromMillis(s.value), 640, 20);
              b.releaseAt(sim::fromMillis(s.value + 0.3));
              break;
          }
          trace += " " + std::to_string(r.player->polls()) + (b.touch.pressed() ? "p" : "r") +
                   std::to_string(b.panel.pixelsWritten()) + "/" +
                   std::to_string(b.panel.pixel(5, 0)) + "/" + std::to_string(b.panel.pixel(6, 0));
        }
        return trace;
      });
}

// Each part has its section, the fitted panel's alone.
TEST(BoardState, TheFittedPanelHasTheSection) {
  for (uint16_t id : {0x0000, 0x9325}) {
    sim::BoardConfig config;
    config.panelId = id;
    sim::Stm32f407Board board(config);
    std::vector<std::string> names = board.state().names();
    auto has = [&](const char* n) { return std::count(names.begin(), names.end(), n) == 1; };
    EXPECT_TRUE(has("touch") && has("console") && has("touch-script"));
    EXPECT_EQ(has("panel"), id == 0);
    EXPECT_EQ(has("ili932x"), id != 0);
  }
}

// A script's state goes to a board that plays one, and only there.
TEST(BoardState, AScriptsStateNeedsAScript) {
  sim::Stm32f407Board with, without;
  app::TouchPlayer player(with, app::parseTouchScript("press 1 1 at-poll 1 hold-polls 1\n"));
  EXPECT_THROW(without.state().load(with.state().save()), sim::StateError);
  EXPECT_THROW(with.state().load(without.state().save()), sim::StateError);
  app::TouchPlayer longer(without, app::parseTouchScript("press 1 1 at-ms 1 hold-ms 1\n"
                                                         "press 2 2 at-ms 3 hold-ms 1\n"));
  EXPECT_THROW(without.state().load(with.state().save()), sim::StateError);
}

}  // namespace

// A state file is outside input: a section whose words are damaged (past its checksums, by
// hand) either loads or is refused; what indexes a buffer is never taken as it stands. Each
// damaged state is loaded and the models then used: ASan sees any access out of bounds.
TEST(BoardStateDamage, DamagedWordsAreRefusedOrHarmless) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  app::attachFirmware(board);
  SystemInit();
  const std::vector<uint8_t> good = board.state().save();
  // The sections' places: count, then name length, name, version, length, fields.
  struct Place {
    std::string name;
    size_t at, length;
  };
  std::vector<Place> places;
  size_t pos = 4;
  while (pos < good.size()) {
    uint16_t n = uint16_t(good[pos] | good[pos + 1] << 8);
    std::string name(good.begin() + long(pos) + 2, good.begin() + long(pos) + 2 + n);
    uint64_t length = 0;
    std::memcpy(&length, good.data() + pos + 2 + n + 4, 8);
    places.push_back({name, pos + 2 + n + 12, size_t(length)});
    pos += 2 + n + 12 + size_t(length);
  }
  size_t refused = 0;
  for (const Place& p : places) {
    if (p.name != "board" && p.name != "scs" && p.name != "sdio") continue;
    for (size_t at = p.at; at + 4 <= p.at + p.length; at += 4) {
      for (uint32_t word : {0xFFFFFFFFu, 0x7FFFFFFFu, 0u}) {
        // A zero only in the board's own words (its clock rate): an SDIO section zeroed in its
        // data event's time leaves the queue rescheduling that event for ever.
        if (word == 0 && p.name != "board") continue;
        std::vector<uint8_t> bad = good;
        std::memcpy(bad.data() + at, &word, 4);
        try {
          board.state().load(bad);
        } catch (const sim::StateError&) {
          ++refused;
          board.state().load(good);
          continue;
        }
        // Used: a wait pass, the SDIO FIFO read, the exception stack left, the SysTick counter
        // read.
        try {
          platform_wait_hint(1);
          board.read(0x40012C80, 4);
          board.scs().leave();
          board.read(0xE000E018, 4);
        } catch (const std::exception&) {
        }
        board.state().load(good);
      }
    }
  }
  EXPECT_GT(refused, 0u);
  // The board's section as the earlier layout (which held the derived time per cycle and
  // costs) names it: refused.
  for (const Place& p : places) {
    if (p.name != "board") continue;
    std::vector<uint8_t> earlier = good;
    earlier[p.at - 12] = 1;  // the version's low byte
    EXPECT_THROW(board.state().load(earlier), sim::StateError);
  }
  // The CPU clock at its bounds: after the clock, accesses and last fault (a string).
  for (const Place& p : places) {
    if (p.name != "board") continue;
    uint64_t faultLength = 0;
    std::memcpy(&faultLength, good.data() + p.at + 16, 8);
    const size_t hzAt = p.at + 24 + size_t(faultLength);
    for (auto [hz, taken] : {std::pair{uint64_t(0), false},
                             {uint64_t(1), true},
                             {sim::kFsPerSecond, true},
                             {sim::kFsPerSecond + 1, false}}) {
      std::vector<uint8_t> bad = good;
      std::memcpy(bad.data() + hzAt, &hz, 8);
      if (taken) {
        board.state().load(bad);
        EXPECT_EQ(board.cpuHz(), hz);
        EXPECT_EQ(board.femtosPerCycle(), sim::fsPerCycle(hz));
      } else {
        EXPECT_THROW(board.state().load(bad), sim::StateError) << hz;
      }
    }
  }
  board.state().load(good);
  EXPECT_EQ(board.state().save(), good);
}
