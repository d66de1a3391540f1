// Checks of the core's exception model, one line each: FP context across an interrupt, nesting
// by priority, tail chaining, the frame's 8-byte alignment, the priority register's
// implemented bits, PRIMASK, BASEPRI and the process stack. Handlers only record; the thread
// prints.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"
#include "platform/irq_list.h"
#include "regs/core.h"

// Each handler starts in assembly so that LR (EXC_RETURN) and SP (the stacked frame) are read
// before any compiled code changes them, then continues in C: body(excReturn, frame). The C
// body's own return is the exception return.
#define RECORDING_HANDLER(vector, body)                            \
  extern "C" void body(uint32_t excReturn, const uint32_t* frame); \
  extern "C" __attribute__((naked)) void vector() {                \
    __asm volatile("mov r0, lr\n\tmov r1, sp\n\tb " #body "\n\t"); \
  }

RECORDING_HANDLER(EXTI0_IRQHandler, onFp)
RECORDING_HANDLER(EXTI1_IRQHandler, onLow)
RECORDING_HANDLER(EXTI2_IRQHandler, onHigh)
RECORDING_HANDLER(EXTI3_IRQHandler, onChainA)
RECORDING_HANDLER(EXTI4_IRQHandler, onChainB)
RECORDING_HANDLER(TIM2_IRQHandler, onAlign)
RECORDING_HANDLER(EXTI9_5_IRQHandler, onMasked)
RECORDING_HANDLER(TIM3_IRQHandler, onBelowBasepri)
RECORDING_HANDLER(TIM4_IRQHandler, onAboveBasepri)
RECORDING_HANDLER(TIM7_IRQHandler, onProcessStack)

namespace {

constexpr IRQn_Type kFpIrq = EXTI0_IRQn;
constexpr IRQn_Type kLowIrq = EXTI1_IRQn, kHighIrq = EXTI2_IRQn;
constexpr IRQn_Type kChainAIrq = EXTI3_IRQn, kChainBIrq = EXTI4_IRQn;
constexpr IRQn_Type kAlignIrq = TIM2_IRQn;
constexpr IRQn_Type kMaskedIrq = EXTI9_5_IRQn;
constexpr IRQn_Type kBelowIrq = TIM3_IRQn, kAboveIrq = TIM4_IRQn;
constexpr IRQn_Type kPrioProbeIrq = TIM5_IRQn;
constexpr IRQn_Type kPspIrq = TIM7_IRQn;

constexpr uint32_t kReturnThreadExtended = 0xFFFFFFE9;
constexpr uint32_t kReturnHandlerBasic = 0xFFFFFFF1;
constexpr uint32_t kExcReturnBasicFrame = 1u << 4;
constexpr uint32_t kXpsrStackAligned = 1u << 9;
constexpr uint32_t kBasicFrameBytes = 8 * 4;
constexpr uint32_t kExtendedFrameBytes = 26 * 4;

// Bounds of every wait: an interrupt that never comes fails its check instead of hanging.
constexpr uint32_t kWaitPasses = 100000;
constexpr uint32_t kSettlePasses = 50;

void enable(IRQn_Type n, uint8_t priority) {
  NVIC->IP[n] = priority;
  NVIC->ISER[n >> 5] = 1u << (n & 31);
}

void trigger(IRQn_Type n) {
  NVIC->STIR = uint32_t(n);
  __asm volatile("dsb\n\tisb" ::: "memory");
}

// Passes of a loop with a branch each: an emulator takes interrupts between blocks.
void settle(uint32_t passes = kSettlePasses) {
  for (uint32_t i = 0; i < passes; ++i) __asm volatile("" ::: "memory");
}

bool waitFor(const volatile uint32_t& v, uint32_t want) {
  for (uint32_t i = 0; i < kWaitPasses && v < want; ++i) __asm volatile("" ::: "memory");
  return v >= want;
}

// The order handlers ran in.
const char* volatile g_log[8];
volatile uint32_t g_logLen;

void note(const char* what) {
  if (g_logLen < 8) g_log[g_logLen] = what;
  g_logLen = g_logLen + 1;
}

void printLog(const char* title) {
  console_puts(title);
  console_puts(":");
  for (uint32_t i = 0; i < g_logLen && i < 8; ++i) {
    console_puts(" ");
    console_puts(g_log[i]);
  }
}

// Ends a check's line with " ok" when it passed, else starts its details with ":".
bool passed(const char* name, bool ok) {
  console_puts(name);
  console_puts(ok ? " ok\n" : ":");
  return ok;
}

void printValue(const char* what, uint32_t got) {
  console_puts(" ");
  console_puts(what);
  console_puts(" ");
  console_hex(got);
}

void printMismatch(const char* what, uint32_t got, uint32_t want) {
  printValue(what, got);
  console_puts(" (want ");
  console_hex(want);
  console_puts(")");
}

// --- FP context: the thread's s0..s15 and FPSCR survive a handler that overwrites them.

// Every writable FPSCR field set: NZCV, AHP, DN, FZ, round towards zero, the cumulative
// exception flags.
constexpr uint32_t kThreadFpscr = 0xF7C0009F;
// 1.0f .. 16.0f in the thread, -1.0f .. -16.0f in the handler.
constexpr uint32_t kThreadFp[16] = {
    0x3F800000, 0x40000000, 0x40400000, 0x40800000, 0x40A00000, 0x40C00000, 0x40E00000, 0x41000000,
    0x41100000, 0x41200000, 0x41300000, 0x41400000, 0x41500000, 0x41600000, 0x41700000, 0x41800000};
constexpr uint32_t kHandlerFp[16] = {
    0xBF800000, 0xC0000000, 0xC0400000, 0xC0800000, 0xC0A00000, 0xC0C00000, 0xC0E00000, 0xC1000000,
    0xC1100000, 0xC1200000, 0xC1300000, 0xC1400000, 0xC1500000, 0xC1600000, 0xC1700000, 0xC1800000};

volatile uint32_t g_fpEntries;
uint32_t g_fpExcReturn;

void checkFp() {
  enable(kFpIrq, 0x80);
  uint32_t got[17] = {};
  uint32_t saved, tmp, left = kWaitPasses;
  // One block of assembly: no compiled code may touch s0..s15 while the interrupt comes.
  __asm volatile(
      "vmrs %[saved], fpscr\n\t"
      "vldmia %[in], {s0-s15}\n\t"
      "vmsr fpscr, %[fpscr]\n\t"
      "str %[irq], [%[stir]]\n\t"
      "1: ldr %[tmp], [%[flag]]\n\t"
      "cmp %[tmp], #0\n\t"
      "bne 2f\n\t"
      "subs %[left], %[left], #1\n\t"
      "bne 1b\n\t"
      "2: movs %[tmp], #8\n\t"
      "3: subs %[tmp], %[tmp], #1\n\t"
      "bne 3b\n\t"
      "vstmia %[out], {s0-s15}\n\t"
      "vmrs %[tmp], fpscr\n\t"
      "str %[tmp], [%[out], #64]\n\t"
      "vmsr fpscr, %[saved]\n\t"
      : [saved] "=&r"(saved), [tmp] "=&r"(tmp), [left] "+r"(left)
      : [in] "r"(kThreadFp), [fpscr] "r"(kThreadFpscr), [irq] "r"(uint32_t(kFpIrq)),
        [stir] "r"(&NVIC->STIR), [flag] "r"(&g_fpEntries), [out] "r"(got)
      : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13",
        "s14", "s15", "cc", "memory");

  bool ok = g_fpEntries == 1 && g_fpExcReturn == kReturnThreadExtended && got[16] == kThreadFpscr;
  for (unsigned i = 0; i < 16; ++i) ok = ok && got[i] == kThreadFp[i];
  if (passed("fp", ok)) return;
  if (g_fpEntries != 1) printMismatch("handler runs", g_fpEntries, 1);
  if (g_fpExcReturn != kReturnThreadExtended)
    printMismatch("EXC_RETURN", g_fpExcReturn, kReturnThreadExtended);
  static const char* const names[16] = {"s0", "s1", "s2",  "s3",  "s4",  "s5",  "s6",  "s7",
                                        "s8", "s9", "s10", "s11", "s12", "s13", "s14", "s15"};
  for (unsigned i = 0; i < 16; ++i)
    if (got[i] != kThreadFp[i]) printMismatch(names[i], got[i], kThreadFp[i]);
  if (got[16] != kThreadFpscr) printMismatch("FPSCR", got[16], kThreadFpscr);
  console_puts("\n");
}

// --- Nesting: a higher priority interrupt pended by a lower one's handler pre-empts it.

volatile uint32_t g_highEntries;
uint32_t g_highExcReturn;

void checkNesting() {
  enable(kLowIrq, 0x80);
  enable(kHighIrq, 0x40);
  g_logLen = 0;
  trigger(kLowIrq);
  waitFor(g_logLen, 3);
  printLog("nest");
  if (g_highEntries == 1 && g_highExcReturn != kReturnHandlerBasic)
    printMismatch("H: EXC_RETURN", g_highExcReturn, kReturnHandlerBasic);
  console_puts("\n");
}

// --- Tail chaining: an equal priority interrupt pended by a handler waits for its return,
// then runs without the thread running in between.

volatile uint32_t g_threadTicks;
uint32_t g_chainATicks, g_chainBTicks, g_chainAExcReturn, g_chainBExcReturn;

void checkChain() {
  enable(kChainAIrq, 0xC0);
  enable(kChainBIrq, 0xC0);
  g_logLen = 0;
  g_threadTicks = 0;
  trigger(kChainAIrq);
  for (uint32_t i = 0; i < kWaitPasses && g_logLen < 2; ++i) g_threadTicks = g_threadTicks + 1;
  printLog("chain");
  if (g_logLen == 2 && g_chainATicks != g_chainBTicks) console_puts(" (the thread ran between)");
  if (g_logLen == 2 && g_chainBExcReturn != g_chainAExcReturn)
    printMismatch("B: EXC_RETURN", g_chainBExcReturn, g_chainAExcReturn);
  console_puts("\n");
}

// --- Alignment: entered with SP = 4 mod 8, the core pads the frame to 8 bytes, says so in the
// stacked xPSR, and the return gives the thread its SP back exactly.

volatile uint32_t g_alignEntries;
uint32_t g_alignFrame, g_alignXpsr, g_alignExcReturn;

void checkAlign() {
  enable(kAlignIrq, 0x80);
  uint32_t saved, tmp, before, after, left = kWaitPasses;
  __asm volatile(
      "mov %[saved], sp\n\t"
      "bic %[tmp], %[saved], #7\n\t"
      "sub %[tmp], %[tmp], #4\n\t"
      "mov sp, %[tmp]\n\t"
      "mov %[before], sp\n\t"
      "str %[irq], [%[stir]]\n\t"
      "1: ldr %[tmp], [%[flag]]\n\t"
      "cmp %[tmp], #0\n\t"
      "bne 2f\n\t"
      "subs %[left], %[left], #1\n\t"
      "bne 1b\n\t"
      "2: mov %[after], sp\n\t"
      "mov sp, %[saved]\n\t"
      : [saved] "=&r"(saved), [tmp] "=&r"(tmp), [before] "=&r"(before), [after] "=&r"(after),
        [left] "+r"(left)
      : [irq] "r"(uint32_t(kAlignIrq)), [stir] "r"(&NVIC->STIR), [flag] "r"(&g_alignEntries)
      : "cc", "memory");
  (void)saved;

  const uint32_t frameBytes =
      (g_alignExcReturn & kExcReturnBasicFrame) ? kBasicFrameBytes : kExtendedFrameBytes;
  const bool ok = g_alignEntries == 1 && g_alignFrame % 8 == 0 &&
                  (g_alignXpsr & kXpsrStackAligned) && g_alignFrame + frameBytes + 4 == before &&
                  after == before;
  if (passed("align", ok)) return;
  printValue("thread SP", before);
  printValue("frame", g_alignFrame);
  printValue("stacked xPSR", g_alignXpsr);
  printValue("EXC_RETURN", g_alignExcReturn);
  printValue("SP after", after);
  if (g_alignEntries != 1) printMismatch("handler runs", g_alignEntries, 1);
  console_puts("\n");
}

// --- Priority register: only the top bits are implemented (four on this chip); the count
// is printed, found as CMSIS code finds it: write 0xFF, read back.

void checkPriorityBits() {
  NVIC->IP[kPrioProbeIrq] = 0xFF;
  const uint8_t implemented = NVIC->IP[kPrioProbeIrq];
  unsigned bits = 0;
  while (bits < 8 && (implemented & (0x80u >> bits))) ++bits;
  bool ok = implemented == uint8_t(0xFF00u >> bits);  // the top bits, nothing below them
  static const uint8_t written[] = {0x5A, 0x0F, 0x80, 0x00};
  for (uint8_t w : written) {
    NVIC->IP[kPrioProbeIrq] = w;
    ok = ok && NVIC->IP[kPrioProbeIrq] == (w & implemented);
  }
  if (ok) {
    console_puts("prio bits ");
    console_dec(bits);
    console_puts("\n");
    return;
  }
  console_puts("prio bits:");
  printValue("0xFF reads", implemented);
  for (uint8_t w : written) {
    NVIC->IP[kPrioProbeIrq] = w;
    printMismatch("read", NVIC->IP[kPrioProbeIrq], w & implemented);
  }
  NVIC->IP[kPrioProbeIrq] = 0;
  console_puts("\n");
}

// --- PRIMASK: a pended interrupt waits for cpsie i. Pended through ISPR, not STIR.

volatile uint32_t g_maskedEntries;

void checkPrimask() {
  enable(kMaskedIrq, 0x80);
  __asm volatile("cpsid i" ::: "memory");
  NVIC->ISPR[kMaskedIrq >> 5] = 1u << (kMaskedIrq & 31);
  settle();
  const uint32_t whileMasked = g_maskedEntries;
  const bool pendingShown = NVIC->ISPR[kMaskedIrq >> 5] & (1u << (kMaskedIrq & 31));
  __asm volatile("cpsie i\n\tisb" ::: "memory");
  waitFor(g_maskedEntries, 1);
  const bool pendingCleared = !(NVIC->ISPR[kMaskedIrq >> 5] & (1u << (kMaskedIrq & 31)));
  if (passed("primask", whileMasked == 0 && pendingShown && g_maskedEntries == 1 && pendingCleared))
    return;
  if (whileMasked) console_puts(" taken while masked");
  if (!pendingShown) console_puts(" not pending while masked");
  if (g_maskedEntries != 1) printMismatch("runs after cpsie i", g_maskedEntries, 1);
  if (!pendingCleared) console_puts(" still pending after it ran");
  console_puts("\n");
}

// --- BASEPRI: an interrupt at or below the mask waits; one above it is taken at once.

volatile uint32_t g_belowEntries, g_aboveEntries;

void setBasepri(uint32_t v) { __asm volatile("msr basepri, %0\n\tisb" ::"r"(v) : "memory"); }

void checkBasepri() {
  enable(kBelowIrq, 0x80);  // equal to the mask: masked too
  enable(kAboveIrq, 0x40);
  setBasepri(0x80);
  trigger(kBelowIrq);
  settle();
  const uint32_t belowWhileMasked = g_belowEntries;
  trigger(kAboveIrq);
  waitFor(g_aboveEntries, 1);
  const uint32_t aboveWhileMasked = g_aboveEntries;
  setBasepri(0);
  waitFor(g_belowEntries, 1);
  if (passed("basepri", belowWhileMasked == 0 && aboveWhileMasked == 1 && g_belowEntries == 1))
    return;
  if (belowWhileMasked) console_puts(" masked one taken");
  if (aboveWhileMasked != 1) printMismatch("unmasked one's runs", aboveWhileMasked, 1);
  if (g_belowEntries != 1) printMismatch("masked one's runs after", g_belowEntries, 1);
  console_puts("\n");
}

}  // namespace

extern "C" void onFp(uint32_t excReturn, const uint32_t*) {
  g_fpExcReturn = excReturn;
  __asm volatile(
      "vldmia %0, {s0-s15}\n\t"
      "vadd.f32 s0, s0, s15\n\t"
      "vmsr fpscr, %1\n\t" ::"r"(kHandlerFp),
      "r"(0u)
      : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13",
        "s14", "s15", "memory");
  g_fpEntries = g_fpEntries + 1;
}

extern "C" void onLow(uint32_t, const uint32_t*) {
  note("L1");
  trigger(kHighIrq);
  for (uint32_t i = 0; i < kWaitPasses && g_highEntries == 0; ++i) __asm volatile("" ::: "memory");
  note("L2");
}

extern "C" void onHigh(uint32_t excReturn, const uint32_t*) {
  g_highExcReturn = excReturn;
  g_highEntries = g_highEntries + 1;
  note("H");
}

extern "C" void onChainA(uint32_t excReturn, const uint32_t*) {
  g_chainAExcReturn = excReturn;
  trigger(kChainBIrq);
  settle(1000);
  note("A");
  g_chainATicks = g_threadTicks;
}

extern "C" void onChainB(uint32_t excReturn, const uint32_t*) {
  g_chainBTicks = g_threadTicks;
  g_chainBExcReturn = excReturn;
  note("B");
}

extern "C" void onAlign(uint32_t excReturn, const uint32_t* frame) {
  g_alignFrame = uint32_t(reinterpret_cast<uintptr_t>(frame));
  g_alignXpsr = frame[7];
  g_alignExcReturn = excReturn;
  g_alignEntries = g_alignEntries + 1;
}

extern "C" void onProcessStack(uint32_t excReturn, const uint32_t* frame);

extern "C" void onMasked(uint32_t, const uint32_t*) { g_maskedEntries = g_maskedEntries + 1; }
extern "C" void onBelowBasepri(uint32_t, const uint32_t*) { g_belowEntries = g_belowEntries + 1; }
extern "C" void onAboveBasepri(uint32_t, const uint32_t*) { g_aboveEntries = g_aboveEntries + 1; }

namespace {

// --- Process stack: a thread on PSP is stacked there, its handler runs on MSP, EXC_RETURN says
// so, and the thread gets its PSP and CONTROL.SPSEL back.

alignas(8) uint32_t g_processStack[256];
volatile uint32_t g_pspEntries;
uint32_t g_pspExcReturn, g_pspInHandler, g_pspHandlerSp;

void checkProcessStack() {
  enable(kPspIrq, 0x80);
  const uint32_t top = uint32_t(reinterpret_cast<uintptr_t>(&g_processStack[256]));
  uint32_t tmp, pspAfter, controlAfter, left = kWaitPasses;
  // No compiled code runs while the thread is on the process stack.
  __asm volatile(
      "msr psp, %[top]\n\t"
      "mrs %[tmp], control\n\t"
      "orr %[tmp], %[tmp], #2\n\t"
      "msr control, %[tmp]\n\t"
      "isb\n\t"
      "str %[irq], [%[stir]]\n\t"
      "1: ldr %[tmp], [%[flag]]\n\t"
      "cmp %[tmp], #0\n\t"
      "bne 2f\n\t"
      "subs %[left], %[left], #1\n\t"
      "bne 1b\n\t"
      "2: mrs %[psp], psp\n\t"
      "mrs %[ctl], control\n\t"
      "bic %[tmp], %[ctl], #2\n\t"
      "msr control, %[tmp]\n\t"
      "isb\n\t"
      : [tmp] "=&r"(tmp), [psp] "=&r"(pspAfter), [ctl] "=&r"(controlAfter), [left] "+r"(left)
      : [top] "r"(top), [irq] "r"(uint32_t(kPspIrq)), [stir] "r"(&NVIC->STIR),
        [flag] "r"(&g_pspEntries)
      : "cc", "memory");

  const uint32_t frameBytes =
      (g_pspExcReturn & kExcReturnBasicFrame) ? kBasicFrameBytes : kExtendedFrameBytes;
  const uint32_t bottom = uint32_t(reinterpret_cast<uintptr_t>(&g_processStack[0]));
  const bool ok = g_pspEntries == 1 && (g_pspExcReturn | kExcReturnBasicFrame) == 0xFFFFFFFD &&
                  g_pspInHandler == top - frameBytes &&
                  (g_pspHandlerSp < bottom || g_pspHandlerSp >= top) && pspAfter == top &&
                  (controlAfter & 2);
  if (passed("psp", ok)) return;
  printValue("EXC_RETURN", g_pspExcReturn);
  printValue("PSP in handler", g_pspInHandler);
  printValue("handler SP", g_pspHandlerSp);
  printValue("PSP after", pspAfter);
  printValue("CONTROL after", controlAfter);
  if (g_pspEntries != 1) printMismatch("handler runs", g_pspEntries, 1);
  console_puts("\n");
}

}  // namespace

extern "C" void onProcessStack(uint32_t excReturn, const uint32_t* frame) {
  uint32_t psp;
  __asm volatile("mrs %0, psp" : "=r"(psp));
  g_pspExcReturn = excReturn;
  g_pspInHandler = psp;
  g_pspHandlerSp = uint32_t(reinterpret_cast<uintptr_t>(frame));
  g_pspEntries = g_pspEntries + 1;
}

int main() {
  console_init();
  console_puts("exceptions\n");
  checkFp();
  checkNesting();
  checkChain();
  checkAlign();
  checkPriorityBits();
  checkPrimask();
  checkBasepri();
  checkProcessStack();
  console_puts("done\n");
  platform_halt(HaltReason::MainReturned);
}
