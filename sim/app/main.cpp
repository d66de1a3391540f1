// The `board` command: the firmware on the simulated board, from reset until it stops.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/irq_list.h"
#include "sim/app/console.h"
#include "sim/app/firmware.h"
#include "sim/app/options.h"
#include "sim/app/panel_output.h"
#include "sim/app/sd_slot.h"
#include "sim/app/snapshots.h"
#include "sim/app/touch_script.h"
#include "sim/app/window.h"
#include "sim/devices/stm32f407.h"

namespace {

std::string whereStopped(const sim::Stopped& s) {
  using sim::StopKind;
  std::string detail = s.what();
  auto with = [&](std::string text) { return detail.empty() ? text : text + " (" + detail + ")"; };
  switch (s.kind) {
    case StopKind::MainReturned: return "main returned";
    case StopKind::UnservedInterrupt: {
      int irq = s.exception - sim::Scs::kFirstIrq;
      if (irq >= 0)
        return "halted in Default_Handler: unserved interrupt " + std::to_string(irq) + " (" +
               platform_irq_name(irq) + ")";
      return "halted in Default_Handler: unserved exception " + std::to_string(s.exception);
    }
    case StopKind::HardFault: return with("halted in HardFault_Handler");
    case StopKind::MemManage: return with("halted in MemManage_Handler");
    case StopKind::BusFault: return with("halted in BusFault_Handler");
    case StopKind::UsageFault: return with("halted in UsageFault_Handler");
    case StopKind::FormatterLimit: return "halted by the formatter's size limit";
    case StopKind::TimeLimit:
    case StopKind::NothingToWaitFor: return "stopped: " + detail;
    case StopKind::WindowClosed: return "window closed";
  }
  return "stopped";
}

// An output file, opened before the run so that a bad path fails at once.
struct OutputFile {
  std::FILE* f = nullptr;
  std::string path;
  ~OutputFile() { if (f) std::fclose(f); }
  bool open(const std::string& p) {
    path = p;
    f = p.empty() ? nullptr : std::fopen(p.c_str(), "wb");
    return p.empty() || f;
  }
};

// The panel files, however the run ended. A file that cannot be written turns the status into
// an internal error.
int writePanelFiles(const sim::Stm32f407Board& board, OutputFile& png, OutputFile& raw, int status) {
  if (png.f && !app::writePanelPng(board.panel, png.f)) {
    std::fprintf(stderr, "board: cannot write panel picture '%s'\n", png.path.c_str());
    status = 1;
  }
  if (raw.f && !app::writePanelRaw(board.panel, raw.f)) {
    std::fprintf(stderr, "board: cannot write panel file '%s'\n", raw.path.c_str());
    status = 1;
  }
  return status;
}

}  // namespace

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
    board->setTimeLimit(sim::Femtos(options.timeLimitSeconds * double(sim::kFsPerSecond)));

    OutputFile trace;
    if (!trace.open(options.trace)) {
      std::fprintf(stderr, "board: cannot write trace file '%s'\n", options.trace.c_str());
      return 2;
    }
    if (trace.f) {
      std::setvbuf(trace.f, nullptr, _IOFBF, 1 << 20);
      board->observe([f = trace.f](const sim::Access& a) {
        std::fprintf(f, "%.6f ms 0x%08X %2u %c 0x%0*X\n", sim::toMillis(a.at), a.addr, 8u * a.size,
                     a.write ? 'W' : 'R', 2 * a.size, a.value);
      });
    }

    OutputFile png, raw;
    for (auto [file, path] : {std::pair{&png, &options.panelPng}, std::pair{&raw, &options.panelRaw}}) {
      if (!file->open(*path)) {
        std::fprintf(stderr, "board: cannot write panel file '%s'\n", path->c_str());
        return 2;
      }
    }
    std::unique_ptr<app::Console> console;
    try {
      console = std::make_unique<app::Console>(options, *board);
    } catch (const app::UsageError& e) {
      std::fprintf(stderr, "board: %s\n", e.what());
      return 2;
    }

    std::unique_ptr<app::SdSlot> slot;
    try {
      slot = std::make_unique<app::SdSlot>(options, *board);
    } catch (const app::UsageError& e) {
      std::fprintf(stderr, "board: %s\n", e.what());
      return 2;
    }
    board->sdio.attach(slot->card());

    std::unique_ptr<app::TouchPlayer> touches;
    if (!options.touchScript.empty()) {
      std::string text;
      if (!app::readTouchScript(options.touchScript, text)) {
        std::fprintf(stderr, "board: cannot read touch script '%s'\n", options.touchScript.c_str());
        return 2;
      }
      try {
        touches = std::make_unique<app::TouchPlayer>(*board, app::parseTouchScript(text));
      } catch (const app::TouchScriptError& e) {
        std::fprintf(stderr, "board: %s:%d: %s\n", options.touchScript.c_str(), e.line, e.what());
        return 2;
      }
    }

    std::unique_ptr<app::Snapshots> snapshots;
    try {
      snapshots = std::make_unique<app::Snapshots>(options.snapshots, *board, board->panel);
    } catch (const app::UsageError& e) {
      std::fprintf(stderr, "board: %s\n", e.what());
      return 2;
    }

    std::unique_ptr<app::PanelWindow> window;
    if (options.window) {
      try {
        window = std::make_unique<app::PanelWindow>(*board);
      } catch (const app::UsageError& e) {
        std::fprintf(stderr, "board: %s\n", e.what());
        return 2;
      }
    }

    app::attachFirmware(*board);
    console->powerOn();
    if (window) window->start();
    int status;
    std::string ending;
    sim::Femtos at;
    try {
      app::resetFirmware();
      status = 1;
      ending = "the reset handler returned";
      at = board->now();
    } catch (const sim::Stopped& s) {
      // Closing the window is the user's way to end a run, not a failure of the board.
      status = s.kind == sim::StopKind::MainReturned || s.kind == sim::StopKind::WindowClosed ? 0 : 3;
      ending = whereStopped(s);
      at = s.at;
    } catch (const std::exception& e) {
      // A model refused what the firmware did; the panel still shows how far it got.
      status = 1;
      ending = std::string("internal error: ") + e.what();
      at = board->now();
    }
    console->flush();
    slot->flush();
    status = writePanelFiles(*board, png, raw, status);
    if (!snapshots->ok()) {
      std::fprintf(stderr, "board: cannot write panel picture '%s'\n", snapshots->failed().c_str());
      status = 1;
    }
    char time[48];
    std::snprintf(time, sizeof time, " after %.1f ms of board time", sim::toMillis(at));
    std::string last = "board: " + ending + time;
    std::fprintf(stderr, "%s\n", last.c_str());
    if (window) window->hold(last, options.windowHoldSeconds);
    console->waitForTerminalToClose();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board: internal error: %s\n", e.what());
    return 1;
  }
}
