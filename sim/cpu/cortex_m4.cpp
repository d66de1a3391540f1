#include "sim/cpu/cortex_m4.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace sim::cpu {

namespace {

// The library's numbers for the core exceptions it reports (its target's own list).
constexpr uint32_t kExcpUndef = 1, kExcpSvc = 2, kExcpBkpt = 7, kExcpExceptionExit = 8;

constexpr uint32_t kHardFault = 3, kMemManage = 4, kUsageFault = 6, kSvCall = 11;
constexpr uint32_t kFpca = 1u << 2, kSpsel = 1u << 1;

// Unwinds a device's code back to the callback that called it: the fault is taken at the next
// instruction boundary.
struct FaultTaken {};

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
}

// The library takes its page size as a number of bits, and this build reads one bit too many
// from the size it is given: ask, read back, and ask for half when it came out double.
uc_engine* openEngine() {
  for (uint32_t ask : {1024u, 512u}) {
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "CPU model");
    uint32_t got = 0;
    if (uc_ctl_set_page_size(uc, ask) == UC_ERR_OK && uc_ctl_get_page_size(uc, &got) == UC_ERR_OK &&
        got == 1024)
      return uc;
    uc_close(uc);
  }
  throw std::runtime_error("emulator: cannot map the peripherals' 1 KiB blocks (page size)");
}

uint64_t mmioReadCb(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* m = static_cast<CortexM4::Mmio*>(user);
  return m->cpu->mmioRead(*m, uint32_t(offset), size);
}
void mmioWriteCb(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* m = static_cast<CortexM4::Mmio*>(user);
  m->cpu->mmioWrite(*m, uint32_t(offset), size, uint32_t(value));
}
void blockCb(uc_engine*, uint64_t addr, uint32_t size, void* user) {
  static_cast<CortexM4*>(user)->onBlock(uint32_t(addr), size);
}
void interruptCb(uc_engine*, uint32_t intno, void* user) {
  static_cast<CortexM4*>(user)->onInterrupt(intno);
}
bool invalidCb(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* user) {
  static_cast<CortexM4*>(user)->onInvalidAccess(int(type), uint32_t(addr), size);
  return false;
}

// Registers of the basic frame, in stacking order (PC and xPSR follow).
constexpr int kFrameRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                              UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};

bool legalExcReturn(uint32_t v) {
  switch (v) {
    case 0xFFFFFFF1:
    case 0xFFFFFFF9:
    case 0xFFFFFFFD:
    case 0xFFFFFFE1:
    case 0xFFFFFFE9:
    case 0xFFFFFFED:
      return true;
    default:
      return false;
  }
}

}  // namespace

CortexM4::CortexM4(Board& board, const ElfImage& image)
    : board_(board),
      flash_(kFlashArea.size, 0xFF),
      sram_(kSramArea.size, 0),
      ccm_(kCcmSize, 0),
      blockCounts_(kBlockSlots) {
  for (const auto& c : image.chunks) {
    const MemoryArea& a = c.addr >= kSramArea.base ? kSramArea : kFlashArea;
    auto& mem = &a == &kSramArea ? sram_ : flash_;
    std::memcpy(mem.data() + (c.addr - a.base), c.bytes.data(), c.bytes.size());
  }
  if (auto halt = image.symbol("_Z13platform_halt")) haltAddr_ = halt->addr & ~1u;
  // The startup code's stack array; its section may carry alignment padding.
  stack_ = image.symbol("pulStack");
  if (!stack_) stack_ = image.section(".co_stack");
  initialSp_ = image.initialSp;

  uc_ = openEngine();
  check(uc_mem_map_ptr(uc_, kFlashArea.base, flash_.size(), UC_PROT_READ | UC_PROT_EXEC,
                       flash_.data()),
        "map flash");
  // Boot pins low: flash also answers at 0.
  check(uc_mem_map_ptr(uc_, 0, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash alias");
  check(uc_mem_map_ptr(uc_, kSramArea.base, sram_.size(), UC_PROT_ALL, sram_.data()), "map SRAM");
  // Core-coupled memory is on the data bus only: no instruction fetch from it.
  check(uc_mem_map_ptr(uc_, kCcmBase, ccm_.size(), UC_PROT_READ | UC_PROT_WRITE, ccm_.data()),
        "map CCM");
  // One window per 512 MiB area of the memory map, from its first device to its last: the
  // library looks its blocks up on every store, and few blocks keep that short. An access to a
  // hole inside a window reaches the bus, which answers with the same bus fault.
  std::vector<std::pair<uint32_t, uint64_t>> windows;
  std::vector<Region> regions = board_.bus().regions();
  std::sort(regions.begin(), regions.end(),
            [](const Region& a, const Region& b) { return a.base < b.base; });
  for (const Region& r : regions) {
    if (!windows.empty() && windows.back().first >> 29 == r.base >> 29)
      windows.back().second = std::max(windows.back().second, uint64_t(r.base) + r.size);
    else
      windows.push_back({r.base, uint64_t(r.base) + r.size});
  }
  mmio_.reserve(windows.size());
  for (auto [base, end] : windows) {
    mmio_.push_back({this, base});
    check(uc_mmio_map(uc_, base, size_t(end - base), mmioReadCb, &mmio_.back(), mmioWriteCb,
                      &mmio_.back()),
          "map the peripherals");
  }
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(blockCb), this, 1, 0),
        "block hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(interruptCb), this, 1, 0),
        "exception hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                    reinterpret_cast<void*>(invalidCb), this, 1, 0),
        "memory hook");
  if (haltAddr_) {
    // The library's exit address rather than a code hook: nothing to pay on other instructions.
    uint64_t exits[] = {haltAddr_};
    check(uc_ctl_exits_enable(uc_), "exits");
    check(uc_ctl_set_exits(uc_, exits, 1), "halt exit");
  }
  board_.useMemory(this);
  board_.scs().attachCore(this);
}

