#include "sim/cpu/engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <limits>
#include <array>
#include <stdexcept>
#include <string>

// Unicorn 2.1 leaves 32 bytes of its set-up behind at every uc_close: the library's, not ours,
// and no call of its avoids them. The leak checker of the sanitized build passes over what the
// library allocated, silently (a run's last line stays its own).
#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace sim::cpu {

namespace {

// Throws, so a method that goes through here must not let its exception escape when called from a
// hook: the library between hook and run() is C.
void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
}

// The library takes its page size as a number of bits, and this build reads one bit too many
// from the size it is given: ask, read back, and ask for half when it came out double.
// Translated Thumb code takes some tens of bytes a halfword: room for all of flash, with more.
constexpr uint32_t kCodeBufferBytes = 64 * kFlashArea.size;

uc_engine* openEngine() {
  for (uint32_t ask : {1024u, 512u}) {
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "CPU model");
#ifdef uc_ctl_set_tcg_buffer_size
    // The library's default of 1 GiB is what every flush of the translations has to clear.
    check(uc_ctl_set_tcg_buffer_size(uc, kCodeBufferBytes), "code buffer");
#endif
    uint32_t got = 0;
    if (uc_ctl_set_page_size(uc, ask) == UC_ERR_OK && uc_ctl_get_page_size(uc, &got) == UC_ERR_OK &&
        got == 1024)
      return uc;
    uc_close(uc);
  }
  throw std::runtime_error("emulator: cannot map the peripherals' 1 KiB blocks (page size)");
}

// The library's id of each register, in CoreReg's order (their names: debug::coreRegName).
constexpr std::array<int, size_t(Reg::S0)> kRegIds = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,      UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,      UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR,
};
static_assert(UC_ARM_REG_S31 - UC_ARM_REG_S0 == 31);

int libraryId(Reg r) {
  if (r >= Reg::S0) return UC_ARM_REG_S0 + (int(r) - int(Reg::S0));
  return kRegIds[size_t(r)];
}

}  // namespace

// Matches the exact lower-case names of the table: "pc" is found, "r15" is not.
std::optional<Reg> regByName(std::string_view name) {
  for (int i = 0; i < int(Reg::Count); ++i)
    if (regName(Reg(i)) == name) return Reg(i);
  return std::nullopt;
}

// The library's C callbacks, in the engine's terms.
struct EngineCallbacks {
  // The library gives the offset within the window, and the device expects the full address:
  // offset 0x14 in a window at 0x40020000 becomes 0x40020014.
  static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* w = static_cast<Engine::Window*>(user);
    return w->engine->devices_.deviceRead(w->base + uint32_t(offset), size);
  }
  static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* w = static_cast<Engine::Window*>(user);
    w->engine->devices_.deviceWrite(w->base + uint32_t(offset), size, uint32_t(value));
  }
  static void interrupt(uc_engine*, uint32_t intno, void* user) {
    static_cast<Engine*>(user)->devices_.coreException(intno);
  }
  // Records what was refused and returns false, which tells the library that nothing was repaired;
  // the run then ends with an error, and run() turns the record into a Refused stop.
  static bool invalid(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* user) {
    using A = Engine::Stop::Access;
    A::Kind kind = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT   ? A::Write
                   : type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? A::Fetch
                                                                                : A::Read;
    // A protection error leaves this false: memory is there, but does not permit this kind of
    // access.
    bool unmapped = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED ||
                    type == UC_MEM_FETCH_UNMAPPED;
    static_cast<Engine*>(user)->invalid_ = {kind, unmapped, uint32_t(addr), uint32_t(size)};
    return false;
  }
};

namespace {
struct AccessHookData {
  Engine::AccessHook fn;
  void* user;
};
struct CodeHookData {
  Engine::CodeHook fn;
  void* user;
};
void codeCb(uc_engine*, uint64_t addr, uint32_t, void* user) {
  auto* d = static_cast<CodeHookData*>(user);
  d->fn(d->user, uint32_t(addr));
}
void accessCb(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* user) {
  auto* d = static_cast<AccessHookData*>(user);
  d->fn(d->user, uint32_t(addr), unsigned(size), type == UC_MEM_WRITE);
}
}  // namespace

// Compares addresses, not contents: only the objects listed in kMemoryAreas are accepted, and a
// copy of one throws.
size_t Engine::indexOf(const MemoryArea& a) {
  for (size_t i = 0; i < std::size(kMemoryAreas); ++i)
    if (kMemoryAreas[i] == &a) return i;
  throw std::logic_error("emulator: not an area of the memory map");
}

