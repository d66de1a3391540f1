#pragma once
// A debug port with no board behind it: registers and two memories in arrays, and a "program"
// whose pc moves two bytes an instruction until it reaches a breakpoint, a watched address
// (the core "touches" the word at its pc's offset into RAM), the end, or the interrupt byte.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/debug/stub_port.h"

struct FakePort : sim::debug::DebugPort {
  static constexpr uint32_t kRam = 0x20000000, kFlash = 0x08000000, kSize = 0x1000;
  uint32_t regs[sim::debug::kCoreRegs] = {};
  uint8_t ram[kSize] = {}, flash[kSize] = {};
  uint32_t endPc = kFlash + 0x100;  // reaching it ends the run
  int exitStatus = 0;
  std::string log;  // the calls that change the port, in order
  struct Point {
    sim::debug::PointKind kind;
    uint32_t addr, len;
  };
  std::vector<Point> points;

  // Gives null unless the whole range lies in one of the two arrays. The end is summed in 64 bits:
  // in 32 bits, offset 0x10 plus a len of 0xFFFFFFF0 would wrap to 0 and pass.
  uint8_t* at(uint32_t addr, uint32_t len) {
    for (auto [base, mem] : {std::pair{kRam, ram}, std::pair{kFlash, flash}})
      if (addr >= base && uint64_t(addr - base) + len <= kSize) return mem + (addr - base);
    return nullptr;
  }
  uint32_t reg(sim::debug::CoreReg r) override { return regs[int(r)]; }
  void setReg(sim::debug::CoreReg r, uint32_t v) override { regs[int(r)] = v; }
  bool readMemory(uint32_t addr, uint8_t* bytes, uint32_t len) override {
    uint8_t* p = at(addr, len);
    if (p) std::memcpy(bytes, p, len);
    return p;
  }
  bool writeMemory(uint32_t addr, const uint8_t* bytes, uint32_t len) override {
    uint8_t* p = at(addr, len);
    if (p) std::memcpy(p, bytes, len);
    return p;
  }
  bool flashErase(uint32_t addr, uint32_t len) override {
    // Logged before the range check, so a refused erase shows up too. Offsets count from kFlash,
    // in decimal.
    log += "erase " + std::to_string(addr - kFlash) + "+" + std::to_string(len) + ";";
    uint8_t* p = at(addr, len);
    if (p) std::memset(p, 0xFF, len);
    return p;
  }
  bool flashWrite(uint32_t addr, const uint8_t* bytes, uint32_t len) override {
    log += "flash " + std::to_string(addr - kFlash) + "+" + std::to_string(len) + ";";
    return writeMemory(addr, bytes, len);
  }
  void flashDone() override { log += "done;"; }

  static sim::debug::StopReason stopOf(sim::debug::StopReason::Kind kind,
                                       sim::debug::PointKind point = {}, uint32_t addr = 0,
                                       int status = 0) {
    sim::debug::StopReason s;
    s.kind = kind;
    s.point = point;
    s.addr = addr;
    s.status = status;
    return s;
  }
  // One instruction; the stop it makes, if any.
  bool advance(sim::debug::StopReason& stop) {
    uint32_t& pc = regs[int(sim::debug::CoreReg::Pc)];
    pc += 2;
    for (const Point& p : points) {
      bool code =
          p.kind == sim::debug::PointKind::Software || p.kind == sim::debug::PointKind::Hardware;
      uint32_t touched = kRam + (pc - kFlash);
      if (code ? pc == p.addr : touched >= p.addr && touched < p.addr + p.len) {
        stop =
            stopOf(code ? sim::debug::StopReason::Breakpoint : sim::debug::StopReason::Watchpoint,
                   p.kind, code ? 0 : touched);
        return true;
      }
    }
    if (pc >= endPc) {
      stop = stopOf(sim::debug::StopReason::Exited, {}, 0, exitStatus);
      return true;
    }
    return false;
  }
  sim::debug::StopReason step(bool irq) override {
    log += irq ? "step-irq;" : "step;";
    sim::debug::StopReason stop;
    advance(stop);
    return stop.kind == sim::debug::StopReason::Exited ? stop : sim::debug::StopReason{};
  }
  sim::debug::StopReason resume(const std::function<bool()>& interrupted) override {
    log += "resume;";
    sim::debug::StopReason stop;
    for (int n = 0; n < 4096; ++n) {
      if (interrupted()) return stopOf(sim::debug::StopReason::Interrupted);
      if (advance(stop)) return stop;
    }
    // A pc set far off: the run "ends" all the same.
    return stopOf(sim::debug::StopReason::Exited, {}, 0, exitStatus);
  }
  // Backwards the pc moves two bytes an instruction until a breakpoint or the start of flash,
  // the oldest state; `history` false: none is kept.
  bool history = true;
  std::optional<sim::debug::StopReason> back(bool step) {
    if (!history) return std::nullopt;
    log += step ? "back-step;" : "back;";
    uint32_t& pc = regs[int(sim::debug::CoreReg::Pc)];
    for (;;) {
      if (pc <= kFlash) {
        sim::debug::StopReason stop;
        stop.historyStart = true;
        return stop;
      }
      pc -= 2;
      for (const Point& p : points)
        if (!step && p.kind <= sim::debug::PointKind::Hardware && pc == p.addr)
          return stopOf(sim::debug::StopReason::Breakpoint, p.kind);
      if (step) return sim::debug::StopReason{};
    }
  }
  std::optional<sim::debug::StopReason> reverseStep() override { return back(true); }
  std::optional<sim::debug::StopReason> reverseResume(const std::function<bool()>&) override {
    return back(false);
  }
  bool insertPoint(sim::debug::PointKind k, uint32_t addr, uint32_t len) override {
    points.push_back({k, addr, len});
    return true;
  }
  bool removePoint(sim::debug::PointKind k, uint32_t addr, uint32_t len) override {
    auto it = std::find_if(points.begin(), points.end(), [&](const Point& p) {
      return p.kind == k && p.addr == addr && p.len == len;
    });
    if (it == points.end()) return false;
    points.erase(it);
    return true;
  }
  std::string reset() override {
    log += "reset;";
    regs[int(sim::debug::CoreReg::Pc)] = kFlash;
    return {};
  }
  std::string timeReport() override { return "board time 1.000 ms, 16000 instructions"; }
  void detach() override { log += "detach;"; }
  void kill() override { log += "kill;"; }
};
