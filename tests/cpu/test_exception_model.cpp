// The exception model over an engine and a board: the frame each entry stacks and the EXC_RETURN
// it leaves, the return that restores every register, tail chaining, masking, and what each
// refused access or core exception turns into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cpu/exceptions.h"
#include "thumb.h"

namespace {

using sim::cpu::Engine;
using sim::cpu::ExceptionModel;
using sim::cpu::FaultTaken;
using sim::cpu::Reg;
namespace exc = sim::exc;

constexpr uint32_t kHandler = sim::kFlashArea.base + 0x400;
constexpr uint32_t kMsp = 0x2000F000, kPsp = 0x20008000;
constexpr uint32_t kSvCallVector = 0x0800A001, kIrq0Vector = 0x0800B001;

// Takes the board's faults as the emulated core does: pended, unwound.
struct Core : sim::EmulatedCore {
  ExceptionModel* model = nullptr;
  void interruptTakeable() override {}
  [[noreturn]] void fault(int exception) override {
    model->pend(exception);
    throw FaultTaken{};
  }
};

struct ExceptionModelTest : testing::Test {
  sim::Board board;
  thumb::NoDevices devices;
  Engine engine{devices, {}};
  ExceptionModel model{board, engine};
  Core core;

  ExceptionModelTest() {
    core.model = &model;
    board.scs().attachCore(&core);
    uint32_t* vectors = reinterpret_cast<uint32_t*>(engine.area(sim::kFlashArea));
    vectors[0] = kMsp;
    vectors[exc::kHardFault] = kHandler | 1;
    vectors[exc::kSvCall] = kSvCallVector;
    vectors[exc::kFirstIrq] = kIrq0Vector;
    engine.setReg(Reg::Sp, kMsp);
  }
  ~ExceptionModelTest() override { board.scs().attachCore(nullptr); }

