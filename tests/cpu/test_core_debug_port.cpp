// The debug port's bookkeeping on a core of its own (a bare board): which accesses a watched
// range stops for, at its exact edges, and that a removed point no longer stops the core.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/board/stm32f407.h"
#include "sim/cpu/core_debug_port.h"
#include "sim/cpu/history.h"
#include "thumb.h"

namespace {

using sim::debug::CoreReg;
using sim::debug::PointKind;
using sim::debug::StopReason;

constexpr uint32_t kCode = sim::kFlashArea.base + 8;
constexpr uint32_t kLo = 0x20000100, kHi = kLo + 4;  // the watched range [kLo, kHi)

// strb/strh/ldrb/ldrh rt, [rn]
constexpr uint16_t strb(int rt, int rn) { return uint16_t(0x7000 | rn << 3 | rt); }
constexpr uint16_t strh(int rt, int rn) { return uint16_t(0x8000 | rn << 3 | rt); }
constexpr uint16_t ldrb(int rt, int rn) { return uint16_t(0x7800 | rn << 3 | rt); }

// A flash image of a vector table and `code` after it; the run ends when the core is stuck.
sim::cpu::ElfImage imageOf(const std::vector<uint16_t>& code) {
  sim::cpu::ElfImage image;
  image.initialSp = 0x20001000;
  image.resetVector = kCode | 1;
  image.entry = kCode | 1;
  std::vector<uint8_t> bytes(8 + 2 * code.size());
  uint32_t words[2] = {image.initialSp, image.resetVector};
  std::memcpy(bytes.data(), words, 8);
  std::memcpy(bytes.data() + 8, code.data(), 2 * code.size());
  image.chunks.push_back({sim::kFlashArea.base, bytes});
  return image;
}

struct Debugged {
  sim::Board board;
  sim::cpu::CortexM4 cpu;
  sim::cpu::CoreDebugPort port{{
      [] { return std::string(); },
      [](const sim::Stopped&) { return 0; },
      [](const sim::Stopped&) { return std::string("stopped"); },
      {},
      {},
      {},
      {},
      {},
  }};
  explicit Debugged(const std::vector<uint16_t>& code) : cpu(board, imageOf(code)) {
    port.attach(board, cpu);
    cpu.resetCore();
  }
  StopReason resume() {
    return port.resume([] { return false; });
  }
};

// One access by the core at `addr` (r1), then a branch to itself: where a watchpoint on
// [kLo, kHi) of `kind` stops, or -1 when the run goes on to its end.
int64_t stopOf(uint16_t access, uint32_t addr, PointKind kind) {
  Debugged d({access, thumb::kBranchSelf});
  d.port.setReg(CoreReg::R1, addr);
  EXPECT_TRUE(d.port.insertPoint(kind, kLo, kHi - kLo));
  StopReason r = d.resume();
  if (r.kind == StopReason::Exited) return -1;
  EXPECT_EQ(r.kind, StopReason::Watchpoint);
  return r.addr;
}

TEST(CoreDebugPort, WatchedRangeStopsForItsOwnBytesOnly) {
  struct Case {
    const char* what;
    uint16_t access;
    uint32_t addr;
    PointKind kind;
    int64_t stop;
  } cases[] = {
      {"byte just below", strb(0, 1), kLo - 1, PointKind::Write, -1},
      {"first byte", strb(0, 1), kLo, PointKind::Write, kLo},
      {"last byte", strb(0, 1), kHi - 1, PointKind::Write, kHi - 1},
      {"byte just above", strb(0, 1), kHi, PointKind::Write, -1},
      {"halfword into the first byte", strh(0, 1), kLo - 1, PointKind::Write, kLo},
      {"halfword from the last byte", strh(0, 1), kHi - 1, PointKind::Write, kHi - 1},
      {"halfword just below", strh(0, 1), kLo - 2, PointKind::Write, -1},
      {"read, write watched", ldrb(0, 1), kLo, PointKind::Write, -1},
      {"read, read watched", ldrb(0, 1), kHi - 1, PointKind::Read, kHi - 1},
      {"write, read watched", strb(0, 1), kLo, PointKind::Read, -1},
      {"write, access watched", strb(0, 1), kLo, PointKind::Access, kLo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stopOf(c.access, c.addr, c.kind), c.stop);
  }
}

TEST(CoreDebugPort, RemovedPointsNoLongerStopTheCore) {
  // nop; nop; strb r0, [r1]; b .
  std::vector<uint16_t> code = {thumb::kNop, thumb::kNop, strb(0, 1), thumb::kBranchSelf};
  {
    Debugged d(code);
    ASSERT_TRUE(d.port.insertPoint(PointKind::Hardware, kCode + 2, 2));
    ASSERT_TRUE(d.port.insertPoint(PointKind::Hardware, kCode + 4, 2));
    ASSERT_TRUE(d.port.removePoint(PointKind::Hardware, kCode + 2, 2));
    EXPECT_FALSE(d.port.removePoint(PointKind::Hardware, kCode + 2, 2));
    StopReason r = d.resume();
    EXPECT_EQ(r.kind, StopReason::Breakpoint);
    EXPECT_EQ(d.port.reg(CoreReg::Pc), kCode + 4);
    ASSERT_TRUE(d.port.removePoint(PointKind::Hardware, kCode + 4, 2));
    EXPECT_EQ(d.resume().kind, StopReason::Exited);
  }
  {
    Debugged d(code);
    d.port.setReg(CoreReg::R1, kLo);
    ASSERT_TRUE(d.port.insertPoint(PointKind::Write, kLo, 4));
    ASSERT_TRUE(d.port.removePoint(PointKind::Write, kLo, 4));
    EXPECT_EQ(d.resume().kind, StopReason::Exited);
  }
}

// An ask to stop that came as the last run stopped (a client's interrupt racing a breakpoint)
// is for that run: the next step is a step, the next run runs.
TEST(CoreDebugPort, AStopAskedBetweenRunsIsForTheRunThatEnded) {
  Debugged d({thumb::kNop, thumb::kNop, thumb::kNop, thumb::kBranchSelf});
  ASSERT_TRUE(d.port.insertPoint(PointKind::Hardware, kCode + 4, 2));
  d.cpu.requestDebugStop();
  EXPECT_EQ(d.port.step(false).kind, StopReason::Step);
  EXPECT_EQ(d.port.reg(CoreReg::Pc), kCode + 2);
  d.cpu.requestDebugStop();
  EXPECT_EQ(d.resume().kind, StopReason::Breakpoint);
  EXPECT_EQ(d.port.reg(CoreReg::Pc), kCode + 4);
}

// Plain writes reach RAM; flash and its boot alias refuse them (only the flash loader's
// packets program it), and keep their bytes.
TEST(CoreDebugPort, WritesToFlashOrItsAliasAreRefused) {
  Debugged d({thumb::kNop, thumb::kBranchSelf});
  const uint8_t bytes[4] = {1, 2, 3, 4};
  for (uint32_t at : {sim::kFlashArea.base + 8, uint32_t(8), sim::kFlashArea.base - 2,
                      sim::kFlashArea.base + sim::kFlashArea.size - 2})
    EXPECT_FALSE(d.port.writeMemory(at, bytes, 4)) << std::hex << at;
  uint8_t now[2];
  ASSERT_TRUE(d.port.readMemory(kCode, now, 2));
  EXPECT_EQ(now[0] | now[1] << 8, thumb::kNop);
  ASSERT_TRUE(d.port.writeMemory(kLo, bytes, 4));
  uint8_t back[4];
  ASSERT_TRUE(d.port.readMemory(kLo, back, 4));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(bytes, bytes + 4));
}

