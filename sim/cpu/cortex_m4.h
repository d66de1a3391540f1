#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/state.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/elf_image.h"
#include "sim/cpu/engine.h"
#include "sim/cpu/exceptions.h"
#include "sim/cpu/interpreter.h"

namespace sim::cpu {

// The flash image itself on the board: a Cortex-M4F core emulated by the unicorn library,
// reaching the board's devices through the same bus as the PC build. The engine runs the
// instructions, the exception model takes exceptions as the core does, the cycle account turns
// instructions into board time; this ties them to the board: reset from the vector table, the
// run loop, sleep, and the firmware's halt seam.
class CortexM4 : public EmulatedCore, public MemoryPort, Engine::Devices, CycleAccount::Due {
 public:
  static constexpr uint32_t kStackPaint = 0xA5C35AC3;

  CortexM4(Board& board, const ElfImage& image);
  ~CortexM4() override;
  CortexM4(const CortexM4&) = delete;
  CortexM4& operator=(const CortexM4&) = delete;

  // From reset until the run stops; throws Stopped as the PC build does.
  [[noreturn]] void run();
  [[noreturn]] void runFrom(bool reset);

  // --- the hooks a debug port needs (sim/cpu/core_debug_port.h holds its breakpoints and
  // watchpoints). Nothing here costs a run without one: breakpoints are the library's exit
  // addresses, watchpoints the engine's access hooks and a watcher of the rest.
  // The core as at power-on: registers from the vector table, the stack painted.
  void resetCore();
  // Why a debug run or step came back.
  struct DebugHalt {
    enum Kind : uint8_t { None, Stepped, Exit, Asked, Fault, HaltSeam, Reached } kind = None;
    int exception = 0;  // Fault: the exception entered
  };
  // Runs until an exit address (not the halt seam's), a fault handler's first instruction,
  // the halt seam (shown once: the next run goes through it) or an ask to stop. A run that
  // starts at an exit address runs its instruction first. The run's end throws Stopped as
  // run() does.
  DebugHalt debugRun();
  // One instruction, whatever exit is at the pc; with `takeInterrupts` a pending interrupt is
  // entered instead, the step ending on its handler's first instruction.
  DebugHalt debugStep(bool takeInterrupts);
  // Whether the last debugRun stepped the instruction at its exit first.
  bool steppedOver() const { return steppedOver_; }

  // --- replay: the same engine runs a recorded debug run made, to a position in it.
  // Where the core stands in its history: the instructions run, and the exceptions entered
  // (which tell apart the states at one count: before an interrupt's entry, and in its
  // handler). Ordered as they come.
  struct Position {
    uint64_t instructions = 0;
    uint64_t entries = 0;
    auto operator<=>(const Position&) const = default;
  };
  Position position() const { return {instructions(), exceptions_.entered()}; }
  // The position of the instruction at `pc`, before it runs (from a hook inside a run).
  Position positionAt(uint32_t pc) const {
    return {cycles_.instructionsBefore(pc), exceptions_.entered()};
  }
  // What a saved state does not hold of the position: the entries, and the count at which the
  // last was made (is the state the first at its count, or one in a handler entered there).
  struct Marks {
    uint64_t entries = 0;
    uint64_t lastEntryAt = ~uint64_t(0);
  };
  Marks marks() const { return {exceptions_.entered(), lastEntryAt_}; }
  void setMarks(const Marks& m) {
    exceptions_.setEntered(m.entries);
    lastEntryAt_ = m.lastEntryAt;
  }
  // A debug run as debugRun made it (`stepOver`: its first instruction stepped first), that
  // stops at the first state at or past `target`: at its count, before an interrupt the run
  // would take there, unless the target is past the entry. Exits other than the halt seam's
  // should be off (their addresses end translated blocks where the recorded run had none).
  DebugHalt debugRunTo(Position target, bool stepOver);

  // Replays stop at an instruction count by a hook on every instruction, which counts what
  // idle loops advanced too; steps use it as well, so that every run under the debugger sees
  // the same hooks (on for as long as a history is kept).
  void landings(bool on);

  // `fn` runs at a clean point once this many more instructions ran: the run is stopped for
  // it at the start of a translated block (with landings() on), where a run that resumes
  // makes the same blocks, so that it goes on as it would have. No `fn`: none.
  void cleanPointAfter(uint64_t instructions, std::function<void()> fn);

