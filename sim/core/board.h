#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/events.h"
#include "sim/core/memory.h"
#include "sim/core/port.h"
#include "sim/core/scs.h"
#include "sim/core/state.h"
#include "sim/core/stop.h"
#include "sim/core/time.h"

namespace sim {

class Probe;

// One bus access as the firmware made it.
struct Access {
  Femtos at;
  uint32_t addr;
  uint8_t size;
  bool write;
  uint32_t value;
};

// The board's core: bus, virtual clock, event queue and exception engine. Device models hang
// on it; the firmware reaches it through the platform's register seam. One board is current
// per run.
class Board {
 public:
  Board();
  virtual ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  static Board* current() { return current_; }
  void makeCurrent();

  // --- accesses made by the firmware (each one is one bus transaction)
  uint32_t read(uint32_t addr, unsigned size);
  void write(uint32_t addr, unsigned size, uint32_t value);
  // The same write made pass after pass by a loop, each pass `passCycles` CPU cycles plus the
  // write's own cost, where the device takes them at once (BusTarget::writeRepeated) and no
  // observer watches: up to `passes` of them, as many as end before the next event. The first
  // pass starts `leadCycles` after the clock (a block counted but not on it). Gives the number
  // made, the clock moved by theirs; 0 where they must be made one by one.
  uint64_t writeRepeated(uint32_t addr, unsigned size, uint32_t value, uint64_t passes,
                         uint64_t passCycles, uint64_t leadCycles);
  // A write the debugger makes: as the core's store (time charged, observers told, the device
  // sees it), but a bus error the device answers with comes back as DebugRefused, and no fault
  // is pended in the core.
  struct DebugRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  void debugWrite(uint32_t addr, unsigned size, uint32_t value);
  // The debugger's write of bytes to devices, in the widest aligned accesses that fit (a
  // register written whole): false where nothing answers, the device refuses or its model
  // cannot take the write; the run goes on.
  bool debugWriteBytes(uint32_t addr, const uint8_t* bytes, uint32_t length);
  // The widest aligned access at `addr` that fits in `left` bytes: 4, 2 or 1.
  static unsigned widestAccess(uint32_t addr, uint32_t left) {
    return addr % 4 == 0 && left >= 4 ? 4 : addr % 2 == 0 && left >= 2 ? 2 : 1;
  }
  // What a read of `addr` would give now, for a debugger: no time charged, no observer told,
  // no access counted, no side effect in the model. Empty where nothing is mapped or where the
  // read would end in a bus error.
  std::optional<uint32_t> peek(uint32_t addr, unsigned size) {
    const Region* r = bus_.find(addr);
    if (!r) return std::nullopt;
    return r->target->peek(addr - r->base, size);
  }
  // A busy-wait pass that touches no register: it costs `cycles` CPU cycles.
  void waitHint(uint32_t cycles) {
    takeHint();
    now_ += cycles * fsPerCycle_;
    if (now_ >= events_.nextTime() || scs_.takeable()) service();
  }
  // The inline wait hint has used up its budget: its passes' cycles go onto the clock, then
  // due events and interrupts run as they would have after that pass, and a new budget is
  // granted.
  void hintDue();
  // The firmware waits for something only an event can bring: time runs to the next event.
  void waitForEvent();
  // For a device read whose answer only a future event can change (a status flag being
  // polled): the clock moves to the next event, which runs right after this access. Same
  // result as polling until then, without the polls (callbacks scheduled aside run then too).
  void idleToNextEvent() {
    takeHint();
    Femtos next = events_.nextTimePolled();
    if (next != EventQueue::kNever) advanceTo(next);
  }
  [[noreturn]] void stop(StopKind kind, const std::string& detail = {});
  // The firmware's halt seam: the run ends with `kind`, after serving interrupts first when
  // the halt leaves them live.
  [[noreturn]] void halt(StopKind kind, bool serveInterrupts);
  // A halt that leaves interrupts live, as the chip's endless loop does: events run and
  // interrupts are taken until nothing more can come (the time limit aside), then the run
  // ends with the halt's kind.
  [[noreturn]] void haltServing(StopKind kind);
  // A device answers the access being made with a bus error: the core takes the fault
  // (BusFault is never enabled, so HardFault) and the run ends with `detail`.
  // A precise data bus error; with `status` another kind of bus fault, or its address.
  [[noreturn]] void busError(const std::string& detail,
                             const FaultStatus& status = {FaultStatus::kPreciseErr}) {
    fault(exc::kBusFault, detail, status);
  }
  // The core takes fault `exception` (MemManage, BusFault or UsageFault; escalated to
  // HardFault unless enabled); `detail` says what went wrong when the handler stops the run,
  // `status` what the fault status registers record of it.
  [[noreturn]] void fault(int exception, const std::string& detail, const FaultStatus& status = {});
  // An access to an address nothing answers: a bus error with the access described.
  [[noreturn]] void busFault(uint32_t addr, unsigned size, bool write);