CortexM4::~CortexM4() {
  board_.scs().attachCore(nullptr);
  board_.useMemory(nullptr);
  if (uc_) uc_close(uc_);
}

// --- memory

uint8_t* CortexM4::span(uint32_t addr, uint32_t length) {
  // DMA reaches SRAM and flash; the core-coupled RAM is the core's alone.
  for (auto [area, mem] : {std::pair{&kSramArea, &sram_}, std::pair{&kFlashArea, &flash_}})
    if (addr >= area->base && uint64_t(addr - area->base) + length <= area->size)
      return mem->data() + (addr - area->base);
  return nullptr;
}

uint32_t CortexM4::load32(uint32_t addr, const char* what) {
  uint32_t v;
  if (uc_mem_read(uc_, addr, &v, 4) != UC_ERR_OK)
    board_.stop(StopKind::HardFault,
                std::string("lockup: ") + what + " at unmapped address " + hex(addr));
  return v;
}

void CortexM4::store32(uint32_t addr, uint32_t value, const char* what) {
  if (addr < kSramArea.base && !(addr >= kCcmBase && addr < kCcmBase + kCcmSize))
    board_.stop(StopKind::HardFault, std::string("lockup: ") + what + " at " + hex(addr));
  if (uc_mem_write(uc_, addr, &value, 4) != UC_ERR_OK)
    board_.stop(StopKind::HardFault,
                std::string("lockup: ") + what + " at unmapped address " + hex(addr));
}

uint32_t CortexM4::reg(int id) const {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void CortexM4::setReg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }

std::optional<CortexM4::StackUse> CortexM4::stackUse() const {
  if (!stack_ || stack_->addr < kSramArea.base ||
      stack_->addr - kSramArea.base + uint64_t(stack_->size) > kSramArea.size)
    return std::nullopt;
  uint32_t top = std::min(initialSp_, stack_->addr + stack_->size);
  uint32_t a = stack_->addr;
  for (; a < top; a += 4) {
    uint32_t w;
    std::memcpy(&w, sram_.data() + (a - kSramArea.base), 4);
    if (w != kStackPaint) break;
  }
  return StackUse{stack_->size, top - a};
}

// --- time

uint32_t CortexM4::instructionsIn(uint32_t addr, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  if (uc_mem_read(uc_, addr, bytes.data(), size) != UC_ERR_OK) return size / 2;
  uint32_t n = 0;
  for (uint32_t i = 0; i + 1 < size; ++n) {
    uint16_t hw = uint16_t(bytes[i] | bytes[i + 1] << 8);
    i += (hw >> 11) >= 0x1D ? 4 : 2;  // 0b11101, 0b11110, 0b11111: a 32-bit encoding
  }
  return n;
}

void CortexM4::sync() {
  if (!counted_) return;
  board_.advanceCycles(counted_);
  instructions_ += counted_;
  budget_ -= std::min(budget_, counted_);
  counted_ = 0;
}

