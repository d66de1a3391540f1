#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/cpu/cortex_m4.h"
#include "sim/cpu/history.h"
#include "sim/debug/stub_port.h"

namespace sim::cpu {

// The debug port on the emulated core: what the GDB stub drives. Reads peek (no device
// changes), writes go over the bus as the core's stores would; flash is written as a probe's
// download does. Breakpoints and watchpoints live here, over the core's exits, the engine's
// access hooks and the core's watcher; they go onto whichever core is attached, so a reset
// that builds the board afresh keeps them.
class CoreDebugPort : public debug::DebugPort, CortexM4::Watcher {
 public:
  struct Hooks {
    // The whole board back to power-on; it calls attach() with the new board and core. What
    // kept the new board from being built (the old one then stays), else empty.
    std::function<std::string()> reset;
    // How the end of a run is told: the board's exit status, and the line that says why.
    std::function<int(const Stopped&)> exitStatus;
    std::function<std::string(const Stopped&)> describe;
    // Whether the debugger sent something while the core runs; asked from another thread.
    std::function<bool()> clientWaiting;
    // Before every run or step (the console's terminal, waited for before the first).
    std::function<void()> beforeRun;
    // The debugger detached (before its reply goes out): another may come.
    std::function<void()> detached;
    // A replay begins (true) or ends: what it makes again was written already.
    std::function<void(bool)> replaying;
    // A run or step ended with the core halted (before the debugger hears of it).
    std::function<void()> halted;
  };
  // How much the port keeps to go back through: the bytes its states may take (0: nothing is
  // kept, reverse execution is refused), and the board time between two of them in a run.
  struct Keep {
    size_t bytes = 0;
    Femtos every = 0;
  };
  static constexpr size_t kDefaultHistoryMiB = 256;
  static constexpr Femtos kDefaultHistoryEvery = 10 * kFsPerMilli;
  CoreDebugPort(Hooks hooks, Keep keep)
      : hooks_(std::move(hooks)), keep_(keep), history_(keep.bytes) {}
  explicit CoreDebugPort(Hooks hooks) : CoreDebugPort(std::move(hooks), Keep{0, 0}) {}
  ~CoreDebugPort() override;

  void attach(Board& board, CortexM4& cpu);
  // The run's end as it happened (after an Exited stop, a kill, or runToEnd()).
  const std::optional<Stopped>& ending() const { return ending_; }
  bool killed() const { return killed_; }
  // After the debugger went away: the run on to its end, as without one.
  void runToEnd();
  // The same until `attaching` says a debugger comes (asked from another thread): true, the
  // core then halted where it was; false once the run ended.
  bool runUntil(const std::function<bool()>& attaching);
  // A debugger attaches again after a detach.
  void reattach();

  uint32_t reg(debug::CoreReg r) override;
  void setReg(debug::CoreReg r, uint32_t value) override;
  bool readMemory(uint32_t addr, uint8_t* bytes, uint32_t length) override;
  bool writeMemory(uint32_t addr, const uint8_t* bytes, uint32_t length) override;
  bool flashErase(uint32_t addr, uint32_t length) override;
  bool flashWrite(uint32_t addr, const uint8_t* bytes, uint32_t length) override;
  void flashDone() override;
  debug::StopReason step(bool takeInterrupts) override;
  debug::StopReason resume(const std::function<bool()>& interrupted) override;
  std::optional<debug::StopReason> reverseStep() override;
  std::optional<debug::StopReason> reverseResume(const std::function<bool()>& interrupted) override;
  const History& history() const { return history_; }
  bool insertPoint(debug::PointKind kind, uint32_t addr, uint32_t length) override;
  bool removePoint(debug::PointKind kind, uint32_t addr, uint32_t length) override;
  std::string reset() override;
  std::string timeReport() override;
  std::string useImage(const std::string& path) override;
  void detach() override;
  void kill() override;

 private:
  struct Point {
    debug::PointKind kind;
    uint32_t addr, length;
    bool operator==(const Point&) const = default;
  };
  // A watched range [lo, hi) and what it stops for.
  struct Watch {
    uint32_t lo, hi;
    bool reads, writes;
  };
  // What a watchpoint saw: the first watched byte the access touched.
  struct Hit {
    uint32_t addr;
    bool write;
    std::string by;  // the DMA stream that made it; empty: the core
  };
  class Watching;
  void applyPoints();
  void setBreakpoints(const std::vector<uint32_t>& addrs);
  void setWatchpoints(const std::vector<Watch>& watches);
  void access(uint32_t addr, unsigned size, bool write, const MemoryMaster* by) override;
  // A debug run or step, with the end of the run turned into an Exited stop.
  debug::StopReason run(bool step, bool takeInterrupts, const std::function<bool()>* interrupted);
  debug::StopReason translate(const CortexM4::DebugHalt& h);
  uint8_t* flashBytes(uint32_t addr, uint32_t length);

  Hooks hooks_;
  Board* board_ = nullptr;
  CortexM4* cpu_ = nullptr;
  std::vector<Point> points_;
  // As applied to the attached core: breakpoint addresses, watched ranges and their hooks.
  std::vector<uint32_t> breakpoints_;
  std::vector<Watch> watches_;
  std::vector<uint64_t> watchHooks_;
  std::optional<Hit> hit_;  // of the run under way

  // --- the history
  using Position = CortexM4::Position;
  // A breakpoint or watchpoint a replay went through, and where: the state before the
  // instruction at a breakpoint or that made the access (DMA: as the access came).
  struct Passed {
    Position at;
    debug::StopReason stop;
    bool byDma = false;
  };
  bool keeping() const { return keep_.bytes > 0 && !historyBroken_; }
  bool inPast() const {
    return keeping() && !history_.empty() && cpu_->position() < history_.head();
  }
  void keepState(bool atStart);
  void armKeeping();
  // Before a live run: the history has a state to begin from, the run noted.
  void beginLive(History::Run::Kind kind);
  void endLive(const CortexM4::DebugHalt& h);
  void dropAround(uint32_t addr);
  // The debugger changed the board where it stands: what came after is gone.
  void changed();
  // Leaving the head for an earlier position: a state of it is kept to come back to.
  void leaveHead();
  // Loads state `from` (else the latest at or before `target`) and makes the recorded runs
  // from it until `target`; with `noting`, the breakpoints and watchpoints it goes through
  // are noted in passed_.
  void replay(Position target, std::optional<size_t> from = {}, bool noting = false);
  debug::StopReason landed(bool historyStart);
  debug::StopReason forward(bool step);
  void hookBreakpoints(bool on);
  void passedCode(uint32_t addr);
  Keep keep_;
  History history_;
  bool historyBroken_ = false;
  bool needState_ = false;
  size_t liveRun_ = 0;  // a state to keep before the next live run (after a change)
  bool replaying_ = false, noting_ = false;
  std::vector<Passed> passed_;
  std::vector<uint64_t> codeHooks_;
  std::optional<Stopped> ending_;
  bool detached_ = false, killed_ = false;
};

}  // namespace sim::cpu
