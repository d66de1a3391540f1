#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/board/stm32f407.h"
#include "sim/control/server.h"
#include "sim/control/session.h"
#include "sim/core/events.h"

namespace sim::cpu {
class CortexM4;
class CoreDebugPort;
}  // namespace sim::cpu

namespace app {

class SdSlot;

// The run ends because the control client asked (quit) or went away.
struct ControlEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --control: a program drives the board over the control socket. The board stands from
// power-on until the client lets it run; it comes back to the client at a board time (a
// deadline event on the queue), at a console byte that completes an awaited match, or at the
// end of the run. Nothing else in the run knows of it: it hooks into the board through its
// event queue and the terminal's output.
class Control : public sim::control::Target {
 public:
  // Listens at once: a socket that cannot be had is a UsageError.
  explicit Control(const std::string& where);
  ~Control() override;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Before the firmware's first instruction: waits for the client, then serves it until it
  // lets the board run. `whileWaiting` runs while the board stands (signals, the window).
  void start(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, SdSlot& slot,
             std::function<void()> whileWaiting);
  // The run is over (`status`, the last line's `text`): the client is told and served on the
  // stopped board until it quits or goes; not after a signal.
  void runEnded(int status, const std::string& text, bool bySignal);
  // Every output written: the answer to quit.
  void finish(int status);

  // --- the board, as the session drives it
  sim::control::Nanos now() override;
  bool image() override { return cpu_ != nullptr; }
  void type(const std::string& bytes, sim::control::Nanos gap) override;
  void press(int x, int y) override;
  void release() override;
  void pressAt(sim::control::Nanos at, int x, int y) override;
  void releaseAt(sim::control::Nanos at) override;
  std::string panelRaw() override;
  std::string panelPng() override;
  bool peek(uint32_t addr, uint32_t length, std::string& bytes) override;
  bool poke(uint32_t addr, const std::string& bytes) override;
  std::vector<std::pair<std::string, uint32_t>> registers() override;
  std::string armFault(const std::string& spec) override;

 private:
  // The board stands: commands are read and answered until one lets it move.
  void serve();
  void armDeadline();

  sim::control::ControlServer server_;
  std::unique_ptr<sim::control::Session> session_;
  sim::Stm32f407Board* board_ = nullptr;
  sim::cpu::CortexM4* cpu_ = nullptr;
  std::unique_ptr<sim::cpu::CoreDebugPort> memory_;  // the image's memories and registers
  SdSlot* slot_ = nullptr;
  std::function<void()> whileWaiting_;
  void watchClient();
  sim::EventQueue::Id deadline_ = 0;
  sim::EventQueue::Id watch_ = 0;  // while the board runs: whether the client is still there
};

}  // namespace app