void CortexM4::regrant() {
  if (pendingFault_ || board_.scs().takeable()) {
    budget_ = counted_;  // look at the next block (a masked interrupt: at every block)
    return;
  }
  Femtos next = board_.events().nextTime(), now = board_.now();
  if (next == EventQueue::kNever)
    budget_ = std::numeric_limits<uint64_t>::max();
  else
    budget_ = counted_ + (next <= now ? 0 : (next - now - 1) / board_.femtosPerCycle() + 1);
}

bool CortexM4::masked() const {
  return (reg(UC_ARM_REG_PRIMASK) & 1) || (reg(UC_ARM_REG_FAULTMASK) & 1) ||
         !board_.scs().beatsBasepri(reg(UC_ARM_REG_BASEPRI));
}

bool CortexM4::mustStop() const {
  return aborted_ || pendingFault_ || (board_.scs().takeable() && !masked());
}

void CortexM4::abort() {
  if (!aborted_) error_ = std::current_exception();
  aborted_ = true;
  stopAsked_ = true;
  uc_emu_stop(uc_);
}

// --- callbacks

void CortexM4::due(uint32_t blockInstructions) {
  counted_ -= blockInstructions;  // the block has not run yet
  sync();
  try {
    board_.service();
  } catch (const FaultTaken&) {
  } catch (...) {
    abort();
    return;
  }
  if (mustStop()) {
    stopAsked_ = true;
    uc_emu_stop(uc_);  // before the block: it runs when the emulation resumes
    return;
  }
  regrant();
  counted_ = blockInstructions;
}

uint64_t CortexM4::mmioRead(const Mmio& m, uint32_t offset, unsigned size) {
  if (aborted_) return 0;
  sync();
  try {
    uint32_t v = board_.read(m.base + offset, size);
    regrant();
    return v;
  } catch (const FaultTaken&) {
    stopAsked_ = true;
    uc_emu_stop(uc_);
  } catch (...) {
    abort();
  }
  return 0;
}

void CortexM4::mmioWrite(const Mmio& m, uint32_t offset, unsigned size, uint32_t value) {
  if (aborted_) return;
  sync();
  try {
    board_.write(m.base + offset, size, value);
    regrant();
  } catch (const FaultTaken&) {
    stopAsked_ = true;
    uc_emu_stop(uc_);
  } catch (...) {
    abort();
  }
}

void CortexM4::onInterrupt(uint32_t intno) {
  if (aborted_) return;
  if (intno == kExcpExceptionExit) {
    sync();
    try {
      exceptionReturn(reg(UC_ARM_REG_PC) | 1);
      return;
    } catch (const FaultTaken&) {
    } catch (...) {
      abort();
      return;
    }
  } else {
    interrupted_ = int(intno);
  }
  stopAsked_ = true;
  uc_emu_stop(uc_);
}

void CortexM4::onInvalidAccess(int type, uint32_t addr, int size) {
  invalid_ = {type, addr, uint32_t(size)};
}

void CortexM4::interruptTakeable() {
  if (running_) {
    budget_ = counted_;
    return;
  }
  if (!halted_) return;  // the run loop takes it before the emulation resumes
  // The firmware sits in its halt seam with interrupts live: each handler runs to its return.
  while (board_.scs().takeable() && !masked()) {
    enter(board_.scs().enterNext(), false);
    execute();
  }
}

void CortexM4::fault(int exception) {
  pendingFault_ = exception;
  throw FaultTaken{};
}

// --- the run loop

void CortexM4::run() {
  uint32_t sp = load32(0, "vector table read");
  uint32_t pc = load32(4, "vector table read");
  if (stack_ && stack_->addr >= kSramArea.base)
    for (uint32_t a = stack_->addr; a + 4 <= std::min(sp, stack_->addr + stack_->size); a += 4)
      std::memcpy(sram_.data() + (a - kSramArea.base), &kStackPaint, 4);
  setReg(UC_ARM_REG_CONTROL, 0);
  setReg(UC_ARM_REG_MSP, sp);
  setReg(UC_ARM_REG_SP, sp);
  setReg(UC_ARM_REG_XPSR, 1u << 24);
  setReg(UC_ARM_REG_PRIMASK, 0);
  setReg(UC_ARM_REG_LR, 0xFFFFFFFF);
  setReg(UC_ARM_REG_PC, pc | 1);
  auto start = std::chrono::steady_clock::now();
  try {
    execute();
  } catch (...) {
    sync();
    hostSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    throw;
  }
  throw std::logic_error("emulator: the run loop returned");
}

