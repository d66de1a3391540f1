#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/elf_image.h"
#include "sim/cpu/engine.h"
#include "sim/cpu/exceptions.h"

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

  // --- under a debugger (the debug port in sim/cpu/debug_port.h drives these). Nothing here
  // costs a run without one: breakpoints are the library's exit addresses, watchpoints hooks
  // that exist only while set.
  // The core as at power-on: registers from the vector table, the stack painted.
  void resetCore();
  struct DebugStop {
    enum Kind : uint8_t { None, Step, Breakpoint, Watchpoint, Asked, Fault, Halted } kind = None;
    DebugStop(Kind k = None) : kind(k) {}
    uint32_t addr = 0;   // Watchpoint: the data address
    bool write = false;  // Watchpoint: the access wrote
    std::string by;      // Watchpoint: the DMA stream that made the access, empty: the core
    int exception = 0;   // Fault
  };
  // One instruction (with `takeInterrupts` a pending interrupt is entered instead, the step
  // ending on its handler's first instruction), or a run until the next debug stop. The run's
  // end throws Stopped as run() does.
  DebugStop debugRun(bool step, bool takeInterrupts);
  // From any thread: the run stops at the end of its block with DebugStop::Asked.
  void requestDebugStop();
  void setBreakpoints(const std::vector<uint32_t>& addrs);
  struct Watch {
    uint32_t lo, hi;
    bool reads, writes;
  };
  void setWatchpoints(const std::vector<Watch>& watches);
  // New bytes in flash: translated code and instruction counts are dropped.
  void flashChanged();
  // The access [addr, addr + size) is watched: the run stops after it.
  void watchAccess(uint32_t addr, unsigned size, bool write, std::string by = {});

  Engine& engine() { return engine_; }
  // What the core executes, told as it runs (nullptr: nobody listens).
  void observe(ExecutionObserver* observer) { cycles_.observe(observer); }
  uint64_t instructions() const { return cycles_.instructions(); }
  uint64_t advanced() const { return cycles_.advanced(); }
  // On by default; off, every pass of an idle loop runs.
  void advanceIdleLoops(bool on) { cycles_.advanceIdleLoops(on); }
  // "0x08000190 (HardFault_Handler)": an address with the image's name for it.
  std::string where(uint32_t addr) const;
  double hostSeconds() const { return hostSeconds_; }
  // The stack the image reserves (its .co_stack section), painted at reset: how much of it
  // was ever written.
  struct StackUse {
    uint32_t size;
    uint32_t used;
  };
  std::optional<StackUse> stackUse() const;

  void interruptTakeable() override;
  [[noreturn]] void fault(int exception) override;
  uint8_t* span(uint32_t addr, uint32_t length) override;

 private:
  uint32_t deviceRead(uint32_t addr, unsigned size) override;
  void deviceWrite(uint32_t addr, unsigned size, uint32_t value) override;
  void coreException(uint32_t intno) override;
  void due(uint32_t blockInstructions) override;
  void stuck(uint32_t addr, uint32_t blockInstructions) override;

  void regrant() {
    cycles_.regrant(exceptions_.pendingFault() || board_.scs().takeable() ||
                    debugStop_.kind != DebugStop::None);
  }
  void abort();
  bool mustStop() const;

  // Runs until the context the firmware halted in is reached again (or forever when it runs
  // normally: the run ends by a Stopped).
  void execute();
  void afterStop(const Engine::Stop& stop);
  void exceptionReturn(uint32_t excret);
  void sleep();

  Board& board_;
  Engine engine_;
  CycleAccount cycles_;
  ExceptionModel exceptions_;
  uint32_t haltAddr_ = 0;
  std::optional<ElfImage::Symbol> stack_;
  ElfImage image_;
  uint32_t initialSp_ = 0;
  double hostSeconds_ = 0;

  bool aborted_ = false;      // the run is over: the error waits in error_
  std::exception_ptr error_;  // what a callback caught
  int interrupted_ = -1;      // a core exception the library reported
  // Under a debugger: set while debugRun runs, the stop it returns, the ask from another
  // thread, and whether the halt seam was already reported (the next run goes through it).
  bool debugging_ = false;
  DebugStop debugStop_;
  std::atomic<bool> debugAsked_ = false;
  bool haltReported_ = false;
  bool holdInterrupts_ = false;  // stepping: a pending interrupt does not stop the step
  std::vector<uint32_t> breakpoints_;
  std::vector<Watch> watches_;
  std::vector<uint64_t> watchHooks_;
  bool watching_ = false;  // a watchpoint is set: devices and DMA are checked
  void stepOne();
  std::string dmaStreamAt(uint32_t addr, bool& write);
  bool halted_ = false;  // the firmware reached its halt seam
  int haltDepth_ = 0;    // how many exceptions were active then
};

// What an emulated run adds to the end of the run: how much it ran, how fast, and how deep its
// stack went.
std::string emulationReport(const CortexM4& cpu);

}  // namespace sim::cpu
