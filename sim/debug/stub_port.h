#pragma once
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::debug {

// The core's registers by the core's own numbers: r0..r15, then the special registers and the
// FPU's single-precision registers. The engine and the debugger both count them so.
enum class CoreReg : uint8_t {
  R0,
  R1,
  R2,
  R3,
  R4,
  R5,
  R6,
  R7,
  R8,
  R9,
  R10,
  R11,
  R12,
  Sp,
  Lr,
  Pc,
  Xpsr,
  Msp,
  Psp,
  Primask,
  Basepri,
  Faultmask,
  Control,
  Fpscr,
  S0,
  S31 = S0 + 31,
  Count
};
constexpr int kCoreRegs = int(CoreReg::Count);

// The one list of the core registers' names, by CoreReg ("r0", "sp", "xpsr", "msp", ...,
// "s31"): the engine's and the target description's. Empty past the last.
inline std::string_view coreRegName(CoreReg r) {
  static constexpr const char* kNames[] = {
      "r0",   "r1",  "r2",  "r3",      "r4",      "r5",        "r6",      "r7",
      "r8",   "r9",  "r10", "r11",     "r12",     "sp",        "lr",      "pc",
      "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control", "fpscr"};
  static_assert(std::size(kNames) == size_t(CoreReg::S0));
  static const std::array<std::string, 32> fp = [] {
    std::array<std::string, 32> names;
    for (size_t i = 0; i < names.size(); ++i) names[i] = "s" + std::to_string(i);
    return names;
  }();
  if (r >= CoreReg::Count) return {};
  if (r >= CoreReg::S0) return fp[size_t(r) - size_t(CoreReg::S0)];
  return kNames[size_t(r)];
}

enum class PointKind : uint8_t { Software, Hardware, Write, Read, Access };

// Why a run or a step stopped.
struct StopReason {
  enum Kind : uint8_t {
    Step,         // one instruction done
    Breakpoint,   // at a breakpoint's address, before its instruction
    Watchpoint,   // an access into a watched range (by the core or a DMA stream)
    Interrupted,  // the debugger's interrupt byte
    Fault,        // the core entered a fault handler: at its first instruction
    Halted,       // the firmware reached its halt seam: the run is over but may be looked at
    Exited,       // the run ended: status is the board's exit status
  } kind = Step;
  PointKind point = PointKind::Software;  // breakpoint or watchpoint kind
  uint32_t addr = 0;                      // a watchpoint's data address
  int exception = 0;                      // Fault: the exception number
  int status = 0;                         // Exited
  int signal = 0;                         // Exited: the signal that ended the run, if one did
  bool historyStart = false;  // going backwards, the core stopped at the oldest state kept
  std::string note;           // a line for the debugger's console (the halt's reason, a DMA stream)
};

// What the stub drives: the core halted between instructions, the board's memory, and runs.
// Everything here happens with the core halted; only resume() lets board time move.
class DebugPort {
 public:
  virtual ~DebugPort() = default;

  virtual uint32_t reg(CoreReg r) = 0;
  virtual void setReg(CoreReg r, uint32_t value) = 0;
  // Reads without side effects (a peek of every device); false where nothing answers.
  virtual bool readMemory(uint32_t addr, uint8_t* bytes, uint32_t length) = 0;
  // Writes as the core's own stores would (devices see a bus write); false where nothing
  // answers or the write is refused: flash and its boot alias change only through the flash
  // programming below, a device may answer with a bus error.
  virtual bool writeMemory(uint32_t addr, const uint8_t* bytes, uint32_t length) = 0;
  // Flash programming as `load` does it: erase blocks, write, done (translated code dropped).
  virtual bool flashErase(uint32_t addr, uint32_t length) = 0;
  virtual bool flashWrite(uint32_t addr, const uint8_t* bytes, uint32_t length) = 0;
  virtual void flashDone() = 0;

  // One instruction; with `takeInterrupts` a pending interrupt is taken first and the step
  // ends on its handler's first instruction.
  virtual StopReason step(bool takeInterrupts) = 0;
  // Runs until a stop reason; `interrupted` is asked every so often whether the debugger's
  // interrupt byte came.
  virtual StopReason resume(const std::function<bool()>& interrupted) = 0;
  // Backwards through the history the port keeps of this run: one instruction (or out of an
  // exception's entry), or to the last breakpoint or watchpoint hit before where the core
  // stands, else to the oldest state kept. Nothing: the port keeps no history.
  virtual std::optional<StopReason> reverseStep() = 0;
  virtual std::optional<StopReason> reverseResume(const std::function<bool()>& interrupted) = 0;

  virtual bool insertPoint(PointKind kind, uint32_t addr, uint32_t length) = 0;
  virtual bool removePoint(PointKind kind, uint32_t addr, uint32_t length) = 0;

  // The whole board back to power-on, the core at its reset vector; points kept. What refused
  // it (the board then stays as it was), else empty.
  virtual std::string reset() = 0;
  // For `monitor time`: board time and instructions run.
  virtual std::string timeReport() = 0;
  // For `monitor image FILE`: the symbols of the ELF loaded into flash; what it did, in words.
  virtual std::string useImage(const std::string& path) {
    return "no symbols to take here: " + path;
  }
  // The debugger goes away: detach (the run goes on to its end) or kill (it ends now).
  virtual void detach() = 0;
  virtual void kill() = 0;
};

}  // namespace sim::debug