void CortexM4::execute() {
  for (;;) {
    if (halted_ && board_.scs().activeDepth() <= haltDepth_) return;
    takeWaiting();
    regrant();
    stopAsked_ = false;
    invalid_.type = -1;
    running_ = true;
    uc_err err = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1, 0xFFFFFFFF, 0, 0);
    running_ = false;
    afterStop(int(err));
  }
}

void CortexM4::takeWaiting() {
  Scs& scs = board_.scs();
  if (int f = pendingFault_) {
    pendingFault_ = 0;
    if (scs.activeException() == int(kHardFault))
      board_.stop(StopKind::HardFault, "lockup: a fault in HardFault_Handler");
    scs.enterFault(f);
    enter(f, false);
  } else if (scs.takeable() && !masked()) {
    if (int e = scs.enterNext()) enter(e, false);
  }
}

void CortexM4::afterStop(int err) {
  sync();
  if (aborted_) std::rethrow_exception(error_);
  uint32_t pc = reg(UC_ARM_REG_PC);
  // Returned by itself: at the halt seam's entry (its exit address), else only at a WFI.
  bool halting = err == UC_ERR_OK && !stopAsked_ && haltAddr_ && pc == haltAddr_;
  try {
    if (err == UC_ERR_OK && !stopAsked_) {
      if (!halting) sleep();
    } else if (err == UC_ERR_INSN_INVALID) {
      uint16_t before = 0;
      uc_mem_read(uc_, pc - 2, &before, 2);
      if (before == 0xBF20)  // WFE: the library gives up on it; it sleeps like WFI here
        sleep();
      else
        board_.fault(kUsageFault, "usage fault: undefined instruction at " + hex(pc));
    } else if (err != UC_ERR_OK) {
      Invalid at = invalid_;
      switch (at.type) {
        case UC_MEM_READ_UNMAPPED:
        case UC_MEM_WRITE_UNMAPPED:
          board_.busFault(at.addr, at.size, at.type == UC_MEM_WRITE_UNMAPPED);
        case UC_MEM_FETCH_UNMAPPED:
          board_.busError("bus fault: instruction fetch at unmapped address " + hex(at.addr));
        case UC_MEM_WRITE_PROT:
          board_.busError("bus fault: " + std::to_string(8 * at.size) + "-bit write to flash at " +
                          hex(at.addr));
        case UC_MEM_FETCH_PROT:
          board_.fault(kMemManage, "memory fault: instruction fetch from " + hex(at.addr) +
                                       ", where no code can run");
        default:
          board_.fault(kUsageFault,
                       std::string("usage fault: ") + uc_strerror(uc_err(err)) + " at " + hex(pc));
      }
    }
    if (interrupted_ >= 0) {
      uint32_t n = uint32_t(interrupted_);
      interrupted_ = -1;
      if (n == kExcpSvc) {
        // Taken at once, as nothing here raises the execution priority above it.
        pendingFault_ = kSvCall;
      } else if (n == kExcpBkpt) {
        board_.fault(kHardFault, "breakpoint at " + hex(pc) + " with no debugger attached");
      } else if (n == kExcpUndef) {
        board_.fault(kUsageFault, "usage fault: undefined instruction at " + hex(pc));
      } else {
        board_.fault(kUsageFault,
                     "usage fault: core exception " + std::to_string(n) + " at " + hex(pc));
      }
    }
  } catch (const FaultTaken&) {
  }
  if (halting) {
    halted_ = true;
    haltDepth_ = board_.scs().activeDepth();
    // platform_halt(reason, serveInterrupts)
    board_.halt(StopKind(reg(UC_ARM_REG_R0) & 0xFF), (reg(UC_ARM_REG_R1) & 0xFF) != 0);
  }
}

void CortexM4::sleep() {
  // Until an interrupt would pre-empt what runs (PRIMASK does not keep the core asleep).
  while (!board_.scs().takeable()) board_.waitForEvent();
}

// --- exception entry and return