// New code loaded where other code was: nothing cached about the old code (its translation,
// its idle-loop analysis) is used. Counting loops to r1 by 1, then by 2 (no idle loop: every
// pass runs); the old analysis would advance the new loop past its end.
TEST(CoreDebugPort, LoadedCodeIsNotTheOldCodesAnalysis) {
  // movs r0, #0; loop: adds r0, #STEP; cmp r0, r1; bne loop; nop
  auto code = [](int step) {
    return std::vector<uint16_t>{thumb::movs(0, 0), thumb::adds(0, step), 0x4288, 0xD1FC,
                                 thumb::kNop};
  };
  constexpr uint32_t kEnd = kCode + 8;
  Debugged d(code(1));
  d.board.setTimeLimit(sim::kFsPerSecond / 1000);  // a loop that overshoots ends there
  ASSERT_TRUE(d.port.insertPoint(PointKind::Hardware, kEnd, 2));
  d.port.setReg(CoreReg::R1, 100);
  ASSERT_EQ(d.resume().kind, StopReason::Breakpoint);
  EXPECT_EQ(d.port.reg(CoreReg::R0), 100u);
  EXPECT_GT(d.cpu.advanced(), 0u);  // the loop was advanced
  // As gdb's load does it: erase, write, done.
  std::vector<uint16_t> other = code(2);
  ASSERT_TRUE(d.port.flashErase(kCode, 0x100));
  ASSERT_TRUE(d.port.flashWrite(kCode, reinterpret_cast<const uint8_t*>(other.data()),
                                uint32_t(2 * other.size())));
  d.port.flashDone();
  d.port.setReg(CoreReg::Pc, kCode | 1);
  StopReason r = d.resume();
  EXPECT_EQ(r.kind, StopReason::Breakpoint);
  EXPECT_EQ(d.port.reg(CoreReg::R0), 100u);
}

}  // namespace

// The sections of a saved board, by name (count, then name length, name, version, length).
std::map<std::string, std::vector<uint8_t>> sections(const std::vector<uint8_t>& state) {
  std::map<std::string, std::vector<uint8_t>> out;
  auto take = [&](size_t& at, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, state.data() + at, n);
    at += n;
    return v;
  };
  size_t at = 0;
  for (uint64_t n = take(at, 4); n-- > 0;) {
    size_t nameLength = take(at, 2);
    std::string name(state.begin() + long(at), state.begin() + long(at + nameLength));
    at += nameLength + 4;
    size_t length = take(at, 8);
    out[name].assign(state.begin() + long(at), state.begin() + long(at + length));
    at += length;
  }
  return out;
}

