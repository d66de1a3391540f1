// The `board` command: the firmware on the simulated board, from reset until it stops.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/irq_list.h"
#include "sim/app/console.h"
#include "sim/app/files.h"
#include "sim/app/firmware.h"
#include "sim/app/options.h"
#include "sim/app/panel_output.h"
#include "sim/app/sd_slot.h"
#include "sim/app/snapshots.h"
#include "sim/app/touch_script.h"
#include "sim/app/window.h"
#include "sim/cpu/cortex_m4.h"
#include "sim/board/stm32f407.h"

namespace {

// Turns a stop into the phrase that main prints before the board time. The handler cases add the
// stop's own text in brackets when there is one; the time limit and nothing-to-wait-for cases
// consist of that text.
std::string whereStopped(const sim::Stopped& s) {
  using sim::StopKind;
  std::string detail = s.what();
  auto with = [&](std::string text) { return detail.empty() ? text : text + " (" + detail + ")"; };
  switch (s.kind) {
    case StopKind::MainReturned:
      return "main returned";
    case StopKind::UnservedInterrupt: {
      // The core's own exceptions are numbered before the interrupts, so a negative result is one
      // of those and is reported by its exception number, without an interrupt name.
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
    case StopKind::WindowClosed:
      return "window closed";
    case StopKind::TerminalClosed:
      return "terminal closed";
  }
  // The switch has no default, which lets a compiler warn about an unhandled kind; this return
  // covers a value outside the cases.
  return "stopped";
}

}  // namespace

// Exit status: 0 for help, or when the firmware's main returned or the user closed the window or
// terminal; 1 for an internal error, a returned reset handler or an output that could not be
// written; 2 for refused options or inputs; 3 for any other stop.
int main(int argc, char** argv) {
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
  try {
    sim::BoardConfig config;
    config.crystal = options.crystal;
    config.panelId = options.panelId;
    auto board = std::make_unique<sim::Stm32f407Board>(config);
    board->makeCurrent();
    // Multiplied as double, so a fraction of a second survives the conversion to femtoseconds.
    board->setTimeLimit(sim::Femtos(options.timeLimitSeconds * double(sim::kFsPerSecond)));

    // Every option and input is checked before any output is opened, so that a refused run
    // leaves the files it would have written as they were.
    std::unique_ptr<app::Console> console;
    // These are declared after board and so destroyed before it, which matters because they are
    // built on references to it.
    std::unique_ptr<app::SdSlot> slot;
    std::unique_ptr<app::TouchPlayer> touches;
    std::unique_ptr<app::Snapshots> snapshots;
    std::unique_ptr<app::PanelWindow> window;
    std::unique_ptr<sim::cpu::CortexM4> cpu;
    app::OutputFile trace;
    // A UsageError in this block ends the run with status 2; any other exception passes on to the
    // outermost handler and gives 1.
    try {
      // With an image, the emulated processor runs that ELF file. Without one, cpu stays null and
      // the firmware linked into this program runs instead.
      if (!options.image.empty()) {
        try {
          cpu = std::make_unique<sim::cpu::CortexM4>(*board, sim::cpu::loadElf(options.image));
        } catch (const sim::cpu::ElfError& e) {
          throw app::UsageError(e.what());
        }
      }
      console = std::make_unique<app::Console>(options, *board);
      slot = std::make_unique<app::SdSlot>(options, *board);
      if (!options.touchScript.empty()) {
        std::string text, why;
        if (!app::readInput(options.touchScript, text, why))
          throw app::UsageError("cannot read touch script '" + options.touchScript + "': " + why);
        try {
          touches = std::make_unique<app::TouchPlayer>(*board, app::parseTouchScript(text));
        } catch (const app::TouchScriptError& e) {
          throw app::UsageError(options.touchScript + ":" + std::to_string(e.line) + ": " +
                                e.what());
        }
      }
      snapshots = std::make_unique<app::Snapshots>(options.snapshots, *board, board->panel);
      // The panel files are written only after the run, so a bad path is caught here rather than
      // when the run is already over.
      for (const std::string* path : {&options.panelPng, &options.panelRaw})
        if (!path->empty())
          if (std::string error = app::checkWritable(*path, "panel file"); !error.empty())
            throw app::UsageError(error);
      if (options.window) window = std::make_unique<app::PanelWindow>(*board);

      // Outputs are opened from here on; keep new checks of options or inputs above this line.
      if (!options.trace.empty() && !trace.open(options.trace, "trace file", 1 << 20))
        throw app::UsageError(trace.error());
      console->openOutput();
      slot->openLog();
    } catch (const app::UsageError& e) {
      std::fprintf(stderr, "board: %s\n", e.what());
      return 2;
    }
    board->sdio.attach(slot->card());
    if (std::FILE* f = trace.get()) {
      // One line per access. A 32-bit write of 1 to 0x40020018 at 1.5 ms gives "1.500000 ms
      // 0x40020018 32 W 0x00000001"; the value has two hex digits for each byte of the access.
      board->observe([f](const sim::Access& a) {
        std::fprintf(f, "%.6f ms 0x%08X %2u %c 0x%0*X\n", sim::toMillis(a.at), a.addr, 8u * a.size,
                     a.write ? 'W' : 'R', 2 * a.size, a.value);
      });
    }

    if (!cpu) app::attachFirmware(*board);
    // Comes before the firmware starts, because on a pseudo-terminal this call waits for a
    // terminal.
    console->powerOn();
    if (window) window->start();
    int status;
    std::string ending;
    sim::Femtos at;
    // A run normally ends with sim::Stopped thrown out of the firmware's code. Reaching the lines
    // after the call means that the reset handler came back, which counts as an error.
    try {
      if (cpu)
        cpu->run();
      else
        app::resetFirmware();
      status = 1;
      ending = "the reset handler returned";
      at = board->now();
    } catch (const sim::Stopped& s) {
      // Closing the window or the terminal is the user's way to end a run, not a failure.
      using sim::StopKind;
      status = s.kind == StopKind::MainReturned || s.kind == StopKind::WindowClosed ||
                       s.kind == StopKind::TerminalClosed
                   ? 0
                   : 3;
      ending = whereStopped(s);
      // The stop carries its own time; the other two endings take the board's present time.
      at = s.at;
    } catch (const std::exception& e) {
      // A model refused what the firmware did; the panel still shows how far it got.
      status = 1;
      ending = std::string("internal error: ") + e.what();
      at = board->now();
    }
    // Must come before console->close(): bytes still leaving the port reach the output file
    // through the console's callback.
    board->usart1.finishTransmission();
    // Whatever could not be written turns the status into an internal error.
    std::vector<std::string> errors = {console->close(), slot->close(),
                                       trace.close() ? "" : trace.error()};
    // The panel files are written after a fault or an internal error too, so they show the last
    // state reached.
    if (!options.panelPng.empty())
      errors.push_back(app::writeWhole(options.panelPng, "panel picture", [&](std::FILE* f) {
        return app::writePanelPng(board->panel, f);
      }));
    if (!options.panelRaw.empty())
      errors.push_back(app::writeWhole(options.panelRaw, "panel file", [&](std::FILE* f) {
        return app::writePanelRaw(board->panel, f);
      }));
    errors.push_back(snapshots->failed());
    // An empty string means success. Any real error replaces even status 0 or 3 with 1.
    for (const auto& error : errors) {
      if (error.empty()) continue;
      std::fprintf(stderr, "board: %s\n", error.c_str());
      status = 1;
    }
    if (cpu) std::fprintf(stderr, "%s", sim::cpu::emulationReport(*cpu).c_str());
    char time[48];
    std::snprintf(time, sizeof time, " after %.1f ms of board time", sim::toMillis(at));
    std::string last = "board: " + ending + time;
    std::fprintf(stderr, "%s\n", last.c_str());
    // The closing line is printed before these two calls, so it is visible while the window or the
    // terminal is still open.
    if (window) window->hold(last, options.windowHoldSeconds);
    console->waitForTerminalToClose();
    return status;
  } catch (const std::exception& e) {
    // Catches failures outside the run itself, such as an exception during set-up or while the
    // outputs are written.
    std::fprintf(stderr, "board: internal error: %s\n", e.what());
    return 1;
  }
}
