#pragma once
#include <cstdint>
#include <string>

#include "sim/core/board.h"
#include "sim/cpu/engine.h"

namespace sim::cpu {

// Unwinds a device's code back to the callback that called it: the fault is taken at the next
// instruction boundary.
struct FaultTaken {};

// The core's exception model over the engine, as the core does it: stacking (the extended frame
// while the FPU context is active), EXC_RETURN, unstacking, tail chaining, faults and their
// escalation, masking by PRIMASK, FAULTMASK and BASEPRI. The board's interrupt controller
// decides what is taken; a fault that cannot be taken (a lockup) ends the run.
class ExceptionModel {
 public:
  ExceptionModel(Board& board, Engine& engine) : board_(board), engine_(engine) {}

  // PRIMASK, FAULTMASK or BASEPRI keeps the interrupt the controller would take out.
  bool masked() const;
  // An interrupt may pre-empt what runs, now.
  bool interruptDue() const { return board_.scs().takeable() && !masked(); }

  // A fault (already escalated) to take at the next instruction boundary.
  void pend(int exception) { pendingFault_ = exception; }
  int pendingFault() const { return pendingFault_; }
  // At an instruction boundary: the pending fault, else the interrupt that may pre-empt.
  void takeWaiting();

  // What the core takes for a run the engine could not go on with, and for a core exception
  // the library reported (its numbers): the fault (thrown as FaultTaken through the board),
  // or SVCall pended. The run ends when a fault handler stops it.
  // `by`: the instruction that made a refused access, as the report names it.
  void raise(const Engine::Stop& stop, const std::string& by = {});
  void coreException(uint32_t intno, uint32_t pc);

  void enter(int exception, bool tailChain);
  // Every exception entered so far (a debugger's position tells states at one instruction
  // count apart by it).
  uint64_t entered() const { return entered_; }
  void setEntered(uint64_t n) { entered_ = n; }
  // The exception return the core makes at an EXC_RETURN value: checks it, unstacks the frame
  // and leaves the exception (tail chaining is the caller's next step).
  void unstack(uint32_t excret);
  // After unstacking: straight into the next interrupt that may pre-empt, else back.
  void chainOrReturn();

  static bool legalExcReturn(uint32_t value);

 private:
  uint32_t load32(uint32_t addr, const char* what);
  void store32(uint32_t addr, uint32_t value, const char* what);

  Board& board_;
  Engine& engine_;
  int pendingFault_ = 0;
  uint64_t entered_ = 0;
};

std::string hex(uint32_t v);  // 0x%08X

}  // namespace sim::cpu
