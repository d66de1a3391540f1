// The engine alone: the memory map's areas, the core's registers, device windows and the reasons
// a run stops, on hand-assembled code.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "sim/cpu/engine.h"
#include "thumb.h"

namespace {

using sim::cpu::Engine;
using sim::cpu::Reg;
using namespace thumb;

constexpr uint32_t kFlash = sim::kFlashArea.base;
constexpr uint32_t kDevice = 0x40000000;

struct Devices : Engine::Devices {
  std::vector<std::tuple<char, uint32_t, unsigned, uint32_t>> log;
  std::vector<uint32_t> exceptions;
  uint32_t deviceRead(uint32_t addr, unsigned size) override {
    log.push_back({'R', addr, size, 0x1234});
    return 0x1234;
  }
  void deviceWrite(uint32_t addr, unsigned size, uint32_t value) override {
    log.push_back({'W', addr, size, value});
  }
  void coreException(uint32_t intno) override { exceptions.push_back(intno); }
};

struct EngineTest : testing::Test {
  Devices devices;
  Engine engine{devices, {{kDevice, kDevice + 0x400}}};
};

TEST_F(EngineTest, RegistersByNameAndNumber) {
  for (int i = 0; i < int(Reg::Count); ++i) {
    Reg r = Reg(i);
    SCOPED_TRACE(std::string(sim::cpu::regName(r)));
    EXPECT_EQ(sim::cpu::regByName(sim::cpu::regName(r)), r);
  }
  EXPECT_EQ(sim::cpu::regName(Reg::Sp), "sp");
  EXPECT_EQ(sim::cpu::regName(Reg::S31), "s31");
  EXPECT_FALSE(sim::cpu::regByName("r16"));
  // Plain registers keep any value; the special ones keep their implemented bits.
  for (Reg r : {Reg::R0, Reg::R7, Reg::R12, Reg::Lr, Reg::S0, Reg::S31}) {
    engine.setReg(r, 0xC0DE0000u + uint32_t(r));
    EXPECT_EQ(engine.reg(r), 0xC0DE0000u + uint32_t(r)) << sim::cpu::regName(r);
  }
  engine.setReg(Reg::Basepri, 0x1F0);
  EXPECT_EQ(engine.reg(Reg::Basepri), 0xF0u);
  engine.setReg(Reg::Primask, 3);
  EXPECT_EQ(engine.reg(Reg::Primask), 1u);
}

// The translated code has room for all of flash, not the library's 1 GiB default, which every
// flush of the translations would clear.
TEST_F(EngineTest, CodeBufferSizedToFlash) {
  uint32_t bytes = engine.codeBufferBytes();
  if (bytes == 0) GTEST_SKIP() << "this version of the library cannot say";
  EXPECT_EQ(bytes, 64 * sim::kFlashArea.size);
}

// Each area where the memory map has it, wholly and no further; flash also at its boot alias.
TEST_F(EngineTest, AreasAndSpans) {
  for (const sim::MemoryArea* a : sim::kMemoryAreas) {
    SCOPED_TRACE(a->name);
    EXPECT_EQ(engine.span(a->base, a->size), engine.area(*a));
    EXPECT_EQ(engine.span(a->base + a->size - 4, 4), engine.area(*a) + a->size - 4);
    EXPECT_EQ(engine.span(a->base + a->size - 3, 4), nullptr);
    EXPECT_EQ(engine.span(a->base - 1, 2), nullptr);
  }
  EXPECT_EQ(engine.area(sim::kFlashArea)[0], 0xFF);  // erased
  EXPECT_EQ(engine.area(sim::kSramArea)[0], 0);
  engine.area(sim::kFlashArea)[5] = 0x42;
  uint8_t b = 0;
  ASSERT_TRUE(engine.read(sim::kBootAlias + 5, &b, 1));
  EXPECT_EQ(b, 0x42);
}

TEST_F(EngineTest, RunsToAnExitAddress) {
  load(engine, {movs(0, 5), adds(0, 3), kNop, kBranchSelf});
  engine.setExits({kFlash + 6});
  Engine::Stop stop = engine.run(kFlash);
  EXPECT_EQ(stop.kind, Engine::Stop::Exit);
  EXPECT_EQ(stop.pc, kFlash + 6);
  EXPECT_EQ(engine.reg(Reg::R0), 8u);
  // A count stops it as well: one instruction from the start.
  stop = engine.run(kFlash, 1);
  EXPECT_EQ(stop.kind, Engine::Stop::Asked);
  EXPECT_EQ(stop.pc, kFlash + 2);
}

TEST_F(EngineTest, DeviceAccessesReachTheDevicesWithAddressAndSize) {
  // ldr r1, [r0]; str r1, [r0, #4]; strh r1, [r0, #8]; ldrb r2, [r0, #3]
  load(engine, {ldr(1, 0), str(1, 0, 1), 0x8101, 0x78C2, kBranchSelf});
  engine.setReg(Reg::R0, kDevice);
  engine.setExits({kFlash + 8});
  EXPECT_EQ(engine.run(kFlash).kind, Engine::Stop::Exit);
  using Row = std::tuple<char, uint32_t, unsigned, uint32_t>;
  EXPECT_EQ(devices.log, (std::vector<Row>{{'R', kDevice, 4, 0x1234},
                                           {'W', kDevice + 4, 4, 0x1234},
                                           {'W', kDevice + 8, 2, 0x1234},
                                           {'R', kDevice + 3, 1, 0x1234}}));
  EXPECT_EQ(engine.reg(Reg::R2), 0x34u);
}

// Why a run stops, and what it says about the access or instruction.
TEST_F(EngineTest, StopReasons) {
  using A = Engine::Stop::Access;
  struct Row {
    const char* what;
    std::vector<uint16_t> code;
    uint32_t r0;
    Engine::Stop::Kind kind;
    A::Kind access;
    bool unmapped;
    uint32_t addr;
  };
  const Row rows[] = {
      {"wfi", {kWfi, kBranchSelf}, 0, Engine::Stop::Sleep, A::None, false, 0},
      {"wfe", {0xBF20, kBranchSelf}, 0, Engine::Stop::Sleep, A::None, false, 0},
      {"read of nothing",
       {ldr(1, 0)},
       0x30000000,
       Engine::Stop::Refused,
       A::Read,
       true,
       0x30000000},
      {"write of nothing",
       {str(1, 0)},
       0x30000010,
       Engine::Stop::Refused,
       A::Write,
       true,
       0x30000010},
      {"write to flash",
       {str(1, 0)},
       kFlash + 0x100,
       Engine::Stop::Refused,
       A::Write,
       false,
       kFlash + 0x100},
      {"fetch from CCM",
       {bx(0)},
       sim::kCcmArea.base | 1,
       Engine::Stop::Refused,
       A::Fetch,
       false,
       sim::kCcmArea.base},
      {"fetch from nothing",
       {bx(0)},
       0x30000001,
       Engine::Stop::Refused,
       A::Fetch,
       true,
       0x30000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Devices d;
    Engine e{d, {}};
    load(e, row.code);
    e.setReg(Reg::R0, row.r0);
    Engine::Stop stop = e.run(kFlash);
    EXPECT_EQ(stop.kind, row.kind);
    EXPECT_EQ(stop.access.kind, row.access);
    if (row.access != A::None) {
      EXPECT_EQ(stop.access.unmapped, row.unmapped);
      EXPECT_EQ(stop.access.addr, row.addr);
    }
  }
}

// The core exceptions the library reports go to the devices' hook with its numbers; an
// undefined instruction stops the run instead.
TEST_F(EngineTest, CoreExceptionsReachTheHook) {
  struct Stopping : Devices {
    Engine* engine = nullptr;
    void coreException(uint32_t intno) override {
      Devices::coreException(intno);
      engine->requestStop();
    }
  };
  for (auto [code, intno] : {std::pair{kSvc0, Engine::kExcpSvc}, {kBkpt, Engine::kExcpBkpt}}) {
    Stopping d;
    Engine e{d, {}};
    d.engine = &e;
    load(e, {code, kBranchSelf});
    EXPECT_EQ(e.run(kFlash).kind, Engine::Stop::Asked);
    EXPECT_EQ(d.exceptions, std::vector<uint32_t>{intno}) << std::hex << code;
  }
  load(engine, {kNop, kUdf});
  Engine::Stop stop = engine.run(kFlash);
  EXPECT_EQ(stop.kind, Engine::Stop::Undefined);
  EXPECT_TRUE(devices.exceptions.empty());
}

// A stop asked from the block hook ends the run before the block runs.
TEST_F(EngineTest, StopAskedFromTheBlockHook) {
  struct Seen {
    Engine* engine;
    std::vector<uint32_t> blocks;
  } seen{&engine, {}};
  load(engine, {movs(0, 1), b(3), kNop, kNop, adds(0, 1), kBranchSelf});
  engine.onBlock(
      [](uc_struct*, uint64_t addr, uint32_t, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->blocks.push_back(uint32_t(addr));
        if (addr == kFlash + 8) s->engine->requestStop();
      },
      &seen);
  Engine::Stop stop = engine.run(kFlash);
  EXPECT_EQ(stop.kind, Engine::Stop::Asked);
  EXPECT_EQ(stop.pc, kFlash + 8);
  EXPECT_EQ(engine.reg(Reg::R0), 1u);  // the adds did not run
  EXPECT_EQ(seen.blocks, (std::vector<uint32_t>{kFlash, kFlash + 8}));
}

TEST_F(EngineTest, DebugCoverAtItsEdges) {
  EXPECT_FALSE(engine.debugCovers(0, 0xFFFFFFFF));
  engine.cover(0x100, 0x104);
  EXPECT_TRUE(engine.debugCovers(0x103, 0x110));
  EXPECT_TRUE(engine.debugCovers(0x0F0, 0x101));
  EXPECT_FALSE(engine.debugCovers(0x104, 0x110));
  EXPECT_FALSE(engine.debugCovers(0x0F0, 0x100));
  engine.uncover(0x100, 0x104);
  EXPECT_FALSE(engine.debugCovers(0x103, 0x110));
}

}  // namespace
