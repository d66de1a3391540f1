#pragma once
// The narrow interface through which the firmware's platform layer reaches the current board
// on a PC build. Register proxies turn their own address into a bus address by subtracting
// sim_bus_base, a reserved, never-accessed 4 GiB window of host address space.
#include <cstdint>

extern const uintptr_t sim_bus_base;

uint32_t sim_bus_read(uint32_t addr, unsigned size);
void sim_bus_write(uint32_t addr, unsigned size, uint32_t value);
// The bus address under which DMA reaches host memory at p.
uint32_t sim_bus_address(const void* p);
void sim_wait_hint(uint32_t cycles);
// The wait hint's budget: cycles a busy loop may still count off inline before the board must
// look (an event falls due, the run's time limit, an interrupt to take). The board grants it
// and takes it back on every other entry; sim_wait_hint_due is the call when it runs out.
extern int64_t sim_hint_budget;
void sim_wait_hint_due();
void sim_wait_for_event();
// The run ends with `code`; with serveInterrupts the board first serves events and
// interrupts until nothing more can come.
[[noreturn]] void sim_halt(int code, bool serveInterrupts = false);
