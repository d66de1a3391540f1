// The `board` command: the firmware on the simulated board, from reset until it stops.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/irq_list.h"
#include "app/console.h"
#include "app/control.h"
#include "app/files.h"
#include "app/firmware.h"
#include "app/options.h"
#include "app/panel_output.h"
#include "app/sd_slot.h"
#include "app/signals.h"
#include "app/snapshots.h"
#include "app/states.h"
#include "app/touch_script.h"
#include "app/trace_writer.h"
#include "app/vcd_file.h"
#include "app/versions.h"
#include "app/window.h"
#include "sim/cpu/cortex_m4.h"
#include "sim/cpu/core_debug_port.h"
#include "sim/debug/server.h"
#include "sim/board/stm32f407.h"
#include "sim/record/coverage.h"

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
    case StopKind::Signalled:
      return "ended by " + app::signalName(s.exception);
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
  std::unique_ptr<app::VcdFile> vcd;
  std::unique_ptr<sim::debug::GdbServer> gdb;  // --gdb: the stub, listening
  std::unique_ptr<app::Control> control;       // --control: the socket, listening
  // --coverage: counts every core the run builds (a debugger's reset builds a new one).
  std::unique_ptr<sim::record::Coverage> coverage;
  // With --image, where states are saved or loaded: the saving, and (for a board that takes
  // another's place) the identity of the files as the run first found them.
  std::optional<sim::record::StateIdentity> identity;
  std::unique_ptr<app::StateSaves> states;
  bool loaded = false;     // the board holds a loaded state: the core resumes, not from reset
  bool replaying = false;  // the debugger goes again through what the outputs have
};

// How the run ended: the exit status, the last line's words and the board time.
struct Ending {
  int status;
  std::string text;
  sim::Femtos at;
};

// --coverage: the image's debug information read once, before anything runs.
void attachCoverage(Run& r) {
  if (r.options.coverage.empty()) return;
  if (!r.coverage) {
    try {
      r.coverage = std::make_unique<sim::record::Coverage>(r.options.image);
    } catch (const sim::record::DebugInfoError& e) {
      throw app::UsageError(std::string("--coverage: ") + e.what());
    }
    if (std::string error = app::checkWritable(r.options.coverage, "coverage tracefile");
        !error.empty())
      throw app::UsageError(error);
  }
  r.coverage->attach(*r.cpu);
}

// The tracefile, whole or not at all, however the run ended.
std::string writeCoverage(const Run& r) {
  if (!r.coverage) return {};
  std::string text = r.coverage->tracefile(r.options.coverageBranches);
  return app::writeWhole(r.options.coverage, "coverage tracefile", [&](std::FILE* f) {
    return std::fwrite(text.data(), 1, text.size(), f) == text.size();
  });
}

// The board as the options describe it, and the flash image to run on it.
void buildBoard(Run& r) {
  sim::BoardConfig config;
  config.crystal = r.options.crystal;
  config.panelId = r.options.panelId;
  r.board = std::make_unique<sim::Stm32f407Board>(config);
  r.board->makeCurrent();
  r.board->setTimeLimit(r.options.timeLimit);
  if (!r.options.image.empty()) {
    try {
      r.cpu = std::make_unique<sim::cpu::CortexM4>(*r.board, sim::cpu::loadElf(r.options.image));
    } catch (const sim::cpu::ElfError& e) {
      throw app::UsageError(e.what());
    }
  }
}

// What the run reads (typed console bytes, the card, the touch script) and every output's
// path, checked; nothing is written yet.
void attachInputs(Run& r) {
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
  // Not under a debugger, whose runs start from reset.
  if (r.cpu && o.gdbPort < 0 &&
      (!o.saveStates.empty() || !o.loadState.empty() || !o.control.empty()))
    r.states = std::make_unique<app::StateSaves>(
        o.saveStates, board, r.cpu.get(), *r.slot,
        r.identity ? r.identity->image : app::imageDigest(o.image), r.identity);
  for (const std::string* path : {&o.panelPng, &o.panelRaw})
    if (!path->empty())
      if (std::string error = app::checkWritable(*path, "panel file"); !error.empty())
        throw app::UsageError(error);
  if (!o.vcd.empty()) r.vcd = std::make_unique<app::VcdFile>(o, board);
  for (const auto& [path, what] :
       {std::pair{o.trace, "trace file"}, {o.console, "console file"}, {o.sdLog, "card log file"}})
    if (!path.empty())
      if (std::string error = app::checkOpenable(path, what); !error.empty())
        throw app::UsageError(error);
}