Engine::Engine(Devices& devices, const std::vector<std::pair<uint32_t, uint64_t>>& windows)
    : devices_(devices) {
  uc_ = openEngine();
  for (const MemoryArea* a : kMemoryAreas) {
    memory_.emplace_back(a->size, a == &kFlashArea ? 0xFF : 0);
    uint32_t prot = UC_PROT_READ | (a->store ? UC_PROT_WRITE : 0) | (a->fetch ? UC_PROT_EXEC : 0);
    check(uc_mem_map_ptr(uc_, a->base, a->size, prot, memory_.back().data()), a->name);
    if (a == &kFlashArea)
      check(uc_mem_map_ptr(uc_, kBootAlias, a->size, prot, memory_.back().data()), "flash alias");
  }
  windows_.reserve(windows.size());
  for (auto [base, end] : windows) {
    windows_.push_back({this, base});
    check(uc_mmio_map(uc_, base, size_t(end - base), EngineCallbacks::read, &windows_.back(),
                      EngineCallbacks::write, &windows_.back()),
          "map the peripherals");
  }
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(EngineCallbacks::interrupt),
                    this, 1, 0),
        "exception hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                    reinterpret_cast<void*>(EngineCallbacks::invalid), this, 1, 0),
        "memory hook");
}

Engine::~Engine() {
  for (auto& [hook, data] : accessHooks_) delete static_cast<AccessHookData*>(data);
  for (auto& [hook, data] : codeHooks_) delete static_cast<CodeHookData*>(data);
  if (uc_) uc_close(uc_);
}

uint32_t Engine::codeBufferBytes() const {
#ifdef uc_ctl_get_tcg_buffer_size
  uint32_t bytes = 0;
  if (uc_ctl_get_tcg_buffer_size(uc_, &bytes) == UC_ERR_OK) return bytes;
#endif
  return 0;
}

// The hook's handle is not kept, so a block hook stays for the life of the engine.
void Engine::onBlock(BlockHook hook, void* user) {
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook), user, 1, 0),
        "block hook");
}

// Writes through this pointer bypass the library. After changing code that may have run, call
// dropTranslations() for the range, or the old translation can go on running.
uint8_t* Engine::span(uint32_t addr, uint32_t length) {
  const MemoryArea* a = areaHolding(addr, length);
  return a ? area(*a) + (addr - a->base) : nullptr;
}

bool Engine::read(uint32_t addr, void* bytes, uint32_t length) const {
  return uc_mem_read(uc_, addr, bytes, length) == UC_ERR_OK;
}

bool Engine::write(uint32_t addr, const void* bytes, uint32_t length) {
  return uc_mem_write(uc_, addr, bytes, length) == UC_ERR_OK;
}

uint32_t Engine::reg(Reg r) const {
  uint32_t v = 0;
  uc_reg_read(uc_, libraryId(r), &v);
  return v;
}

void Engine::setReg(Reg r, uint32_t value) {
  uc_reg_write(uc_, libraryId(r), &value);
  // The library's xPSR write leaves the GE flags (SIMD's SEL) as they were; this one takes them.
  if (r == Reg::Xpsr) uc_reg_write(uc_, UC_ARM_REG_XPSR_NZCVQG, &value);
}

namespace {
// The library's numbers for r0..r15, in order.
int* coreIds() {
  static std::array<int, 16> ids = [] {
    std::array<int, 16> a{};
    for (int i = 0; i < 16; ++i) a[size_t(i)] = libraryId(Reg(i));
    return a;
  }();
  return ids.data();
}
}  // namespace

void Engine::readCore(uint32_t (&r)[16]) const {
  void* values[16];
  for (int i = 0; i < 16; ++i) values[i] = &r[i];
  uc_reg_read_batch(uc_, coreIds(), values, 16);
}

void Engine::writeCore(const uint32_t (&r)[16]) {
  void* values[16];
  for (int i = 0; i < 16; ++i) values[i] = const_cast<uint32_t*>(&r[i]);  // only read
  uc_reg_write_batch(uc_, coreIds(), values, 16);
}

void Engine::setFlags(uint32_t nzcv) {
  uint32_t v = (nzcv & 0xF) << 28;
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &v);
}

// Replaces the whole list. The copy in `exits_` lets run() tell an exit from other returns, so it
// is updated only after the library has accepted the addresses.
void Engine::setExits(const std::vector<uint32_t>& addrs) {
  std::vector<uint64_t> exits(addrs.begin(), addrs.end());
  check(uc_ctl_exits_enable(uc_), "exits");
  check(uc_ctl_set_exits(uc_, exits.data(), exits.size()), "exit addresses");
  exits_ = addrs;
}