  // From anywhere, a signal handler included: the run ends at the board's next access or
  // service with StopKind::Signalled, `signal` as the Stopped's exception number.
  void requestEnd(int signal) { endAsked_.store(signal, std::memory_order_relaxed); }

  // --- time
  // Exact at any moment: the cycles the inline hint has counted off so far are included.
  Femtos now() const {
    return current_ == this ? now_ + uint64_t(granted_ - sim_hint_budget) * fsPerCycle_ : now_;
  }
  uint64_t cpuHz() const { return cpuHz_; }
  Femtos femtosPerCycle() const { return fsPerCycle_; }
  void setCpuHz(uint64_t hz);
  void advanceCycles(uint64_t cycles) {
    takeHint();
    now_ += cycles * fsPerCycle_;
  }
  void advanceTo(Femtos t) {
    takeHint();
    if (t > now_) now_ = t;
  }
  // Per-access cost of a bus, in CPU cycles.
  void setBusCycles(BusKind kind, uint32_t cycles);
  void setTimeLimit(Femtos limit);
  // Nothing is scheduled before the time limit: what waits for an event waits for the end.
  bool nothingBeforeTimeLimit() { return events().nextTime() >= timeLimitAt_; }
  // What the last fault was, for a run that ends in its handler.
  const std::string& lastFault() const { return lastFault_; }

  // --- structure
  Bus& bus() { return bus_; }
  // Whoever gets at the queue or the interrupt lines may change what the hint must stop for,
  // so its budget is taken back first.
  EventQueue& events() {
    takeHint();
    return events_;
  }
  Scs& scs() {
    takeHint();
    return scs_;
  }
  // Memory as DMA reaches it; on the PC the host's, with bus addresses handed out by
  // busAddressOf for the buffers the firmware gives to hardware.
  MemoryPort& memory() { return *memory_; }
  // An emulated CPU brings its own RAM: DMA then reaches that (nullptr: the host's again).
  void useMemory(MemoryPort* port) { memory_ = port ? port : &hostMemory_; }
  uint32_t busAddressOf(const void* p) { return hostMemory_.busAddressOf(p); }
  void observe(std::function<void(const Access&)> fn) { observers_.push_back(std::move(fn)); }
  // The first of the lines the models hang on the board (see probe.h); nullptr: none.
  Probe* firstProbe() const { return probes_; }

  // Every model's state, one section each; the board's own (clock, costs, event queue) first.
  StateSections& state() { return state_; }

  // Runs due events, then takes interrupts; the devices call it after changing a line.
  void service();
  uint64_t accesses() const { return accesses_; }

 private:
  void notify(uint32_t addr, unsigned size, bool write, uint32_t value);
  void afterAccess() {
    if (now_ >= events_.nextTime() || scs_.takeable() || endAsked_.load(std::memory_order_relaxed))
      service();
  }
  void recomputeCosts();
  // The board's own section: clock, CPU rate, bus cycles, accesses, the event queue.
  static constexpr uint32_t kOwnStateVersion = 2;
  void ownState(StateArchive& a);
  [[noreturn]] void timeLimitReached();
  // Takes back the hint's budget, putting the cycles counted off so far onto the clock; until
  // the next grant, every pass calls the board.
  void takeHint() {
    if (current_ != this || (granted_ == 0 && sim_hint_budget == 0)) return;
    now_ += uint64_t(granted_ - sim_hint_budget) * fsPerCycle_;
    granted_ = sim_hint_budget = 0;
  }
  // Grants the cycles up to the pass that reaches the next event; none while an interrupt is
  // takeable, since every pass must then dispatch it.
  void grantHint();

  static Board* current_;
  Femtos now_ = 0;       // without the cycles of the hint's budget used so far: now() adds them
  int64_t granted_ = 0;  // the hint's budget as granted; sim_hint_budget counts it down
  uint64_t cpuHz_ = 16'000'000;
  Femtos fsPerCycle_ = fsPerCycle(16'000'000);
  std::array<uint32_t, size_t(BusKind::Count)> busCycles_{};
  std::array<Femtos, size_t(BusKind::Count)> cost_{};
  // The lines the models hang on the board (see probe.h); before them, as the core has one.
  friend class Probe;
  Probe* probes_ = nullptr;
  Bus bus_;
  StateSections state_;
  EventQueue events_;
  Scs scs_;
  HostMemory hostMemory_;
  MemoryPort* memory_ = &hostMemory_;
  std::vector<std::function<void(const Access&)>> observers_;
  uint64_t accesses_ = 0;
  bool servicing_ = false;
  EventQueue::Id timeLimit_ = 0;
  Femtos timeLimitAt_ = EventQueue::kNever;
  std::string lastFault_;     // what the bus saw before a fault handler stopped the run
  bool debugAccess_ = false;  // the access being made is the debugger's
  std::atomic<int> endAsked_ = 0;
};

}  // namespace sim