// The board as the state in `path` holds it, the file checked whole and the board loaded
// before any output is opened (--load-state, and the control client's load-state). What the
// run was to do before the state's time cannot be had.
void loadState(Run& r, const std::string& path) {
  const app::Options& o = r.options;
  sim::record::SavedState state = app::readStateFile(path, r.states->identity());
  auto refuseBefore = [&](sim::Femtos at, const std::string& what, bool atToo = false) {
    if (at > state.at || (at == state.at && !atToo)) return;
    char text[96];
    std::snprintf(text, sizeof text, " at %.1f ms is not after the state's %.1f ms",
                  sim::toMillis(at), sim::toMillis(state.at));
    throw app::UsageError(what + text + ", where the loaded run begins");
  };
  for (const app::TimedFile& s : o.snapshots) refuseBefore(s.at, "--snapshot '" + s.path + "'");
  for (const app::TimedFile& s : o.saveStates) refuseBefore(s.at, "--save-state '" + s.path + "'");
  refuseBefore(o.timeLimit, "--time-limit", true);
  try {
    r.board->state().load(state.sections);
  } catch (const sim::StateError& e) {
    throw app::UsageError("cannot load state file '" + path + "': " + e.what());
  }
  r.loaded = true;
}

// Once every input and path has been checked: the window, and what the run writes.
void openOutputs(Run& r) {
  const app::Options& o = r.options;
  sim::Stm32f407Board& board = *r.board;
  if (o.window) r.window = std::make_unique<app::PanelWindow>(board);
  if (!o.trace.empty()) r.trace.open(o.trace);
  r.console->openOutput();
  r.slot->openLog();
  board.sdio.attach(r.slot->card());
  r.trace.follow(board);
  if (r.vcd) r.vcd->open();
}

// Closing the window or the terminal is the user's way to end a run, not a failure.
Ending endingOf(const sim::Stopped& s) {
  using sim::StopKind;
  // The status tells the shell which signal it was.
  if (s.kind == StopKind::Signalled) return {128 + s.exception, whereStopped(s), s.at};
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
  if (!r.gdb->loopback())
    std::fprintf(stderr,
                 "board: the GDB stub listens on %s, not only on this machine: any client that "
                 "reaches it can write the board's memory\n",
                 r.gdb->address().c_str());
  std::fprintf(stderr, "board: waiting for GDB on %s\n", r.gdb->address().c_str());
}

// The control socket, like the stub's port, is had before anything runs.
void listenForControl(Run& r) {
  if (!r.options.control.empty()) r.control = std::make_unique<app::Control>(r.options.control);
}

std::string loadForControl(Run& r, const std::string& path);

// While the board stands for the control client: a signal ends the run, the window answers.
std::function<void()> whileControlWaits(Run& r) {
  return [&r] {
    if (int s = app::caughtSignal())
      throw sim::Stopped(sim::StopKind::Signalled, s, r.board->now(), "");
    if (r.window) r.window->whileHalted();
  };
}

void startControlled(Run& r) {
  r.control->onLoadState([&r](const std::string& path) { return loadForControl(r, path); });
  r.control->start(*r.board, r.cpu.get(), r.loaded, *r.slot, r.states.get(), whileControlWaits(r));
}

void powerOn(Run& r) {
  if (!r.cpu) app::attachFirmware(*r.board);
  r.console->powerOn(r.gdb != nullptr);  // under the debugger: at its first run
  if (r.window) r.window->start();
  if (r.cpu)
    app::nudgeOnSignal([](void* cpu) { static_cast<sim::cpu::CortexM4*>(cpu)->nudge(); },
                       r.cpu.get());
}