  static uint32_t word(const Engine& e, uint32_t addr) {
    uint32_t w = 0;
    e.read(addr, &w, 4);
    return w;
  }
  // The message the board keeps for a fault a handler then stops the run with.
  std::string faultText() {
    try {
      board.stop(sim::StopKind::HardFault);
    } catch (const sim::Stopped& s) {
      return s.what();
    }
    return {};
  }
};

// Every kind of entry: from thread mode on MSP or PSP, from handler mode, with the FPU context
// active (the extended frame), from a stack pointer that is not 8-byte aligned. The frame holds
// what the core stacks, and the return restores every register and the stack pointers.
TEST_F(ExceptionModelTest, EntryFramesAndReturnsRestoreEverything) {
  struct Row {
    const char* what;
    bool process, handler, fp;
    uint32_t misalign;  // 0 or 4
    uint32_t excret;
  };
  const Row rows[] = {
      {"thread, MSP", false, false, false, 0, 0xFFFFFFF9},
      {"thread, MSP, misaligned", false, false, false, 4, 0xFFFFFFF9},
      {"thread, PSP", true, false, false, 0, 0xFFFFFFFD},
      {"thread, PSP, misaligned", true, false, false, 4, 0xFFFFFFFD},
      {"handler", false, true, false, 0, 0xFFFFFFF1},
      {"thread, MSP, FPU context", false, false, true, 0, 0xFFFFFFE9},
      {"thread, PSP, FPU context, misaligned", true, false, true, 4, 0xFFFFFFED},
      {"handler, FPU context", false, true, true, 4, 0xFFFFFFE1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Engine e{devices, {}};
    ExceptionModel m{board, e};
    reinterpret_cast<uint32_t*>(e.area(sim::kFlashArea))[exc::kSvCall] = kSvCallVector;
    uint32_t control = (row.process ? 2 : 0) | (row.fp ? 4 : 0);
    uint32_t msp = kMsp - (row.process ? 0 : row.misalign);
    uint32_t psp = kPsp - (row.process ? row.misalign : 0);
    e.setReg(Reg::Msp, msp);
    e.setReg(Reg::Psp, psp);
    e.setReg(Reg::Control, control);
    uint32_t xpsr = 0x81000000 | (row.handler ? uint32_t(exc::kFirstIrq + 3) : 0);
    e.setReg(Reg::Xpsr, xpsr);
    for (int i = 0; i <= 12; ++i) e.setReg(Reg(i), 0x100u + uint32_t(i));
    e.setReg(Reg::Lr, 0x0800111B);
    e.setReg(Reg::Pc, 0x08002000);
    for (int i = 0; i < 32; ++i) e.setReg(Reg(int(Reg::S0) + i), 0x3F800000u + uint32_t(i));
    e.setReg(Reg::Fpscr, 0x03000000);
    if (row.handler) board.scs().enterFault(exc::kFirstIrq + 3);
    board.scs().enterFault(exc::kSvCall);
    sim::Femtos before = board.now();

    m.enter(exc::kSvCall, false);

    EXPECT_EQ(board.now() - before, sim::Scs::kEntryCycles * board.femtosPerCycle());
    uint32_t frame = row.fp ? 0x68 : 0x20;
    uint32_t sp = row.process ? psp : msp;
    uint32_t base = (sp - frame) & ~7u;
    std::vector<uint32_t> expected = {
        0x100, 0x101,      0x102,      0x103,
        0x10C, 0x0800111B, 0x08002000, xpsr | (row.misalign ? 1u << 9 : 0)};
    if (row.fp) {
      for (uint32_t i = 0; i < 16; ++i) expected.push_back(0x3F800000u + i);
      expected.push_back(0x03000000);
      expected.push_back(0);  // reserved
    }
    std::vector<uint32_t> stacked;
    for (uint32_t a = base; a < base + frame; a += 4) stacked.push_back(word(e, a));
    EXPECT_EQ(stacked, expected);
    EXPECT_EQ(e.reg(Reg::Lr), row.excret);
    EXPECT_EQ(e.reg(Reg::Pc), kSvCallVector & ~1u);
    EXPECT_EQ(e.reg(Reg::Xpsr) & 0x1FF, uint32_t(exc::kSvCall));
    EXPECT_EQ(e.reg(Reg::Control) & 6, 0u);
    EXPECT_EQ(e.reg(Reg::Sp), row.process ? msp : base);
    EXPECT_EQ(e.reg(Reg::Psp), row.process ? base : psp);

    // The handler clobbers what the frame holds; the return brings it all back.
    for (Reg r : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12}) e.setReg(r, 0xDEAD);
    for (int i = 0; i < 16; ++i) e.setReg(Reg(int(Reg::S0) + i), 0);
    e.setReg(Reg::Fpscr, 0);
    m.unstack(row.excret);
    for (int i : {0, 1, 2, 3, 12}) EXPECT_EQ(e.reg(Reg(i)), 0x100u + uint32_t(i)) << "r" << i;
    EXPECT_EQ(e.reg(Reg::Lr), 0x0800111Bu);
    EXPECT_EQ(e.reg(Reg::Pc), 0x08002000u);
    EXPECT_EQ(e.reg(Reg::Xpsr) & ~(1u << 24), xpsr & ~(1u << 24));
    EXPECT_EQ(e.reg(Reg::Control), control);
    EXPECT_EQ(e.reg(Reg::Msp), msp);
    EXPECT_EQ(e.reg(Reg::Psp), psp);
    EXPECT_EQ(e.reg(Reg::S0), row.fp ? 0x3F800000u : 0u);
    EXPECT_EQ(e.reg(Reg(int(Reg::S0) + 15)), row.fp ? 0x3F80000Fu : 0u);
    EXPECT_EQ(e.reg(Reg::Fpscr), row.fp ? 0x03000000u : 0u);
    EXPECT_EQ(board.scs().activeException(), row.handler ? exc::kFirstIrq + 3 : 0);
    if (row.handler) board.scs().leave();
  }
}

// After a return, an interrupt that may pre-empt is entered at once (the tail chain's cycles);
// else the return's own.
TEST_F(ExceptionModelTest, ChainsIntoAPendingInterruptOrReturns) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending" : "none");
    board.write(0xE000E100, 4, 1);  // ISER0: interrupt 0
    if (pending) board.scs().setPending(0);
    sim::Femtos before = board.now();
    model.chainOrReturn();
    EXPECT_EQ(
        board.now() - before,
        (pending ? sim::Scs::kTailChainCycles : sim::Scs::kReturnCycles) * board.femtosPerCycle());
    EXPECT_EQ(board.scs().activeException(), pending ? exc::kFirstIrq : 0);
    if (pending) {
      EXPECT_EQ(engine.reg(Reg::Pc), kIrq0Vector & ~1u);
      board.scs().leave();
    }
  }
}

