/*
 * Forwards the firmware's accesses, waits and halts to the current board, and reserves the address
 * range the register proxies are based on.
 */
#include "sim/core/port.h"

#include <sys/mman.h>

#include <stdexcept>

#include "sim/core/board.h"

static uintptr_t reserveWindow() {
  // PROT_NONE makes a direct dereference trap, and MAP_NORESERVE asks for no swap behind the 4
  // GiB.
  void* p =
      mmap(nullptr, size_t(1) << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot reserve the bus address window");
  return reinterpret_cast<uintptr_t>(p);
}

const uintptr_t sim_bus_base = reserveWindow();

// Throws when no board is current, so the forwarding functions can use the result unchecked.
static sim::Board& board() {
  sim::Board* b = sim::Board::current();
  if (!b) throw std::logic_error("register access without a simulated board");
  return *b;
}

uint32_t sim_bus_read(uint32_t addr, unsigned size) { return board().read(addr, size); }
void sim_bus_write(uint32_t addr, unsigned size, uint32_t value) {
  board().write(addr, size, value);
}
uint32_t sim_bus_address(const void* p) { return board().busAddressOf(p); }
void sim_wait_hint(uint32_t cycles) { board().waitHint(cycles); }
int64_t sim_hint_budget = 0;
void sim_wait_hint_due() { board().hintDue(); }
void sim_wait_for_event() { board().waitForEvent(); }
void sim_halt(int code, bool serveInterrupts) {
  board().halt(sim::StopKind(code), serveInterrupts);
}