// `fresh`, built whole, in the place of the run's board: the old one's outputs closed and
// its pieces dropped, the outputs begun afresh.
void replaceBoard(Run& r, Run& fresh) {
  if (r.control) r.control->unbind();  // it holds a debug port on the old board
  app::nudgeOnSignal(nullptr, nullptr);
  r.console->close();
  r.slot->close();
  r.trace.close();
  std::vector<std::string> notes;
  if (r.vcd) r.vcd->close(r.board->now(), notes);
  r.vcd.reset();
  r.window.reset();
  r.states.reset();
  r.snapshots.reset();
  r.touches.reset();
  if (r.coverage) r.coverage->detach();
  r.cpu.reset();
  r.slot.reset();
  r.console.reset();
  r.board.reset();
  r.board = std::move(fresh.board);
  r.cpu = std::move(fresh.cpu);
  if (r.coverage) r.coverage->attach(*r.cpu);
  r.console = std::move(fresh.console);
  r.slot = std::move(fresh.slot);
  r.touches = std::move(fresh.touches);
  r.snapshots = std::move(fresh.snapshots);
  r.states = std::move(fresh.states);
  r.vcd = std::move(fresh.vcd);
  r.loaded = fresh.loaded;
  r.board->makeCurrent();
  openOutputs(r);
  powerOn(r);
}

// The whole board back to power-on for the debugger: a new board built whole first (every
// model, the card re-inserted, the inputs read again), and only then put in the old one's
// place, the outputs begun afresh and the flash as the old board left it (a reset keeps what
// was programmed). What stops the new one being built leaves the old board as it was, and is
// returned.
std::string rebuild(Run& r) {
  Run fresh(r.options);
  try {
    buildBoard(fresh);
    attachInputs(fresh);
  } catch (const std::exception& e) {
    r.board->makeCurrent();
    return e.what();
  }
  const sim::MemoryArea& flash = sim::kFlashArea;
  std::memcpy(fresh.cpu->engine().area(flash), r.cpu->engine().area(flash), flash.size);
  fresh.cpu->flashChanged();
  fresh.cpu->useSymbols(r.cpu->symbols());
  replaceBoard(r, fresh);
  if (r.control) r.control->rebind(*r.board, *r.cpu, *r.slot);
  return {};
}

// The control client's load-state: thrown out of the run with the board the state describes,
// built whole and loaded, to take the old one's place.
struct StateLoaded {
  std::shared_ptr<Run> fresh;
};

// What stops the board being built or the state loaded leaves the old board as it was, and is
// returned. The card is read again from its image file (see the README).
std::string loadForControl(Run& r, const std::string& path) {
  auto fresh = std::make_shared<Run>(r.options);
  fresh->identity = r.states->identity();  // the files as this run found them
  try {
    buildBoard(*fresh);
    attachInputs(*fresh);
    loadState(*fresh, path);
  } catch (const std::exception& e) {
    r.board->makeCurrent();
    return e.what();
  }
  throw StateLoaded{fresh};
}

// Under the debugger: halted at the reset vector until it continues; the run ends when the
// firmware's does, or at a kill; a detach lets it run on to its end.
Ending runUnderDebugger(Run& r) {
  sim::cpu::CoreDebugPort* self = nullptr;
  sim::cpu::CoreDebugPort port(
      {
          [&r, &self] {
            std::string refused = rebuild(r);
            if (refused.empty()) self->attach(*r.board, *r.cpu);
            return refused;
          },
          [](const sim::Stopped& s) { return endingOf(s).status; },
          [](const sim::Stopped& s) { return whereStopped(s); },
          [&r] { return r.gdb->clientWaiting(); },
          [&r] {
            r.console->awaitTerminal();
            if (r.control) r.control->beforeDebuggerRuns();
          },
          [&r] { r.gdb->relisten(); },
          [&r](bool on) { r.replaying = on; },
          [&r] {
            if (r.control) r.control->debuggerHalted();
          },
      },
      {r.options.historyMiB << 20, sim::cpu::CoreDebugPort::kDefaultHistoryEvery});
  self = &port;
  port.attach(*r.board, *r.cpu);
  r.cpu->resetCore();
  // A control client shares the board: it moves only when both let it.
  if (r.control)
    r.control->share(*r.board, *r.cpu, port, *r.slot, whileControlWaits(r),
                     [&r] { return r.gdb->clientWaiting(); });
  auto idle = [&r] {
    if (int signal = app::caughtSignal()) return signal;
    if (r.window) r.window->whileHalted();
    if (r.control) r.control->whileDebuggerHolds();
    return 0;
  };
  for (;;) {
    r.gdb->serve(port, idle);
    if (port.killed()) return {0, "killed by the debugger", r.board->now()};
    // Ended by a signal while the core was held (or before a client came).
    if (int signal = app::caughtSignal(); signal && !port.ending())
      return endingOf(sim::Stopped(sim::StopKind::Signalled, signal, r.board->now(), ""));
    if (port.ending()) break;
    // Detached, or the client went away: the run goes on, and another client may attach.
    if (!r.gdb->listening()) {
      port.runToEnd();
      break;
    }
    if (!port.runUntil([&r] { return r.gdb->clientArriving(); })) break;
    port.reattach();
  }
  return endingOf(*port.ending());
}

