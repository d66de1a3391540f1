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
namespace sim::debug {
class DebugPort;
}  // namespace sim::debug

namespace app {

class SdSlot;
class StateSaves;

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
  // `loaded`: the board holds a loaded state, the core's registers with it. `states` takes
  // the board's states (nullptr: the PC build).
  void start(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, bool loaded, SdSlot& slot,
             StateSaves* states, std::function<void()> whileWaiting);
  // What a load-state does: builds the board the state describes and throws to put it in
  // place of this one, or returns why it cannot.
  void onLoadState(std::function<std::string(const std::string& path)> load) {
    load_ = std::move(load);
  }
  // Before the old board goes (a load-state's): nothing of it is held any more.
  void unbind();
  // The board a load-state built stands in the old one's place: the client is answered and
  // served on it until it lets it run.
  void loaded(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, SdSlot& slot,
              StateSaves* states);
  // With a debugger on the same board (--gdb): the board moves only when both let it. This
  // takes the client and greets it; the board then stands for it until it lets it move.
  // `debuggerWants`: the debugger's client sent something (safe from any thread). The
  // client reaches memory and registers through the debugger's `port` (attached, the core
  // reset already), so its pokes are changes the debugger's history knows of.
  void share(sim::Stm32f407Board& board, sim::cpu::CortexM4& cpu, sim::debug::DebugPort& port,
             SdSlot& slot, std::function<void()> whileWaiting, std::function<bool()> debuggerWants);
  // The debugger halted the core: a command waiting for the board hears of it.
  void debuggerHalted();
  // While the debugger holds the core: the client's commands are answered as they come.
  void whileDebuggerHolds();
  // Before the debugger lets the core run: a client that holds the board is served until it
  // lets it move; if the debugger asks for the core back first, the run stops before its
  // first instruction.
  void beforeDebuggerRuns();
  // The debugger's reset built a new board: the client goes on with it.
  void rebind(sim::Stm32f407Board& board, sim::cpu::CortexM4& cpu, SdSlot& slot);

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
  std::string saveState(const std::string& path,
                        std::function<void(const std::string& error)> done) override;
  std::string loadState(const std::string& path) override;

 private:
  // The board stands: commands are read and answered until one lets it move.
  void serve();
  // The board stands for the client: nothing of its last command waits on the queue.
  void stand();
  void attach(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, bool loaded, SdSlot& slot,
              StateSaves* states, std::function<void()> whileWaiting);
  // What a line asks; false once the board may move.
  bool handle(sim::control::ControlServer::Read got, const std::string& line);
  void armDeadline();
  // The board, its core and what hangs on it, as the session reaches them.
  void bind(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, SdSlot& slot, StateSaves* states);

  sim::control::ControlServer server_;
  std::unique_ptr<sim::control::Session> session_;
  sim::Stm32f407Board* board_ = nullptr;
  sim::cpu::CortexM4* cpu_ = nullptr;
  std::unique_ptr<sim::cpu::CoreDebugPort> memory_;  // our own port on the image, unshared
  sim::debug::DebugPort* port_ = nullptr;  // the image's memories and registers: memory_ or shared_
  sim::debug::DebugPort* shared_ = nullptr;  // the debugger's, when it shares the board
  SdSlot* slot_ = nullptr;
  StateSaves* states_ = nullptr;
  std::function<std::string(const std::string&)> load_;
  std::function<void()> whileWaiting_;
  void watchClient();
  sim::EventQueue::Id deadline_ = 0;
  sim::EventQueue::Id watch_ = 0;  // while the board runs: whether the client is still there
  // Shared with a debugger: whether its client asks for the core; whether the board stands
  // for this client.
  std::function<bool()> debuggerWants_;
  bool standing_ = false;
};

}  // namespace app