  // From any thread: the run stops at the end of its block (Asked).
  void requestDebugStop();
  // From the port's own hooks while a debug run goes: it stops before the next block (Asked).
  void stopSoon();
  // From any thread, a signal handler included: the board looks at the next block, as for a
  // device event (a stop the board was asked for is seen then).
  void nudge() { cycles_.poke(); }
  // Exit addresses besides the halt seam's.
  void setExits(const std::vector<uint32_t>& addrs);
  // Accesses the engine's hooks do not see: devices over the bus (`by` null) and DMA into
  // the core's memories, told while a watcher is set.
  struct Watcher {
    virtual ~Watcher() = default;
    virtual void access(uint32_t addr, unsigned size, bool write, const MemoryMaster* by) = 0;
  };
  void watch(Watcher* watcher) { watcher_ = watcher; }
  // The image whose symbols name places (the halt seam, the stack, what faults and stops
  // name): the one the core was built with, until the debugger loads other code.
  void useSymbols(std::shared_ptr<const ElfImage> image);
  const std::shared_ptr<const ElfImage>& symbols() const { return symbols_; }
  // Whether flash holds every byte `image` programs there.
  bool flashHolds(const ElfImage& image) const;
  // New bytes in flash: translated code, instruction counts and loops found are dropped.
  void flashChanged();
  // New bytes in [lo, hi) of RAM that may hold code: likewise for that range.
  void codeChanged(uint32_t lo, uint32_t hi);
  // The reason the firmware passed its halt seam (valid at the seam).
  StopKind haltReason() const { return StopKind(engine_.reg(Reg::R0) & 0xFF); }
  // The core stands at the halt seam, shown to the debugger (the next run goes through it).
  bool atHaltSeamShown() const {
    return haltAddr_ && haltReported_ && (engine_.reg(Reg::Pc) & ~1u) == haltAddr_;
  }

  // --- saved states
  // The core's section of the board's state: every register the debugger shows, the
  // memories (flash only where it differs from the image), the exception waiting to be taken,
  // the instruction counts, and whether the core slept. Taken at a clean point only.
  void state(StateArchive& a);
  // `fn` runs at the next point where the board can be saved whole: between two of the
  // library's runs, or while the core sleeps, before anything else happens there. From the
  // emulation's own thread (a device event, the run loop); a later ask replaces an earlier.
  void atCleanPoint(std::function<void()> fn);
  // Instead of run(), after a state was loaded: on from where it was taken.
  [[noreturn]] void resume();

  Engine& engine() { return engine_; }
  // What the core executes, told as it runs (nullptr: nobody listens).
  void observe(ExecutionObserver* observer) { cycles_.observe(observer); }
  ExecutionObserver* observer() const { return cycles_.observer(); }
  uint64_t instructions() const { return cycles_.instructions(); }
  uint64_t advanced() const { return cycles_.advanced(); }
  uint64_t repeatedStores() const { return cycles_.repeated(); }
  // On by default; off, every pass of an idle loop runs.
  void advanceIdleLoops(bool on) { cycles_.advanceIdleLoops(on); }
  // On by default: code that touches devices runs by the core's own interpreter where it can,
  // the same run as the library's but faster; off, the library runs every instruction.
  void interpretDeviceCode(bool on) {
    interpretOn_ = on;
    cycles_.markDeviceBlocks(on);
  }
  // Blocks the interpreter ran (of all the blocks run), and those it left to the library
  // part way through (at an instruction it does not make: an unaligned access, say).
  uint64_t interpretedBlocks() const { return interpretedBlocks_; }
  uint64_t blocksLeftInside() const { return leftInside_; }
  // The times the library stopped for the interpreter to go on.
  uint64_t interpreterEntries() const { return interpreterEntries_; }
  // "0x08000190 (HardFault_Handler)": an address with the image's name for it.
  std::string where(uint32_t addr) const;
  // Host time the emulation ran, and (under a debugger) the host time it was held between
  // runs, from the first run on.
  double hostSeconds() const { return hostSeconds_; }
  double haltedSeconds() const { return std::max(0.0, debugWall_ - hostSeconds_); }
  // The stack the image reserves (its .co_stack section), painted at reset: how much of it
  // was ever written.
  struct StackUse {
    uint32_t size;
    uint32_t used;
  };
  std::optional<StackUse> stackUse() const;

  void interruptTakeable() override;
  [[noreturn]] void fault(int exception) override;
  uint8_t* span(uint32_t addr, uint32_t length, const Master& by = {}) override;

 private:
  uint32_t deviceRead(uint32_t addr, unsigned size) override;
  void deviceWrite(uint32_t addr, unsigned size, uint32_t value) override;
  void coreException(uint32_t intno) override;
  void due(uint32_t blockInstructions) override;
  void stuck(uint32_t addr, uint32_t blockInstructions) override;
  Repeat repeatStore(uint32_t addr, unsigned size, uint32_t value) override;
  uint64_t repeatStores(uint32_t addr, unsigned size, uint32_t value, uint64_t passes,
                        uint32_t passInstructions, uint32_t leadInstructions) override;
  void interpret(uint32_t blockInstructions) override;
  // The library's run, and the interpreter's where a block hook asked for it.
  Engine::Stop runEngine();
  // Runs on by the interpreter from the pc; a stop where the run stopped (as the library's
  // would before the next block), else nothing: the library goes on from the pc.
  std::optional<Engine::Stop> interpretOn();
  bool running() const { return engine_.running() || interpreting_; }