std::string differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::string names;
  auto sa = sections(a), sb = sections(b);
  for (const auto& [name, bytes] : sa)
    if (sb[name] != bytes) names += name + " ";
  return names;
}

// Going back is exact: on the counter image (SysTick interrupting the loop, the polled
// console), with steps, a clean point's state and breakpoint stops on the way, the board
// reached again by a replay, backwards and then forwards, is byte for byte the board the run
// had at that stop, every model's section included.
TEST(CoreDebugPortHistory, StatesReachedAgainAreTheRunsOwn) {
  const std::string path = std::string(BOARD_IMAGE_DIR) + "/counter.elf";
  if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " not built";
  sim::cpu::ElfImage elf = sim::cpu::loadElf(path);
  auto bump = elf.symbol("bump");
  ASSERT_TRUE(bump);
  sim::Stm32f407Board board;
  sim::cpu::CortexM4 cpu(board, elf);
  sim::cpu::CoreDebugPort port({[] { return std::string(); },
                                [](const sim::Stopped&) { return 0; },
                                [](const sim::Stopped&) { return std::string("stopped"); },
                                {},
                                {},
                                {},
                                {},
                                {}},
                               {64u << 20, sim::kFsPerMilli / 100});
  port.attach(board, cpu);
  cpu.resetCore();
  ASSERT_TRUE(port.insertPoint(PointKind::Hardware, bump->addr & ~1u, 2));
  auto never = [] { return false; };
  std::vector<std::vector<uint8_t>> live;
  std::vector<std::pair<uint64_t, sim::Femtos>> times;
  for (int hit = 0; hit < 6; ++hit) {
    StopReason r = port.resume(never);
    ASSERT_EQ(r.kind, StopReason::Breakpoint) << hit;
    live.push_back(board.state().save());
    times.push_back({cpu.instructions(), board.now()});
    for (int i = 0; i < hit; ++i) port.step(false);  // steps between the hits, as gdb makes
  }
  ASSERT_GT(port.history().states(), 2u);  // clean points on the way, not only the start
  for (int hit = 6; hit-- > 0;) {          // the head is some steps past the last hit
    auto r = port.reverseResume(never);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, StopReason::Breakpoint) << hit;
    EXPECT_EQ(differing(board.state().save(), live[size_t(hit)]), "") << "back at hit " << hit;
    EXPECT_EQ(std::pair(cpu.instructions(), board.now()), times[size_t(hit)]);
  }
  auto start = port.reverseResume(never);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->historyStart);
  for (int hit = 0; hit < 6; ++hit) {
    StopReason r = port.resume(never);
    ASSERT_EQ(r.kind, StopReason::Breakpoint) << hit;
    EXPECT_EQ(differing(board.state().save(), live[size_t(hit)]), "")
        << "forwards again at hit " << hit;
    for (int i = 0; i < hit; ++i) port.step(false);
  }
}

// The history's bound: states go oldest first once their bytes pass it (the last one always
// stays), and with them the runs before the oldest; the latest at or before a position.
TEST(History, OldestGoFirstPastTheBound) {
  using Position = sim::cpu::History::Position;
  sim::cpu::History h(3000);
  for (uint64_t i = 0; i < 5; ++i) {
    h.begin({sim::cpu::History::Run::Continue, Position{100 * i, 0}});
    sim::cpu::History::State s;
    s.at = {100 * i, 0};
    s.run = i;
    s.atStart = true;
    s.bytes.assign(1000, uint8_t(i));
    h.keep(std::move(s));
  }
  h.end({450, 0});
  ASSERT_EQ(h.states(), 3u);  // 3000 bytes: the three latest
  EXPECT_EQ(h.oldest(), (Position{200, 0}));
  EXPECT_EQ(h.bytes(), 3000u);
  EXPECT_EQ(h.run(2).start, (Position{200, 0}));  // runs 0 and 1 are gone
  EXPECT_EQ(h.runEnd(4), (Position{450, 0}));
  EXPECT_EQ(h.latestAtOrBefore({299, 7}), 0u);
  EXPECT_EQ(h.latestAtOrBefore({300, 0}), 1u);
  EXPECT_EQ(h.latestAtOrBefore({100, 0}), 0u);  // before the oldest: the oldest
  h.truncate({300, 0});
  EXPECT_EQ(h.states(), 2u);
  EXPECT_EQ(h.head(), (Position{300, 0}));
  EXPECT_EQ(h.nextRun(), 4u);
  sim::cpu::History big(100);
  sim::cpu::History::State s;
  s.bytes.assign(1000, 0);
  big.keep(std::move(s));
  EXPECT_EQ(big.states(), 1u);  // over the bound alone: kept all the same
}