void Engine::requestStop() {
  // Set before the library is told to stop: from another thread the run could otherwise return
  // before the flag is up and be taken for a sleep.
  stopAsked_ = true;
  uc_emu_stop(uc_);
}

// Removes one entry with exactly these bounds, so two points on the same range need two calls, and
// the range stays covered until the second.
void Engine::uncover(uint32_t lo, uint32_t hi) {
  auto at = std::find(covered_.begin(), covered_.end(), std::pair{lo, hi});
  if (at != covered_.end()) covered_.erase(at);
}

uint64_t Engine::hookAccesses(uint32_t lo, uint32_t hi, AccessHook fn, void* user) {
  auto* data = new AccessHookData{fn, user};
  uc_hook h;
  // The library's end address is inclusive while `hi` is not: [0x20000000, 0x20000004) is hooked
  // up to 0x20000003.
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(accessCb), data, lo, uint64_t(hi) - 1),
        "access hook");
  accessHooks_.push_back({uint64_t(h), data});
  dropAllCode();
  return uint64_t(h);
}

uint64_t Engine::hookCode(uint32_t lo, uint32_t hi, CodeHook fn, void* user) {
  auto* data = new CodeHookData{fn, user};
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(codeCb), data, lo,
                    uint64_t(hi) - 1),
        "code hook");
  codeHooks_.push_back({uint64_t(h), data});
  if (hi - lo > kFlashArea.size)
    dropAllCode();
  else
    dropTranslations(lo, hi);
  return uint64_t(h);
}

void Engine::unhook(uint64_t hook) {
  for (auto* hooks : {&accessHooks_, &codeHooks_})
    for (auto it = hooks->begin(); it != hooks->end(); ++it)
      if (it->first == hook) {
        uc_hook_del(uc_, uc_hook(hook));
        if (hooks == &codeHooks_)
          delete static_cast<CodeHookData*>(it->second);
        else
          delete static_cast<AccessHookData*>(it->second);
        hooks->erase(it);
        return;
      }
}

// Code runs only from the areas it can be fetched from (flash also at its boot alias): dropping
// those is far quicker than flushing the library's whole map, devices' windows included.
void Engine::dropAllCode() {
  for (const MemoryArea* a : kMemoryAreas)
    if (a->fetch) dropTranslations(a->base, a->base + a->size);
  dropTranslations(kBootAlias, kBootAlias + kFlashArea.size);
}

void Engine::dropTranslations(uint32_t lo, uint32_t hi) {
  check(uc_ctl_remove_cache(uc_, uint64_t(lo), uint64_t(hi)), "drop translated code");
}

const char* Engine::errorText(int error) const { return uc_strerror(uc_err(error)); }

Engine::Stop Engine::run(uint32_t pc, uint64_t count) {
  stopAsked_ = false;
  invalid_ = {};
  // The library counts with a code hook of its own, which code translated before it was added
  // does not call: such code is translated afresh. A run without a count after one with it
  // would have the library drop that hook and flush every translation it holds (its whole
  // code buffer): once a run was counted (a debugger's step), every run is, uncounted ones
  // with a count never reached.
  if (count && !counted_) dropAllCode();
  counted_ = counted_ || count != 0;
  uint64_t limit = count ? count : counted_ ? std::numeric_limits<uint64_t>::max() : 0;
  running_ = true;
  uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, size_t(limit));
  running_ = false;
  Stop stop{Stop::Asked, reg(Reg::Pc), invalid_, int(err)};
  returnedByItself_ = false;
  if (err == UC_ERR_OK) {
    if (!stopAsked_) {
      // Returned by itself: at an exit address, after `count` instructions, else at a WFI.
      bool exit = std::find(exits_.begin(), exits_.end(), stop.pc) != exits_.end();
      stop.kind = exit ? Stop::Exit : count ? Stop::Asked : Stop::Sleep;
      returnedByItself_ = !exit && count;
    }
  } else if (err == UC_ERR_INSN_INVALID) {
    uint16_t before = 0;
    read(stop.pc - 2, &before, 2);
    // WFE: the library gives up on it; it sleeps like WFI here.
    stop.kind = before == 0xBF20 ? Stop::Sleep : Stop::Undefined;
  } else {
    stop.kind = invalid_.kind != Stop::Access::None ? Stop::Refused : Stop::CoreFailure;
  }
  return stop;
}

}  // namespace sim::cpu