  void regrant() {
    cycles_.regrant(exceptions_.pendingFault() || board_.scs().takeable() ||
                    debugHalt_.kind != DebugHalt::None || atClean_);
  }
  void abort();
  bool mustStop() const;

  // Runs until the context the firmware halted in is reached again (or forever when it runs
  // normally: the run ends by a Stopped).
  void execute();
  void cleanPoint();
  void afterStop(const Engine::Stop& stop);
  void exceptionReturn(uint32_t excret);
  void sleep();

  Board& board_;
  Engine engine_;
  CycleAccount cycles_;
  ExceptionModel exceptions_;
  uint32_t haltAddr_ = 0;
  std::optional<ElfImage::Symbol> stack_;
  ElfImage image_;                           // what flash was programmed with at power-on
  std::vector<uint8_t> programmed_;          // flash as image_ programs it
  std::shared_ptr<const ElfImage> symbols_;  // see useSymbols
  uint32_t initialSp_ = 0;
  double hostSeconds_ = 0;
  std::optional<std::chrono::steady_clock::time_point> debugSince_;
  double debugWall_ = 0;

  bool aborted_ = false;      // the run is over: the error waits in error_
  std::exception_ptr error_;  // what a callback caught
  int interrupted_ = -1;      // a core exception the library reported
  // The core's last access in this run, where it was a device store that went through.
  struct LastStore {
    bool valid = false;
    unsigned size = 0;
    uint32_t addr = 0, value = 0;
  } lastStore_;
  // Under a debugger: set while a debug run or step runs, the halt it returns, the ask from
  // another thread, whether the halt seam was already reported (the next run goes through
  // it), and who hears the accesses the engine's hooks do not see.
  bool debugging_ = false;
  DebugHalt debugHalt_;
  std::atomic<bool> debugAsked_ = false;
  bool haltReported_ = false;
  bool holdInterrupts_ = false;  // stepping: a pending interrupt does not stop the step
  bool steppedOver_ = false;
  std::optional<Position> target_;  // a replay's: where execute() stops
  uint64_t lastEntryAt_ = ~uint64_t(0);
  uint64_t cleanAt_ = 0;  // the instruction count a clean point is asked for at (0: none)
  std::function<void()> cleanAtFn_;
  void runToTarget();
  // Runs from the pc until `count` more instructions ran (by the landing hook), or something
  // else stopped it; whether the count did.
  Engine::Stop runCounted(uint64_t count, bool& landed);
  static void landingCheck(void* self, uint32_t addr);
  uint64_t landingHook_ = 0;
  uint64_t landAt_ = 0;  // the instruction count a run stops at (0: none)
  bool landed_ = false;
  const Engine::Stop& ran(const Engine::Stop& stop) {
    cycles_.afterRun(stop.pc);
    return stop;
  }
  void cleanPointDue() {
    if (cleanAtFn_ && instructions() >= cleanAt_) {
      atClean_ = std::move(cleanAtFn_);
      cleanAtFn_ = nullptr;
      cleanAt_ = 0;
    }
  }
  Watcher* watcher_ = nullptr;
  void stepOne();
  DebugHalt debugged(bool step, bool takeInterrupts, std::optional<Position> target = {},
                     bool stepOver = false);
  std::function<void()> atClean_;  // asked for the next clean point
  bool sleeping_ = false;          // in sleep(): a state taken there goes back to sleep
  // The interpreter: its way to memory and the devices, and the blocks it decoded, by the
  // cycle account's slot (a null block: one it does not run).
  struct InterpretedBus : interp::Bus {
    CortexM4* cpu = nullptr;
    bool touched = false;  // a device access since this was cleared
    uint32_t deviceLoad(uint32_t addr, unsigned size) override;
    void deviceStore(uint32_t addr, unsigned size, uint32_t value) override;
  } bus_;
  struct Decoded {
    uint32_t addr = 1, size = 0;
    std::unique_ptr<interp::Block> block;
  };
  std::vector<Decoded> decoded_;
  void forgetDecoded() {
    decoded_.clear();
    decoded_.resize(CycleAccount::kBlockSlots);
  }
  bool interpretOn_ = true;
  bool interpreting_ = false;
  bool interpretAsked_ = false;
  uint64_t interpretedBlocks_ = 0, leftInside_ = 0, interpreterEntries_ = 0;
  bool halted_ = false;  // the firmware reached its halt seam
  int haltDepth_ = 0;    // how many exceptions were active then
};

// What an emulated run adds to the end of the run: how much it ran, how fast, and how deep its
// stack went.
std::string emulationReport(const CortexM4& cpu);

}  // namespace sim::cpu
