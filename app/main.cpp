// The `board` command: the firmware on the simulated board, from reset until it stops.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/irq_list.h"
#include "app/console.h"
#include "app/files.h"
#include "app/firmware.h"
#include "app/options.h"
#include "app/panel_output.h"
#include "app/sd_slot.h"
#include "app/signals.h"
#include "app/snapshots.h"
#include "app/touch_script.h"
#include "app/trace_writer.h"
#include "app/vcd_recorder.h"
#include "app/versions.h"
#include "app/window.h"
#include "sim/cpu/cortex_m4.h"
#include "sim/cpu/debug_port.h"
#include "sim/debug/server.h"
#include "sim/board/stm32f407.h"

namespace {

std::string whereStopped(const sim::Stopped& s) {
  using sim::StopKind;
  std::string detail = s.what();
  auto with = [&](std::string text) { return detail.empty() ? text : text + " (" + detail + ")"; };
  switch (s.kind) {
    case StopKind::MainReturned:
      return "main returned";
    case StopKind::UnservedInterrupt: {
      int irq = s.exception - sim::Scs::kFirstIrq;
      if (irq >= 0)
        return "halted in Default_Handler: unserved interrupt " + std::to_string(irq) + " (" +
               platform_irq_name(irq) + ")";
      return "halted in Default_Handler: unserved exception " + std::to_string(s.exception);
    }
    case StopKind::HardFault:
      return with("halted in HardFault_Handler");
    case StopKind::MemManage:
      return with("halted in MemManage_Handler");
    case StopKind::BusFault:
      return with("halted in BusFault_Handler");
    case StopKind::UsageFault:
      return with("halted in UsageFault_Handler");
    case StopKind::FormatterLimit:
      return "halted by the formatter's size limit";
    case StopKind::TimeLimit:
    case StopKind::NothingToWaitFor:
      return "stopped: " + detail;
    case StopKind::WindowClosed:  // the window says how: closed, or its display went away
      return detail;
    case StopKind::TerminalClosed:
      return "terminal closed";
  }
  return "stopped";
}

// Everything one run is made of. Built and attached from the options before the firmware
// starts; every option and input is checked before any output is opened, so that a refused
// run leaves the files it would have written as they were.
struct Run {
  explicit Run(const app::Options& o) : options(o) {}
  const app::Options& options;
  std::unique_ptr<sim::Stm32f407Board> board;
  std::unique_ptr<sim::cpu::CortexM4> cpu;  // nullptr: the firmware built for the PC
  std::unique_ptr<app::Console> console;
  std::unique_ptr<app::SdSlot> slot;
  std::unique_ptr<app::TouchPlayer> touches;
  std::unique_ptr<app::Snapshots> snapshots;
  std::unique_ptr<app::PanelWindow> window;
  app::TraceWriter trace;
  std::unique_ptr<app::VcdRecorder> vcd;
  std::unique_ptr<sim::debug::GdbServer> gdb;  // --gdb: the stub, listening
};

// How the run ended: the exit status, the last line's words and the board time.
struct Ending {
  int status;
  std::string text;
  sim::Femtos at;
};

// The board as the options describe it, and the flash image to run on it.
void buildBoard(Run& r) {
  sim::BoardConfig config;
  config.crystal = r.options.crystal;
  config.panelId = r.options.panelId;
  r.board = std::make_unique<sim::Stm32f407Board>(config);
  r.board->makeCurrent();
  r.board->setTimeLimit(sim::Femtos(r.options.timeLimitSeconds * double(sim::kFsPerSecond)));
  if (!r.options.image.empty()) {
    try {
      r.cpu = std::make_unique<sim::cpu::CortexM4>(*r.board, sim::cpu::loadElf(r.options.image));
    } catch (const sim::cpu::ElfError& e) {
      throw app::UsageError(e.what());
    }
  }
}

// What the run reads (typed console bytes, the card, the touch script), then, once all of it
// and every output's path has been checked, what it writes.
void attachInputsAndOutputs(Run& r) {
  const app::Options& o = r.options;
  sim::Stm32f407Board& board = *r.board;
  r.console = std::make_unique<app::Console>(o, board);
  r.slot = std::make_unique<app::SdSlot>(o, board);
  if (!o.touchScript.empty()) {
    std::string text, why;
    if (!app::readInput(o.touchScript, text, why))
      throw app::UsageError("cannot read touch script '" + o.touchScript + "': " + why);
    try {
      r.touches = std::make_unique<app::TouchPlayer>(board, app::parseTouchScript(text));
    } catch (const app::TouchScriptError& e) {
      throw app::UsageError(o.touchScript + ":" + std::to_string(e.line) + ": " + e.what());
    }
  }
  r.snapshots = std::make_unique<app::Snapshots>(o.snapshots, board, board.panel);
  for (const std::string* path : {&o.panelPng, &o.panelRaw})
    if (!path->empty())
      if (std::string error = app::checkWritable(*path, "panel file"); !error.empty())
        throw app::UsageError(error);
  if (!o.vcd.empty()) {
    r.vcd =
        std::make_unique<app::VcdRecorder>(board, o.vcdLines, app::VcdWindow{o.vcdFrom, o.vcdTo});
    if (std::string error = app::checkWritable(o.vcd, "VCD file"); !error.empty())
      throw app::UsageError(error);
  }
  if (o.window) r.window = std::make_unique<app::PanelWindow>(board);

  if (!o.trace.empty()) r.trace.open(o.trace);
  r.console->openOutput();
  r.slot->openLog();
  board.sdio.attach(r.slot->card());
  r.trace.follow(board);
  if (r.vcd) {
    r.vcd->open(o.vcd);
    r.vcd->start();
  }
}

// Closing the window or the terminal is the user's way to end a run, not a failure.
Ending endingOf(const sim::Stopped& s) {
  using sim::StopKind;
  bool clean = s.kind == StopKind::MainReturned || s.kind == StopKind::WindowClosed ||
               s.kind == StopKind::TerminalClosed;
  return {clean ? 0 : 3, whereStopped(s), s.at};
}

// The stub listens before anything runs: a port that cannot be had is a usage error.
void listenForDebugger(Run& r) {
  const app::Options& o = r.options;
  if (o.gdbPort < 0) return;
  try {
    r.gdb = std::make_unique<sim::debug::GdbServer>(o.gdbHost, o.gdbPort);
  } catch (const sim::debug::ServerError& e) {
    throw app::UsageError(e.what());
  }
  if (o.gdbHost != "127.0.0.1")
    std::fprintf(stderr,
                 "board: the GDB stub listens on %s, not only on this machine: any client that "
                 "reaches it can write the board's memory\n",
                 r.gdb->address().c_str());
  std::fprintf(stderr, "board: waiting for GDB on %s\n", r.gdb->address().c_str());
}

void powerOn(Run& r) {
  if (!r.cpu) app::attachFirmware(*r.board);
  r.console->powerOn();
  if (r.window) r.window->start();
  app::watchSignals(*r.board);
}

// The whole board back to power-on for the debugger: every model, the card re-inserted, the
// outputs begun afresh.
void rebuild(Run& r) {
  r.console->close();
  r.slot->close();
  r.trace.close();
  if (r.vcd) r.vcd->close();
  r.vcd.reset();
  r.window.reset();
  r.snapshots.reset();
  r.touches.reset();
  r.cpu.reset();
  r.slot.reset();
  r.console.reset();
  r.board.reset();
  buildBoard(r);
  attachInputsAndOutputs(r);
  powerOn(r);
}

// Under the debugger: halted at the reset vector until it continues; the run ends when the
// firmware's does, or at a kill; a detach lets it run on to its end.
Ending runUnderDebugger(Run& r) {
  sim::cpu::CoreDebugPort* self = nullptr;
  sim::cpu::CoreDebugPort port({
      [&r, &self] {
        rebuild(r);
        self->attach(*r.board, *r.cpu);
      },
      [](const sim::Stopped& s) { return endingOf(s).status; },
      [](const sim::Stopped& s) { return whereStopped(s); },
      [&r] { return r.gdb->clientWaiting(); },
  });
  self = &port;
  port.attach(*r.board, *r.cpu);
  r.cpu->resetCore();
  r.gdb->serve(port, [&r] {
    if (r.window) r.window->whileHalted();
  });
  if (port.killed()) return {0, "killed by the debugger", r.board->now()};
  port.runToEnd();
  return endingOf(*port.ending());
}

// From reset until the system stops.
Ending run(Run& r) {
  powerOn(r);
  try {
    if (r.gdb) return runUnderDebugger(r);
    if (r.cpu)
      r.cpu->run();
    else
      app::resetFirmware();
    return {1, "the reset handler returned", r.board->now()};
  } catch (const sim::Stopped& s) {
    return endingOf(s);
  } catch (const sim::SdImageError& e) {
    // The image file failed under the card: its own error, not the board's.
    return {1, e.what(), r.board->now()};
  } catch (const app::Interrupted& e) {
    // Like a closed window, but the status tells the shell which signal it was.
    return {128 + e.signal, e.what(), r.board->now()};
  } catch (const std::exception& e) {
    // A model refused what the firmware did; the panel still shows how far it got.
    return {1, std::string("internal error: ") + e.what(), r.board->now()};
  }
}

// Finishes every output, says what could not be written and how the run ended. The exit status.
int report(Run& r, Ending ending) {
  const app::Options& o = r.options;
  sim::Stm32f407Board& board = *r.board;
  board.usart1.finishTransmission();
  // Whatever could not be written turns the status into an internal error.
  std::vector<std::string> errors = {r.console->close(), r.slot->close(), r.trace.close(),
                                     r.vcd ? r.vcd->close() : ""};
  if (!o.panelPng.empty())
    errors.push_back(app::writeWhole(o.panelPng, "panel picture", [&](std::FILE* f) {
      return app::writePanelPng(board.panel, f);
    }));
  if (!o.panelRaw.empty())
    errors.push_back(app::writeWhole(o.panelRaw, "panel file", [&](std::FILE* f) {
      return app::writePanelRaw(board.panel, f);
    }));
  for (std::string& error : r.snapshots->finish(ending.at)) errors.push_back(std::move(error));
  for (const auto& error : errors) {
    if (error.empty()) continue;
    std::fprintf(stderr, "board: %s\n", error.c_str());
    ending.status = 1;
  }
  if (uint64_t unheard = board.usart1.unheard())
    std::fprintf(stderr,
                 "board: %llu typed bytes came while the console's receiver was off (the firmware "
                 "had not enabled it yet, or no longer listened)\n",
                 static_cast<unsigned long long>(unheard));
  if (uint64_t lost = board.usart1.overruns())
    std::fprintf(stderr,
                 "board: %llu typed bytes lost to receiver overrun (each came before the firmware "
                 "had read the one before)\n",
                 static_cast<unsigned long long>(lost));
  if (auto never = r.slot->faultsNeverFired(); !never.empty()) {
    std::string list;
    for (const std::string& spec : never) list += (list.empty() ? "" : ", ") + spec;
    std::fprintf(stderr, "board: SD card faults never fired: %s\n", list.c_str());
  }
  if (r.cpu) std::fprintf(stderr, "%s", sim::cpu::emulationReport(*r.cpu).c_str());
  char time[48];
  std::snprintf(time, sizeof time, " after %.1f ms of board time", sim::toMillis(ending.at));
  std::string last = "board: " + ending.text + time;
  std::fprintf(stderr, "%s\n", last.c_str());
  if (r.window) r.window->hold(last, o.windowHoldSeconds);
  r.console->waitForTerminalToClose();
  return ending.status;
}

}  // namespace

int main(int argc, char** argv) {
  app::openStandardDescriptors();
  app::catchSignals();
  app::Options options;
  try {
    options = app::parseOptions(argc, argv);
  } catch (const app::UsageError& e) {
    std::fprintf(stderr, "board: %s\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(app::helpText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(app::versionText().c_str(), stdout);
    return 0;
  }
  try {
    Run r(options);
    try {
      buildBoard(r);
      listenForDebugger(r);
      attachInputsAndOutputs(r);
    } catch (const app::UsageError& e) {
      std::fprintf(stderr, "board: %s\n", e.what());
      return 2;
    }
    return report(r, run(r));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board: internal error: %s\n", e.what());
    return 1;
  }
}