// PRIMASK and FAULTMASK hold every interrupt off; BASEPRI those not above it.
TEST_F(ExceptionModelTest, MaskingByPrimaskFaultmaskBasepri) {
  struct Row {
    uint32_t primask, faultmask, basepri, priority;
    bool due;
  };
  const Row rows[] = {
      {0, 0, 0, 0x80, true},    {1, 0, 0, 0x00, false},    {0, 1, 0, 0x00, false},
      {0, 0, 0x80, 0x70, true}, {0, 0, 0x80, 0x80, false}, {0, 0, 0x10, 0x00, true},
      {0, 0, 0x0F, 0xF0, true},  // BASEPRI's unimplemented bits: no mask
  };
  board.write(0xE000E100, 4, 1);
  board.scs().setPending(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.primask << row.faultmask << " basepri " << row.basepri
                                    << " priority " << row.priority);
    engine.setReg(Reg::Primask, row.primask);
    engine.setReg(Reg::Faultmask, row.faultmask);
    engine.setReg(Reg::Basepri, row.basepri);
    board.write(0xE000E400, 4, row.priority);
    EXPECT_EQ(model.interruptDue(), row.due);
  }
}

// What the core takes for each run the engine could not go on with.
TEST_F(ExceptionModelTest, RefusedRunsBecomeFaults) {
  using A = Engine::Stop::Access;
  struct Row {
    Engine::Stop stop;
    int exception;  // as escalated: nothing here enables the configurable faults
    const char* text;
    uint32_t cfsr, bfar;  // as the fault status registers then read (HFSR: FORCED)
  };
  const Row rows[] = {
      {{Engine::Stop::Undefined, 0x08000100, {}, 0},
       exc::kHardFault,
       "usage fault: undefined instruction at 0x08000100",
       0x00010000,
       0},
      {{Engine::Stop::Refused, 0x08000100, {A::Read, true, 0x30000000, 4}, 0},
       exc::kHardFault,
       "bus fault: 32-bit read at unmapped address 0x30000000",
       0x8200,
       0x30000000},
      {{Engine::Stop::Refused, 0x08000100, {A::Write, true, 0x30000002, 2}, 0},
       exc::kHardFault,
       "bus fault: 16-bit write at unmapped address 0x30000002",
       0x0400,  // imprecise: no address
       0},
      {{Engine::Stop::Refused, 0x08000100, {A::Write, false, 0x08000010, 1}, 0},
       exc::kHardFault,
       "bus fault: 8-bit write to flash at 0x08000010",
       0x0400,
       0},
      {{Engine::Stop::Refused, 0x08000100, {A::Fetch, true, 0x30000000, 2}, 0},
       exc::kHardFault,
       "bus fault: instruction fetch at unmapped address 0x30000000",
       0x0100,
       0},
      {{Engine::Stop::Refused, 0x08000100, {A::Fetch, false, 0x10000000, 2}, 0},
       exc::kHardFault,
       "bus fault: instruction fetch from 0x10000000, which the instruction bus does not reach",
       0x0100,
       0},
      {{Engine::Stop::Refused, 0x08000100, {A::Fetch, false, 0x40011000, 2}, 0},
       exc::kHardFault,
       "memory management fault: instruction fetch from 0x40011000, which is execute-never",
       0x0001,  // IACCVIOL: MMFAR not valid for a fetch
       0},
      {{Engine::Stop::Refused, 0x08000100, {A::Fetch, true, 0xF0000000, 2}, 0},
       exc::kHardFault,
       "memory management fault: instruction fetch from 0xF0000000, which is execute-never",
       0x0001,
       0},
  };
  constexpr uint32_t kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C, kMmfar = 0xE000ED34,
                     kBfar = 0xE000ED38;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    board.write(kBfar, 4, 0);
    EXPECT_THROW(model.raise(row.stop), FaultTaken);
    EXPECT_EQ(model.pendingFault(), row.exception);
    EXPECT_EQ(faultText(), row.text);
    EXPECT_EQ(board.peek(kCfsr, 4), row.cfsr);
    EXPECT_EQ(board.peek(kHfsr, 4), 0x40000000u);  // FORCED: escalated to HardFault
    EXPECT_EQ(board.peek(kMmfar, 4), 0u);
    EXPECT_EQ(board.peek(kBfar, 4), row.bfar);
    // Both status registers clear by writing ones.
    board.write(kCfsr, 4, 0xFFFFFFFF);
    board.write(kHfsr, 4, 0xFFFFFFFF);
    EXPECT_EQ(board.peek(kCfsr, 4), 0u);
    EXPECT_EQ(board.peek(kHfsr, 4), 0u);
    model.pend(0);
  }
  // With UsageFault enabled in SHCSR it is taken as itself: not forced.
  board.write(0xE000ED24, 4, 1u << 18);
  EXPECT_THROW(model.raise(rows[0].stop), FaultTaken);
  EXPECT_EQ(model.pendingFault(), exc::kUsageFault);
  EXPECT_EQ(board.peek(kCfsr, 4), 0x00010000u);
  EXPECT_EQ(board.peek(kHfsr, 4), 0u);
  // And MemManage with its own enable.
  board.write(kCfsr, 4, 0xFFFFFFFF);
  board.write(0xE000ED24, 4, 1u << 16);
  model.pend(0);
  EXPECT_THROW(model.raise(rows[6].stop), FaultTaken);
  EXPECT_EQ(model.pendingFault(), exc::kMemManage);
  EXPECT_EQ(board.peek(kCfsr, 4), 0x00000001u);
  EXPECT_EQ(board.peek(kHfsr, 4), 0u);
}

