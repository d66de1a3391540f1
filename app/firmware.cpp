#include "app/firmware.h"

#include "cmsis_boot/startup/startup_stm32f4xx.h"
#include "platform/core.h"
#include "sim/core/stop.h"

namespace app {

static_assert(sizeof(VectorEntry) == sizeof(sim::Scs::Handler));
// The board's interrupt controller and the firmware's vector table count the same interrupts.
static_assert(sim::Scs::kIrqs == PLATFORM_IRQ_COUNT &&
              sim::Scs::kFirstIrq == PLATFORM_FIRST_IRQ_EXCEPTION);
static_assert(kVectorCount == unsigned(sim::Scs::kFirstIrq + sim::Scs::kIrqs));

// The board reads the firmware's halt reason as its stop kind: the numbers are one list.
static_assert(int(HaltReason::MainReturned) == int(sim::StopKind::MainReturned));
static_assert(int(HaltReason::UnservedInterrupt) == int(sim::StopKind::UnservedInterrupt));
static_assert(int(HaltReason::HardFault) == int(sim::StopKind::HardFault));
static_assert(int(HaltReason::MemManage) == int(sim::StopKind::MemManage));
static_assert(int(HaltReason::BusFault) == int(sim::StopKind::BusFault));
static_assert(int(HaltReason::UsageFault) == int(sim::StopKind::UsageFault));
static_assert(int(HaltReason::FormatterLimit) == int(sim::StopKind::FormatterLimit));

void attachFirmware(sim::Board& board) {
  board.scs().attachVectorTable(reinterpret_cast<const sim::Scs::Handler*>(g_pfnVectors),
                                kVectorCount);
}

void resetFirmware() { g_pfnVectors[1].handler(); }

}  // namespace app