void CortexM4::enter(int exception, bool tailChain) {
  uint32_t xpsr = reg(UC_ARM_REG_XPSR), control = reg(UC_ARM_REG_CONTROL), sp = reg(UC_ARM_REG_SP);
  bool handlerMode = (xpsr & 0x1FF) != 0;
  bool process = !handlerMode && (control & kSpsel);  // the frame goes onto PSP
  bool fp = control & kFpca;
  uint32_t frame = fp ? 0x68 : 0x20;
  bool realign = sp & 4;  // CCR.STKALIGN: frames start 8-byte aligned
  uint32_t base = (sp - frame) & ~7u;
  uint32_t words[26] = {};
  for (size_t i = 0; i < 6; ++i) words[i] = reg(kFrameRegs[i]);
  words[6] = reg(UC_ARM_REG_PC);
  words[7] = xpsr | (realign ? 1u << 9 : 0);
  if (fp) {
    for (int i = 0; i < 16; ++i) words[8 + i] = reg(UC_ARM_REG_S0 + i);
    words[24] = reg(UC_ARM_REG_FPSCR);
  }
  for (uint32_t i = 0; i < frame / 4; ++i)
    store32(base + 4 * i, words[i], "exception entry stacking");
  uint32_t vector = load32(board_.scs().vtor() + 4 * uint32_t(exception), "vector read");
  if (!(vector & 1))
    board_.stop(StopKind::HardFault, "lockup: vector " + std::to_string(exception) + " (" +
                                         hex(vector) + ") is not a Thumb address");
  uint32_t excret = (fp ? 0xFFFFFFE1 : 0xFFFFFFF1) | (handlerMode ? 0 : 8) | (process ? 4 : 0);
  setReg(UC_ARM_REG_SP, base);
  // Still in thread mode: clearing SPSEL makes the library switch its banked pointers to MSP.
  setReg(UC_ARM_REG_CONTROL, control & ~(kFpca | kSpsel));
  setReg(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000) | 1u << 24 | uint32_t(exception));
  setReg(UC_ARM_REG_LR, excret);
  setReg(UC_ARM_REG_PC, vector | 1);
  board_.advanceCycles(tailChain ? Scs::kTailChainCycles : Scs::kEntryCycles);
}

void CortexM4::exceptionReturn(uint32_t excret) {
  Scs& scs = board_.scs();
  int active = scs.activeException();
  if (!legalExcReturn(excret) || active == 0 || int(reg(UC_ARM_REG_IPSR) & 0x1FF) != active)
    board_.fault(kUsageFault, "usage fault: exception return with " + hex(excret) +
                                  " in exception " + std::to_string(active));
  bool process = excret & 4;
  bool fp = !(excret & 0x10);
  uint32_t frame = fp ? 0x68 : 0x20;
  uint32_t sp = reg(process ? UC_ARM_REG_PSP : UC_ARM_REG_SP);
  uint32_t words[26];
  for (uint32_t i = 0; i < frame / 4; ++i)
    words[i] = load32(sp + 4 * i, "exception return unstacking");
  scs.leave();
  for (size_t i = 0; i < 6; ++i) setReg(kFrameRegs[i], words[i]);
  if (fp) {
    for (int i = 0; i < 16; ++i) setReg(UC_ARM_REG_S0 + i, words[8 + i]);
    setReg(UC_ARM_REG_FPSCR, words[24]);
  }
  uint32_t restored = sp + frame + (words[7] & (1u << 9) ? 4 : 0);
  uint32_t control = (reg(UC_ARM_REG_CONTROL) & ~kFpca) | (fp ? kFpca : 0);
  if (process) {
    // Back in thread mode first: setting SPSEL there makes the library switch to PSP.
    setReg(UC_ARM_REG_XPSR, words[7] & ~(1u << 9));
    setReg(UC_ARM_REG_CONTROL, control | kSpsel);
    setReg(UC_ARM_REG_SP, restored);
  } else {
    setReg(UC_ARM_REG_SP, restored);
    setReg(UC_ARM_REG_CONTROL, control);
    setReg(UC_ARM_REG_XPSR, words[7] & ~(1u << 9));
  }
  setReg(UC_ARM_REG_PC, words[6] | 1);
  if (halted_ && scs.activeDepth() <= haltDepth_) {
    board_.advanceCycles(Scs::kReturnCycles);
    stopAsked_ = true;
    uc_emu_stop(uc_);  // back in the halted context: it never runs again
    return;
  }
  if (scs.takeable() && !masked())
    enter(scs.enterNext(), true);
  else
    board_.advanceCycles(Scs::kReturnCycles);
  regrant();
}

}  // namespace sim::cpu