// From reset (or the loaded state) until the system stops.
Ending run(Run& r) {
  powerOn(r);
  bool reloaded = false;  // a control client's load-state put another board in place
  for (;;) try {
      if (r.gdb) return runUnderDebugger(r);
      if (r.control && reloaded)
        r.control->loaded(*r.board, r.cpu.get(), *r.slot, r.states.get());
      else if (r.control)
        startControlled(r);
      if (r.cpu && r.loaded)
        r.cpu->resume();
      else if (r.cpu)
        r.cpu->run();
      else
        app::resetFirmware();
      return {1, "the reset handler returned", r.board->now()};
    } catch (const StateLoaded& loaded) {
      replaceBoard(r, *loaded.fresh);
      reloaded = true;
    } catch (const sim::Stopped& s) {
      return endingOf(s);
    } catch (const sim::SdImageError& e) {
      // The image file failed under the card: its own error, not the board's.
      return {1, e.what(), r.board->now()};
    } catch (const app::ControlEnded& e) {
      return {0, e.what(), r.board->now()};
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
                                     writeCoverage(r)};
  std::vector<std::string> notes;
  if (r.vcd)
    for (std::string& error : r.vcd->close(board.now(), notes)) errors.push_back(std::move(error));
  if (!o.panelPng.empty())
    errors.push_back(app::writeWhole(o.panelPng, "panel picture", [&](std::FILE* f) {
      return app::writePanelPng(board.panel, f);
    }));
  if (!o.panelRaw.empty())
    errors.push_back(app::writeWhole(o.panelRaw, "panel file", [&](std::FILE* f) {
      return app::writePanelRaw(board.panel, f);
    }));
  for (std::string& error : r.snapshots->finish(ending.at)) errors.push_back(std::move(error));
  if (r.states)
    for (std::string& error : r.states->finish(ending.at)) errors.push_back(std::move(error));
  for (const auto& error : errors) {
    if (error.empty()) continue;
    std::fprintf(stderr, "board: %s\n", error.c_str());
    ending.status = 1;
  }
  std::fputs(r.console->typedBytesReport().c_str(), stderr);
  for (const auto& note : notes) std::fprintf(stderr, "board: %s\n", note.c_str());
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
      attachCoverage(r);
      listenForDebugger(r);
      listenForControl(r);
      attachInputs(r);
      if (!options.loadState.empty()) loadState(r, options.loadState);
      if (r.gdb && options.historyMiB) app::muteOutputsWhile(&r.replaying);
      openOutputs(r);
    } catch (const app::UsageError& e) {
      std::fprintf(stderr, "board: %s\n", e.what());
      return 2;
    } catch (const app::Interrupted& e) {
      // While a FIFO's open waited for its other end: the run ends before it began.
      Ending ending{128 + e.signal, e.what(), r.board ? r.board->now() : 0};
      if (r.snapshots) return report(r, ending);
      std::fprintf(stderr, "board: %s after 0.0 ms of board time\n", e.what());
      return ending.status;
    }
    Ending ending = run(r);
    if (r.control) r.control->runEnded(ending.status, ending.text, ending.status >= 128);
    int status = report(r, ending);
    if (r.control) r.control->finish(status);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board: internal error: %s\n", e.what());
    return 1;
  }
}