// The PC build's firmware reading where nothing answers: the same status as the emulated
// core's (the fault handler then ends the run).
TEST(FaultStatus, ReadOfNothingOnThePcBuild) {
  sim::Board board;
  EXPECT_THROW(board.read(0x30000000, 4), sim::Stopped);
  EXPECT_EQ(board.peek(0xE000ED28, 4), 0x8200u);      // BFARVALID, PRECISERR
  EXPECT_EQ(board.peek(0xE000ED2C, 4), 0x40000000u);  // FORCED
  EXPECT_EQ(board.peek(0xE000ED38, 4), 0x30000000u);
}

TEST_F(ExceptionModelTest, CoreExceptionsAndIllegalReturns) {
  model.coreException(Engine::kExcpSvc, 0x08000100);
  EXPECT_EQ(model.pendingFault(), exc::kSvCall);
  model.pend(0);
  EXPECT_THROW(model.coreException(Engine::kExcpBkpt, 0x08000100), FaultTaken);
  EXPECT_EQ(faultText(), "breakpoint at 0x08000100 with no debugger attached");
  // An EXC_RETURN that is none of the six, or made in thread mode: a usage fault.
  for (uint32_t excret : {0xFFFFFFF5u, 0xFFFFFFF9u}) {
    bool inHandler = excret == 0xFFFFFFF5u;
    if (inHandler) {
      board.scs().enterFault(exc::kSvCall);
      engine.setReg(Reg::Xpsr, uint32_t(exc::kSvCall));
    }
    EXPECT_THROW(model.unstack(excret), FaultTaken);
    EXPECT_EQ(faultText(), "usage fault: exception return with " + sim::cpu::hex(excret) +
                               " in exception " + (inHandler ? "11" : "0"));
    EXPECT_EQ(board.peek(0xE000ED28, 4), 0x00040000u);  // INVPC
    board.write(0xE000ED28, 4, 0xFFFFFFFF);
    if (inHandler) board.scs().leave();
  }
  // A pending fault is taken at the next boundary, before any interrupt; a second fault in
  // HardFault_Handler is a lockup.
  model.pend(exc::kHardFault);
  model.takeWaiting();
  EXPECT_EQ(board.scs().activeException(), exc::kHardFault);
  EXPECT_EQ(engine.reg(Reg::Pc), kHandler);
  model.pend(exc::kHardFault);
  EXPECT_THROW(model.takeWaiting(), sim::Stopped);
}

}  // namespace
