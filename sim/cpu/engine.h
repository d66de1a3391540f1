#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/memory.h"
#include "sim/debug/stub_port.h"

struct uc_struct;

namespace sim::cpu {

using Reg = debug::CoreReg;
inline std::string_view regName(Reg r) { return debug::coreRegName(r); }
std::optional<Reg> regByName(std::string_view name);

// The emulator library behind one Cortex-M4F: the chip's memories (one buffer per area of the
// memory map, flash also at its boot alias), windows onto the board's devices, the core's
// registers, and runs that end with a stop reason. It knows nothing of exceptions or time: the
// hooks its owner sets decide those.
class Engine {
 public:
  // What the engine calls back while it runs; none may throw (the library is C).
  struct Devices {
    virtual ~Devices() = default;
    virtual uint32_t deviceRead(uint32_t addr, unsigned size) = 0;
    virtual void deviceWrite(uint32_t addr, unsigned size, uint32_t value) = 0;
    // The library reports a core exception (its own numbers, kExcp*).
    virtual void coreException(uint32_t intno) = 0;
  };
  // Before every translated block runs: its address and size in bytes. On the hot path, so the
  // library calls it directly (its own signature; the first argument is of no use).
  using BlockHook = void (*)(uc_struct*, uint64_t addr, uint32_t size, void* user);

  // The library's numbers for the core exceptions it reports (its target's own list).
  static constexpr uint32_t kExcpUndef = 1, kExcpSvc = 2, kExcpBkpt = 7, kExcpExceptionExit = 8;

  // `windows`: the address ranges [base, end) the devices answer.
  Engine(Devices& devices, const std::vector<std::pair<uint32_t, uint64_t>>& windows);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void onBlock(BlockHook hook, void* user);
  // The room the library has for translated code, in bytes; 0 where it cannot say.
  uint32_t codeBufferBytes() const;

  // --- memory: the host bytes of each area (flash erased, RAM zero at start)
  uint8_t* area(const MemoryArea& a) { return memory_[indexOf(a)].data(); }
  const uint8_t* area(const MemoryArea& a) const { return memory_[indexOf(a)].data(); }
  // Host bytes behind [addr, addr + length) when one area wholly holds them, else nullptr.
  uint8_t* span(uint32_t addr, uint32_t length);
  // Through the library's map, devices left out: false where nothing is mapped.
  bool read(uint32_t addr, void* bytes, uint32_t length) const;
  bool write(uint32_t addr, const void* bytes, uint32_t length);

  // --- registers
  uint32_t reg(Reg r) const;
  void setReg(Reg r, uint32_t value);
  // r0..r15 at once (r15 as the pc register holds it).
  void readCore(uint32_t (&r)[16]) const;
  void writeCore(const uint32_t (&r)[16]);
  // The condition flags alone: NZCV in bits 3..0.
  void setFlags(uint32_t nzcv);

  // --- running
  struct Stop {
    enum Kind : uint8_t {
      Asked,        // requestStop() was called
      Exit,         // the core reached an exit address
      Sleep,        // a WFI: the library returned by itself
      Undefined,    // an instruction the library refuses
      Refused,      // an access the map refused: access says which
      CoreFailure,  // any other error of the library
    } kind;
    uint32_t pc;
    struct Access {
      enum Kind : uint8_t { None, Read, Write, Fetch } kind = None;
      bool unmapped = false;  // nothing there (else: there, without the permission)
      uint32_t addr = 0, size = 0;
    } access;
    int error = 0;  // the library's error code
  };
  // Runs from `pc` until something stops it; `count` > 0 stops after that many instructions.
  Stop run(uint32_t pc, uint64_t count = 0);
  // Whether a run with a count returned by itself, not at an exit (at the count, or at a
  // WFI: the caller tells them apart by the instructions run).
  bool returnedByItself() const { return returnedByItself_; }
  // From a hook, on the emulation's own thread: the run stops before the next instruction.
  // Never from another thread: such a stop races with the stops and restarts the hooks ask
  // for (another thread pokes the cycle account instead; the next block's hook stops it).
  void requestStop();
  bool running() const { return running_; }
  // Whether requestStop() was called since the last run began or the ask was taken (also from
  // outside a run).
  bool stopAsked() const { return stopAsked_; }
  void takeStopAsked() { stopAsked_ = false; }
  // Whether every run counts its instructions (since the first run with a count).
  bool counting() const { return counted_; }
  // Addresses where a run ends by itself, before the instruction there runs.
  void setExits(const std::vector<uint32_t>& addrs);

  // --- debugging: address ranges a breakpoint or watchpoint covers. Whatever changes the
  // course of a run there (an idle loop advanced at once) stays off while one is set.
  void cover(uint32_t lo, uint32_t hi) { covered_.push_back({lo, hi}); }
  void uncover(uint32_t lo, uint32_t hi);
  bool debugCovers(uint32_t lo, uint32_t hi) const {
    for (auto [l, h] : covered_)
      if (lo < h && l < hi) return true;
    return false;
  }

  const char* errorText(int error) const;

  // --- for a debugger, and only while it needs them
  // The core's own loads and stores into [lo, hi) call `fn` (after the access); the hook
  // exists until unhooked, and code translated before is translated afresh to call it.
  using AccessHook = void (*)(void* user, uint32_t addr, unsigned size, bool write);
  uint64_t hookAccesses(uint32_t lo, uint32_t hi, AccessHook fn, void* user);
  // Every instruction in [lo, hi) calls `fn` with its address before it runs. Unlike an exit,
  // the hook leaves the translated blocks as they are (a replay needs the run it replays).
  using CodeHook = void (*)(void* user, uint32_t addr);
  uint64_t hookCode(uint32_t lo, uint32_t hi, CodeHook fn, void* user);
  void unhook(uint64_t hook);
  // Code translated from [lo, hi) is dropped (new exits there, new bytes in flash).
  void dropTranslations(uint32_t lo, uint32_t hi);
  void dropAllCode();
  const std::vector<uint32_t>& exits() const { return exits_; }

 private:
  static size_t indexOf(const MemoryArea& a);

  uc_struct* uc_ = nullptr;
  Devices& devices_;
  std::vector<std::vector<uint8_t>> memory_;  // by kMemoryAreas
  struct Window {
    Engine* engine;
    uint32_t base;
  };
  std::vector<Window> windows_;
  std::vector<std::pair<uint32_t, uint32_t>> covered_;
  std::vector<uint32_t> exits_;
  std::vector<std::pair<uint64_t, void*>> accessHooks_;
  std::vector<std::pair<uint64_t, void*>> codeHooks_;
  bool running_ = false;
  std::atomic<bool> stopAsked_ = false;
  bool counted_ = false;  // a run had a count: every run has one from then on
  bool returnedByItself_ = false;
  Stop::Kind stopKind_ = Stop::Asked;
  Stop::Access invalid_;

  friend struct EngineCallbacks;
};

}  // namespace sim::cpu
