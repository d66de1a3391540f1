// The interpreter against the emulator library: the same instructions from the same states must
// leave the same registers, flags, memory and device accesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/cpu/elf_image.h"
#include "sim/cpu/engine.h"
#include "sim/cpu/interpreter.h"
#include "thumb.h"

namespace {

using sim::cpu::Engine;
using sim::cpu::Reg;
using sim::cpu::interp::Block;
using sim::cpu::interp::Bus;
using sim::cpu::interp::State;

constexpr uint32_t kFlash = sim::kFlashArea.base;
// Far enough into flash for branches both ways.
constexpr uint32_t kCode = kFlash + 0x80000;
// The test maps 8 KiB of SRAM. makeStart puts RAM pointers from 0x800 to 0xBFC into it, so the
// largest offsets in kRows stay inside: 0xBFC + 4095 is 0x1BFB, and 0x800 - 1020 is 0x404.
constexpr uint32_t kRam = sim::kSramArea.base, kRamBytes = 0x2000;
constexpr uint32_t kDev = 0x40000000, kDevEnd = 0x40000400;

using Access = std::tuple<char, uint32_t, unsigned, uint32_t>;

// The value read depends on how many accesses came before and on the address, so a missing, extra
// or reordered access also shows in the loaded register. Size 4 returns early because the mask
// would need a shift by 32, which is undefined; size 1 gives the mask 0xFF and size 2 gives
// 0xFFFF.
uint32_t deviceValue(size_t seq, uint32_t addr, unsigned size) {
  uint32_t v = uint32_t(seq + 1) * 0x9E3779B9u ^ addr * 0x85EBCA6Bu;
  return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

// The library's side of the device window. Both sides take the sequence number from the length of
// their own log, in which writes count too, so they read equal values just as long as their
// accesses have matched so far.
struct EngineDevices : Engine::Devices {
  std::vector<Access> log;
  uint32_t deviceRead(uint32_t a, unsigned n) override {
    uint32_t v = deviceValue(log.size(), a, n);
    // Logged after the value is worked out, so the sequence number of a read is its own index in
    // the log.
    log.push_back({'R', a, n, v});
    return v;
  }
  void deviceWrite(uint32_t a, unsigned n, uint32_t v) override { log.push_back({'W', a, n, v}); }
  void coreException(uint32_t) override {}
};

// The interpreter's side: the same log format and the same read values as EngineDevices, so that
// the two logs can be compared as a whole. Flash is borrowed from the caller and must outlive the
// bus, while RAM is its own copy.
struct TestBus : Bus {
  std::vector<Access> log;
  // areas[1] keeps a pointer into this buffer, so whatever is assigned to it must have kRamBytes
  // bytes; another size could move the buffer and leave the pointer dangling.
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamBytes);
  explicit TestBus(const uint8_t* flash) {
    // The cast drops const because an area takes a plain pointer. The last member is false here
    // and true for RAM; a store to flash is expected to be refused, as a case of
    // RefusalsLeaveTheStateAlone checks.
    areas[0] = {kFlash, sim::kFlashArea.size, const_cast<uint8_t*>(flash), false};
    areas[1] = {kRam, kRamBytes, ram.data(), true};
    areaCount = 2;
    // The end is exclusive: a word at kDevEnd - 2 reaches past the window and must be refused.
    windows[0] = {kDev, kDevEnd};
    windowCount = 1;
  }
  // Must stay in step with EngineDevices::deviceRead: the same value function, the same point at
  // which the log grows and the same tuple, or every row with a device load would differ.
  uint32_t deviceLoad(uint32_t a, unsigned n) override {
    uint32_t v = deviceValue(log.size(), a, n);
    log.push_back({'R', a, n, v});
    return v;
  }
  void deviceStore(uint32_t a, unsigned n, uint32_t v) override { log.push_back({'W', a, n, v}); }
};

// One block of hand-assembled code; `regs` says which registers need values of a kind:
// pN a pointer into RAM, dN into the device window, sN a small word-multiple offset, aN a shift
// amount, tN a Thumb address in flash; k: RAM words are Thumb addresses (for loads into pc).
struct Row {
  const char* what;
  // Halfwords in the order they stand in memory; a 32-bit instruction takes two, the leading
  // halfword first. The whole vector is decoded as one block.
  std::vector<uint16_t> code;
  const char* regs;
};

// The rows draw their states from one shared generator, so adding, removing or moving a row
// changes the states of those after it. A row's final pc must not lie on an instruction inside its
// own block, since the library is stopped at that address.
const Row kRows[] = {
    {"movs r0, #0", {0x2000}, ""},
    {"movs r1, #255", {0x21FF}, ""},
    {"adds r2, r3, #7", {0x1DDA}, ""},
    {"subs r4, r5, #1", {0x1E6C}, ""},
    {"adds r6, #200", {0x36C8}, ""},
    {"subs r7, #255", {0x3FFF}, ""},
    {"cmp r0, #128", {0x2880}, ""},
    {"adds r0, r1, r2", {0x1888}, ""},
    {"subs r3, r4, r5", {0x1B63}, ""},
    {"movs r0, r1", {0x0008}, ""},
    {"lsls r0, r1, #1", {0x0048}, ""},
    {"lsls r2, r3, #31", {0x07DA}, ""},
    {"lsrs r0, r1, #1", {0x0848}, ""},
    {"lsrs r0, r1, #32", {0x0808}, ""},
    {"asrs r2, r3, #32", {0x101A}, ""},
    {"asrs r2, r3, #5", {0x115A}, ""},
    {"ands r0, r1", {0x4008}, ""},
    {"eors r2, r3", {0x405A}, ""},
    {"lsls r0, r1", {0x4088}, "a1"},
    {"lsrs r2, r3", {0x40DA}, "a3"},
    {"asrs r4, r5", {0x412C}, "a5"},
    {"rors r6, r7", {0x41FE}, "a7"},
    {"adcs r0, r1", {0x4148}, ""},
    {"sbcs r2, r3", {0x419A}, ""},
    {"tst r4, r5", {0x422C}, ""},
    {"rsbs r6, r7, #0", {0x427E}, ""},
    {"cmp r0, r1", {0x4288}, ""},
    {"cmn r2, r3", {0x42DA}, ""},
    {"orrs r4, r5", {0x432C}, ""},
    {"muls r0, r1, r0", {0x4348}, ""},
    {"bics r6, r7", {0x43BE}, ""},
    {"mvns r0, r1", {0x43C8}, ""},
    {"add r0, r8", {0x4440}, ""},
    {"add r8, r1", {0x4488}, ""},
    {"add sp, r2", {0x4495}, ""},
    {"cmp r0, r9", {0x4548}, ""},
    {"cmp r8, r1", {0x4588}, ""},
    {"mov r8, r0", {0x4680}, ""},
    {"mov r0, r12", {0x4660}, ""},
    {"mov sp, r3", {0x469D}, ""},
    {"mov r1, pc", {0x4679}, ""},
    {"add r2, pc", {0x447A}, ""},
    {"add r0, sp, #16", {0xA804}, ""},
    {"add sp, #64", {0xB010}, ""},
    {"sub sp, #12", {0xB083}, ""},
    {"adr r0, .+8", {0xA001}, ""},
    {"add r3, pc, #12", {0xA303}, ""},
    {"and.w r0, r1, #0xFF", {0xF001, 0x00FF}, ""},
    {"ands.w r0, r1, #0x80000000", {0xF011, 0x4000}, ""},
    {"ands.w r0, r1, #0x7F000000", {0xF011, 0x40FE}, ""},
    {"ands.w r0, r1, #0x00FF00FF", {0xF011, 0x10FF}, ""},
    {"ands.w r0, r1, #0xFFFFFFFF", {0xF011, 0x30FF}, ""},
    {"bics.w r2, r3, #0x3FC00", {0xF433, 0x327F}, ""},
    {"orr.w r4, r5, #0xAB00AB00", {0xF045, 0x24AB}, ""},
    {"orrs.w r4, r5, #0x100", {0xF455, 0x7480}, ""},
    {"orn r6, r7, #1", {0xF067, 0x0601}, ""},
    {"orns r6, r7, #0x80000000", {0xF077, 0x4600}, ""},
    {"mov.w r0, #0x55555555", {0xF04F, 0x3055}, ""},
    {"movs.w r0, #0xFF000000", {0xF05F, 0x407F}, ""},
    {"movs.w r0, #0x40", {0xF05F, 0x0040}, ""},
    {"mvns.w r1, #0", {0xF07F, 0x0100}, ""},
    {"mvns.w r1, #0x80000000", {0xF07F, 0x4100}, ""},
    {"eors.w r8, r9, #0x1000", {0xF499, 0x5880}, ""},
    {"teq r0, #0x80000000", {0xF090, 0x4F00}, ""},
    {"teq r0, #5", {0xF090, 0x0F05}, ""},
    {"tst.w r1, #1", {0xF011, 0x0F01}, ""},
    {"tst.w r1, #0xC0000000", {0xF011, 0x4F40}, ""},
    {"add.w r0, r1, #0x7F000000", {0xF101, 0x40FE}, ""},
    {"adds.w r0, r1, #1", {0xF111, 0x0001}, ""},
    {"adds.w r0, r1, #0x80000000", {0xF111, 0x4000}, ""},
    {"adcs.w r0, r1, #0xFF", {0xF151, 0x00FF}, ""},
    {"subs.w r2, r3, #0x80000000", {0xF1B3, 0x4200}, ""},
    {"subs.w r2, r3, #1", {0xF1B3, 0x0201}, ""},
    {"sbcs.w r4, r5, #1", {0xF175, 0x0401}, ""},
    {"sbc.w r4, r5, #0", {0xF165, 0x0400}, ""},
    {"rsbs.w r6, r7, #0", {0xF1D7, 0x0600}, ""},
    {"rsb.w r6, r7, #0x100", {0xF5C7, 0x7680}, ""},
    {"cmp.w r0, #0x80000000", {0xF1B0, 0x4F00}, ""},
    {"cmp.w r0, #1", {0xF1B0, 0x0F01}, ""},
    {"cmn.w r1, #0x100", {0xF511, 0x7F80}, ""},
    {"cmn.w r1, #0x80000000", {0xF111, 0x4F00}, ""},
    {"add.w sp, sp, #8", {0xF10D, 0x0D08}, ""},
    {"sub.w sp, sp, #16", {0xF1AD, 0x0D10}, ""},
    {"addw r0, r1, #0xFFF", {0xF601, 0x70FF}, ""},
    {"subw r2, r3, #1", {0xF2A3, 0x0201}, ""},
    {"addw r0, sp, #100", {0xF20D, 0x0064}, ""},
    {"addw r0, pc, #10", {0xF20F, 0x000A}, ""},
    {"subw r0, pc, #10", {0xF2AF, 0x000A}, ""},
    {"movw r0, #0xABCD", {0xF64A, 0x30CD}, ""},
    {"movt r0, #0x1234", {0xF2C1, 0x2034}, ""},
    {"movw r9, #0", {0xF240, 0x0900}, ""},
    {"movt r12, #0xFFFF", {0xF6CF, 0x7CFF}, ""},
    {"sbfx r0, r1, #3, #5", {0xF341, 0x00C4}, ""},
    {"sbfx r0, r1, #0, #32", {0xF341, 0x001F}, ""},
    {"sbfx r0, r1, #31, #1", {0xF341, 0x70C0}, ""},
    {"ubfx r0, r1, #0, #32", {0xF3C1, 0x001F}, ""},
    {"ubfx r2, r3, #31, #1", {0xF3C3, 0x72C0}, ""},
    {"ubfx r2, r3, #4, #12", {0xF3C3, 0x120B}, ""},
    {"bfi r0, r1, #8, #8", {0xF361, 0x200F}, ""},
    {"bfi r0, r1, #0, #32", {0xF361, 0x001F}, ""},
    {"bfi r0, r1, #31, #1", {0xF361, 0x70DF}, ""},
    {"bfc r2, #0, #32", {0xF36F, 0x021F}, ""},
    {"bfc r2, #4, #1", {0xF36F, 0x1204}, ""},
    {"and.w r0, r1, r2, lsl #3", {0xEA01, 0x00C2}, ""},
    {"ands.w r0, r1, r2, lsr #32", {0xEA11, 0x0012}, ""},
    {"ands.w r0, r1, r2, asr #1", {0xEA11, 0x0062}, ""},
    {"ands.w r0, r1, r2, asr #32", {0xEA11, 0x0022}, ""},
    {"ands.w r0, r1, r2, lsl #0", {0xEA11, 0x0002}, ""},
    {"orrs.w r3, r4, r5, ror #7", {0xEA54, 0x13F5}, ""},
    {"orrs.w r3, r4, r5, rrx", {0xEA54, 0x0335}, ""},
    {"lsls.w r0, r1, #31", {0xEA5F, 0x70C1}, ""},
    {"lsrs.w r0, r1, #32", {0xEA5F, 0x0011}, ""},
    {"asrs.w r0, r1, #1", {0xEA5F, 0x0061}, ""},
    {"rors.w r0, r1, #1", {0xEA5F, 0x0071}, ""},
    {"rrxs r0, r1", {0xEA5F, 0x0031}, ""},
    {"mvns.w r0, r1, asr #32", {0xEA7F, 0x0021}, ""},
    {"mvn.w r0, r1, lsl #4", {0xEA6F, 0x1001}, ""},
    {"adds.w r0, r1, r2, lsl #1", {0xEB11, 0x0042}, ""},
    {"adcs.w r0, r1, r2, lsr #2", {0xEB51, 0x0092}, ""},
    {"subs.w r0, r1, r2, asr #3", {0xEBB1, 0x00E2}, ""},
    {"sbcs.w r0, r1, r2", {0xEB71, 0x0002}, ""},
    {"rsbs r0, r1, r2, lsl #4", {0xEBD1, 0x1002}, ""},
    {"rsb r0, r1, r2, ror #4", {0xEBC1, 0x1032}, ""},
    {"cmp.w r0, r1, lsl #2", {0xEBB0, 0x0F81}, ""},
    {"cmn.w r0, r1, rrx", {0xEB10, 0x0F31}, ""},
    {"teq.w r0, r1", {0xEA90, 0x0F01}, ""},
    {"teq.w r0, r1, lsr #32", {0xEA90, 0x0F11}, ""},
    {"tst.w r0, r1, ror #16", {0xEA10, 0x4F31}, ""},
    {"bics.w r0, r1, r2, lsr #5", {0xEA31, 0x1052}, ""},
    {"orn r0, r1, r2", {0xEA61, 0x0002}, ""},
    {"orns r0, r1, r2, asr #32", {0xEA71, 0x0022}, ""},
    {"eors.w r0, r1, r2, lsl #31", {0xEA91, 0x70C2}, ""},
    {"add.w r0, sp, r1, lsl #2", {0xEB0D, 0x0081}, ""},
    {"sub.w sp, sp, r1, lsl #2", {0xEBAD, 0x0D81}, ""},
    {"mov.w r0, r1", {0xEA4F, 0x0001}, ""},
    {"movs.w r0, r1", {0xEA5F, 0x0001}, ""},
    {"mov.w sp, r1", {0xEA4F, 0x0D01}, ""},
    {"lsl.w r0, r1, r2", {0xFA01, 0xF002}, "a2"},
    {"lsls.w r0, r1, r2", {0xFA11, 0xF002}, "a2"},
    {"lsrs.w r0, r1, r2", {0xFA31, 0xF002}, "a2"},
    {"asrs.w r0, r1, r2", {0xFA51, 0xF002}, "a2"},
    {"rors.w r0, r1, r2", {0xFA71, 0xF002}, "a2"},
    {"ror.w r0, r1, r2", {0xFA61, 0xF002}, "a2"},
    {"mul r0, r1, r2", {0xFB01, 0xF002}, ""},
    {"mla r0, r1, r2, r3", {0xFB01, 0x3002}, ""},
    {"mls r0, r1, r2, r3", {0xFB01, 0x3012}, ""},
    {"umull r0, r1, r2, r3", {0xFBA2, 0x0103}, ""},
    {"smull r0, r1, r2, r3", {0xFB82, 0x0103}, ""},
    {"umlal r0, r1, r2, r3", {0xFBE2, 0x0103}, ""},
    {"smlal r0, r1, r2, r3", {0xFBC2, 0x0103}, ""},
    {"umull r2, r3, r2, r3", {0xFBA2, 0x2303}, ""},
    {"udiv r0, r1, r2", {0xFBB1, 0xF0F2}, ""},
    {"sdiv r0, r1, r2", {0xFB91, 0xF0F2}, ""},
    {"clz r0, r1", {0xFAB1, 0xF081}, ""},
    {"rbit r0, r1", {0xFA91, 0xF0A1}, ""},
    {"rev.w r0, r1", {0xFA91, 0xF081}, ""},
    {"rev16.w r0, r1", {0xFA91, 0xF091}, ""},
    {"revsh.w r0, r1", {0xFA91, 0xF0B1}, ""},
    {"rev r0, r1", {0xBA08}, ""},
    {"rev16 r2, r3", {0xBA5A}, ""},
    {"revsh r4, r5", {0xBAEC}, ""},
    {"uxtb r0, r1", {0xB2C8}, ""},
    {"uxth r0, r1", {0xB288}, ""},
    {"sxtb r0, r1", {0xB248}, ""},
    {"sxth r0, r1", {0xB208}, ""},
    {"uxtb.w r0, r1, ror #8", {0xFA5F, 0xF091}, ""},
    {"uxth.w r0, r1, ror #16", {0xFA1F, 0xF0A1}, ""},
    {"sxtb.w r0, r1, ror #24", {0xFA4F, 0xF0B1}, ""},
    {"sxth.w r0, r1, ror #8", {0xFA0F, 0xF091}, ""},
    {"uxtab r0, r1, r2, ror #16", {0xFA51, 0xF0A2}, ""},
    {"uxtah r0, r1, r2", {0xFA11, 0xF082}, ""},
    {"sxtab r0, r1, r2, ror #8", {0xFA41, 0xF092}, ""},
    {"sxtah r0, r1, r2, ror #24", {0xFA01, 0xF0B2}, ""},
    {"nop", {0xBF00}, ""},
    {"nop.w", {0xF3AF, 0x8000}, ""},
    {"dmb sy", {0xF3BF, 0x8F5F}, ""},
    {"dsb sy", {0xF3BF, 0x8F4F}, ""},
    {"isb sy", {0xF3BF, 0x8F6F}, ""},
    {"ldr r0, [r1, #4]", {0x6848}, "p1"},
    {"str r0, [r1, #124]", {0x67C8}, "p1"},
    {"ldrb r0, [r1, #31]", {0x7FC8}, "p1"},
    {"strb r0, [r1, #3]", {0x70C8}, "p1"},
    {"ldrh r0, [r1, #62]", {0x8FC8}, "p1"},
    {"strh r0, [r1, #2]", {0x8048}, "p1"},
    {"ldr r0, [r1, r2]", {0x5888}, "p1 s2"},
    {"str r0, [r1, r2]", {0x5088}, "p1 s2"},
    {"ldrb r0, [r1, r2]", {0x5C88}, "p1 s2"},
    {"strb r0, [r1, r2]", {0x5488}, "p1 s2"},
    {"ldrh r0, [r1, r2]", {0x5A88}, "p1 s2"},
    {"strh r0, [r1, r2]", {0x5288}, "p1 s2"},
    {"ldrsb r0, [r1, r2]", {0x5688}, "p1 s2"},
    {"ldrsh r0, [r1, r2]", {0x5E88}, "p1 s2"},
    {"str r0, [sp, #8]", {0x9002}, "p13"},
    {"ldr r0, [sp, #1020]", {0x98FF}, "p13"},
    {"ldr r0, [pc, #8]", {0x4802}, ""},
    {"ldr r0, [pc, #4]", {0x4801}, ""},
    {"ldr.w r0, [r1, #4092]", {0xF8D1, 0x0FFC}, "p1"},
    {"ldr r0, [r1, #-4]", {0xF851, 0x0C04}, "p1"},
    {"ldr r0, [r1, #4]!", {0xF851, 0x0F04}, "p1"},
    {"ldr r0, [r1], #-8", {0xF851, 0x0908}, "p1"},
    {"ldrb.w r0, [r1, #4095]", {0xF891, 0x0FFF}, "p1"},
    {"ldrsb.w r0, [r1, #-255]", {0xF911, 0x0CFF}, "p1"},
    {"ldrsb.w r0, [r1, #7]", {0xF991, 0x0007}, "p1"},
    {"ldrsh.w r0, [r1, #2]!", {0xF931, 0x0F02}, "p1"},
    {"ldrsh.w r0, [r1, #30]", {0xF9B1, 0x001E}, "p1"},
    {"ldrh.w r0, [r1], #2", {0xF831, 0x0B02}, "p1"},
    {"str.w r0, [r1, #8]", {0xF8C1, 0x0008}, "p1"},
    {"str r0, [r1, #-4]!", {0xF841, 0x0D04}, "p1"},
    {"strb r0, [r1], #1", {0xF801, 0x0B01}, "p1"},
    {"strh.w r0, [r1, #-2]", {0xF821, 0x0C02}, "p1"},
    {"strh r0, [r1, #2]!", {0xF821, 0x0F02}, "p1"},
    {"ldr.w r0, [r1, r2, lsl #2]", {0xF851, 0x0022}, "p1 s2"},
    {"ldrb.w r0, [r1, r2, lsl #3]", {0xF811, 0x0032}, "p1 s2"},
    {"ldrsh.w r0, [r1, r2, lsl #1]", {0xF931, 0x0012}, "p1 s2"},
    {"ldrsb.w r0, [r1, r2]", {0xF911, 0x0002}, "p1 s2"},
    {"str.w r0, [r1, r2, lsl #1]", {0xF841, 0x0012}, "p1 s2"},
    {"strb.w r0, [r1, r2]", {0xF801, 0x0002}, "p1 s2"},
    {"strh.w r0, [r1, r2, lsl #2]", {0xF821, 0x0022}, "p1 s2"},
    {"ldr.w sp, [sp, #4]", {0xF8DD, 0xD004}, "p13"},
    {"ldr.w r0, [pc, #-4]", {0xF85F, 0x0004}, ""},
    {"ldrsh.w r0, [pc, #6]", {0xF9BF, 0x0006}, ""},
    {"ldrb.w r0, [pc, #-3]", {0xF81F, 0x0003}, ""},
    {"ldrd r0, r1, [r2, #8]", {0xE9D2, 0x0102}, "p2"},
    {"ldrd r0, r1, [r2], #-8", {0xE872, 0x0102}, "p2"},
    {"ldrd r0, r1, [r2, #-16]!", {0xE972, 0x0104}, "p2"},
    {"strd r0, r1, [r2, #4]!", {0xE9E2, 0x0101}, "p2"},
    {"strd r0, r1, [r2], #12", {0xE8E2, 0x0103}, "p2"},
    {"strd r0, r1, [r2, #-1020]", {0xE942, 0x01FF}, "p2"},
    {"ldrd r0, r1, [pc, #8]", {0xE9DF, 0x0102}, ""},
    {"ldmia r0!, {r1, r2, r3}", {0xC80E}, "p0"},
    {"ldmia r0, {r0, r1}", {0xC803}, "p0"},
    {"ldmia r1, {r0, r1, r2}", {0xC907}, "p1"},
    {"stmia r0!, {r0, r1}", {0xC003}, "p0"},
    {"stmia r1!, {r2, r3, r4}", {0xC11C}, "p1"},
    {"ldmia.w r0!, {r1, r5, r9}", {0xE8B0, 0x0222}, "p0"},
    {"ldmia.w r0, {r0, r5, r9}", {0xE890, 0x0221}, "p0"},
    {"ldmdb r0!, {r1-r3}", {0xE930, 0x000E}, "p0"},
    {"ldmdb r0, {r0, r1}", {0xE910, 0x0003}, "p0"},
    {"stmdb r0!, {r1, r2}", {0xE920, 0x0006}, "p0"},
    {"stmia.w r0, {r0, r1, r2}", {0xE880, 0x0007}, "p0"},
    {"stmdb.w r0, {r0, r12, lr}", {0xE900, 0x5001}, "p0"},
    {"push {r0, r1, lr}", {0xB503}, "p13"},
    {"push {r7}", {0xB480}, "p13"},
    {"pop {r0, r1}", {0xBC03}, "p13"},
    {"push.w {r4-r11, lr}", {0xE92D, 0x4FF0}, "p13"},
    {"pop.w {r4-r11}", {0xE8BD, 0x0FF0}, "p13"},
    {"pop {r0, pc}", {0xBD01}, "p13 k"},
    {"pop.w {r4, r5, pc}", {0xE8BD, 0x8030}, "p13 k"},
    {"pop {pc}", {0xBD00}, "p13 k"},
    {"ldr pc, [sp], #4", {0xF85D, 0xFB04}, "p13 k"},
    {"ldr.w pc, [r0, #4]", {0xF8D0, 0xF004}, "p0 k"},
    {"ldm r0, {r1, pc}", {0xE890, 0x8002}, "p0 k"},
    {"ldr r0, [r1]", {0x6808}, "d1"},
    {"str r0, [r1, #4]", {0x6048}, "d1"},
    {"ldrb r0, [r1, #3]", {0x78C8}, "d1"},
    {"ldrsb r0, [r1, r2]", {0x5688}, "d1 s2"},
    {"ldrsh r0, [r1, r2]", {0x5E88}, "d1 s2"},
    {"strh r0, [r1, #6]", {0x80C8}, "d1"},
    {"strb.w r0, [r1, #-1]", {0xF801, 0x0C01}, "d1"},
    {"ldrd r0, r1, [r2, #8]", {0xE9D2, 0x0102}, "d2"},
    {"strd r0, r1, [r2], #8", {0xE8E2, 0x0102}, "d2"},
    {"ldmia r0!, {r1-r3}", {0xC80E}, "d0"},
    {"stmia r0!, {r1-r3}", {0xC00E}, "d0"},
    {"push {r0, r1}", {0xB403}, "d13"},
    {"pop {r2, r3}", {0xBC0C}, "d13"},
    {"tbb [r0, r1]", {0xE8D0, 0xF001}, "d0 s1"},
    {"tbh [r0, r1, lsl #1]", {0xE8D0, 0xF011}, "d0 s1"},
    {"nop; ldr r0, [pc, #4]", {0xBF00, 0x4801}, ""},
    {"nop; ldr.w r0, [pc, #-4]", {0xBF00, 0xF85F, 0x0004}, ""},
    {"nop; ldrd r0, r1, [pc, #8]", {0xBF00, 0xE9DF, 0x0102}, ""},
    {"nop; adr r0, .+8", {0xBF00, 0xF20F, 0x0006}, ""},
    {"nop; addw r0, pc, #10", {0xBF00, 0xF20F, 0x000A}, ""},
    {"nop; add r2, pc", {0xBF00, 0x447A}, ""},
    {"nop; tbb [pc, r0]", {0xBF00, 0xE8DF, 0xF000}, "s0"},
    {"nop; tbh [pc, r0, lsl #1]", {0xBF00, 0xE8DF, 0xF010}, "s0"},
    {"ldr r0, [r1]; adds r2, #1; str r0, [r1, #4]; cmp r2, r3; bne .-10 (before the block: an exit "
     "inside would stop the library early)",
     {0x6808, 0x3201, 0x6048, 0x429A, 0xD1F9},
     "d1"},
    {"b .+8", {0xE002}, ""},
    {"b .-2040", {0xE402}, ""},
    {"b.w .+1000", {0xF000, 0xB9F2}, ""},
    {"b.w .-1000", {0xF7FF, 0xBE0A}, ""},
    {"b.w .+100000", {0xF018, 0xBB4E}, ""},
    {"bl .+2000", {0xF000, 0xFBE6}, ""},
    {"bl .-4", {0xF7FF, 0xFFFC}, ""},
    {"bl .-400000", {0xF79E, 0xFABE}, ""},
    {"beq .+10", {0xD003}, ""},
    {"bne .+10", {0xD103}, ""},
    {"bcs .+10", {0xD203}, ""},
    {"bcc .+10", {0xD303}, ""},
    {"bmi .+10", {0xD403}, ""},
    {"bpl .+10", {0xD503}, ""},
    {"bvs .+10", {0xD603}, ""},
    {"bvc .+10", {0xD703}, ""},
    {"bhi .+10", {0xD803}, ""},
    {"bls .+10", {0xD903}, ""},
    {"bge .+10", {0xDA03}, ""},
    {"blt .+10", {0xDB03}, ""},
    {"bgt .+10", {0xDC03}, ""},
    {"ble .-200", {0xDD9A}, ""},
    {"beq.w .+300", {0xF000, 0x8094}, ""},
    {"bne.w .-300", {0xF47F, 0xAF68}, ""},
    {"bcs.w .+3000", {0xF080, 0x85DA}, ""},
    {"bcc.w .+3000", {0xF0C0, 0x85DA}, ""},
    {"bmi.w .+3000", {0xF100, 0x85DA}, ""},
    {"bpl.w .+3000", {0xF140, 0x85DA}, ""},
    {"bvs.w .+3000", {0xF180, 0x85DA}, ""},
    {"bvc.w .+3000", {0xF1C0, 0x85DA}, ""},
    {"bhi.w .+3000", {0xF200, 0x85DA}, ""},
    {"bls.w .+3000", {0xF240, 0x85DA}, ""},
    {"bge.w .+3000", {0xF280, 0x85DA}, ""},
    {"blt.w .+3000", {0xF2C0, 0x85DA}, ""},
    {"bgt.w .-3000", {0xF73F, 0xAA22}, ""},
    {"ble.w .+400000", {0xF361, 0xA53E}, ""},
    {"cbz r0, .+20", {0xB140}, ""},
    {"cbnz r0, .+20", {0xB940}, ""},
    {"cbz r7, .+130", {0xB3FF}, ""},
    {"cbnz r3, .+4", {0xB903}, ""},
    {"bx r0", {0x4700}, "t0"},
    {"blx r0", {0x4780}, "t0"},
    {"bx lr", {0x4770}, "t14"},
    {"blx r9", {0x47C8}, "t9"},
    {"mov pc, r0", {0x4687}, "t0"},
    {"add pc, r1", {0x448F}, "t1"},
    {"cmp r0, r1; bgt .+40", {0x4288, 0xDC12}, ""},
    {"tbb [pc, r0]", {0xE8DF, 0xF000}, "s0"},
    {"tbh [pc, r0, lsl #1]", {0xE8DF, 0xF010}, "s0"},
    {"tbb [r1, r2]", {0xE8D1, 0xF002}, "p1 s2"},
    {"tbh [r1, r2, lsl #1]", {0xE8D1, 0xF012}, "p1 s2"},
    {"it eq; addeq r0, r0, #1", {0xBF08, 0x3001}, ""},
    {"it ne; addne r0, r0, #1", {0xBF18, 0x3001}, ""},
    {"it cs; movcs r1, #5", {0xBF28, 0x2105}, ""},
    {"it cc; lslcc r2, r2, #1", {0xBF38, 0x0052}, ""},
    {"it mi; cmpmi r3, #0", {0xBF48, 0x2B00}, ""},
    {"it pl; addpl.w r4, r4, #1", {0xBF58, 0xF104, 0x0401}, ""},
    {"it vs; ldrvs r5, [r6]", {0xBF68, 0x6835}, "p6"},
    {"it vc; strvc r5, [r6]", {0xBF78, 0x6035}, "p6"},
    {"it hi; addhi r0, r0, r1", {0xBF88, 0x1840}, ""},
    {"it ls; subls r0, r0, r1", {0xBF98, 0x1A40}, ""},
    {"it ge; mvnge r0, r1", {0xBFA8, 0x43C8}, ""},
    {"it lt; rsblt r0, r1, #0", {0xBFB8, 0x4248}, ""},
    {"it gt; mulgt r0, r1, r0", {0xBFC8, 0x4348}, ""},
    {"it le; negle r0, r1", {0xBFD8, 0x4248}, ""},
    {"itt eq; addeq r0, r0, #1; moveq r1, #5", {0xBF04, 0x3001, 0x2105}, ""},
    {"ite ne; addne r0, r0, #1; moveq r1, #5", {0xBF14, 0x3001, 0x2105}, ""},
    {"itt cs; cmpcs r0, r1; addcs r2, r2, #1", {0xBF24, 0x4288, 0x3201}, ""},
    {"ite cc; cmpcc r0, r1; addcs r2, r2, #1", {0xBF34, 0x4288, 0x3201}, ""},
    {"ittt mi; addmi r0, r0, #1; lslmi r1, r1, #1; subsmi.w r2, r2, #1",
     {0xBF42, 0x3001, 0x0049, 0xF1B2, 0x0201},
     ""},
    {"itte pl; addpl r0, r0, #1; lslpl r1, r1, #1; submi r2, r2, #1",
     {0xBF5A, 0x3001, 0x0049, 0x3A01},
     ""},
    {"itet vs; addvs r0, r0, #1; lslvc r1, r1, #1; subvs r2, r2, #1",
     {0xBF6A, 0x3001, 0x0049, 0x3A01},
     ""},
    {"itee vc; addvc r0, r0, #1; lslvs r1, r1, #1; subvs r2, r2, #1",
     {0xBF72, 0x3001, 0x0049, 0x3A01},
     ""},
    {"itttt hi; addhi r0, r0, #1; lslhi r1, r1, #1; subhi r2, r2, #1; eorhi r3, r3, r4",
     {0xBF81, 0x3001, 0x0049, 0x3A01, 0x4063},
     ""},
    {"ittte ls; addls r0, r0, #1; lslls r1, r1, #1; subls r2, r2, #1; eorhi r3, r3, r4",
     {0xBF9D, 0x3001, 0x0049, 0x3A01, 0x4063},
     ""},
    {"ittet ge; addge r0, r0, #1; lslge r1, r1, #1; sublt r2, r2, #1; eorge r3, r3, r4",
     {0xBFA5, 0x3001, 0x0049, 0x3A01, 0x4063},
     ""},
    {"ittee lt; addlt r0, r0, #1; lsllt r1, r1, #1; subge r2, r2, #1; eorge r3, r3, r4",
     {0xBFB9, 0x3001, 0x0049, 0x3A01, 0x4063},
     ""},
    {"itett gt; addgt r0, r0, #1; lslle r1, r1, #1; subgt r2, r2, #1; eorgt r3, r3, r4",
     {0xBFC9, 0x3001, 0x0049, 0x3A01, 0x4063},
     ""},
    {"itete le; addle r0, r0, #1; lslgt r1, r1, #1; suble r2, r2, #1; eorgt r3, r3, r4",
     {0xBFD5, 0x3001, 0x0049, 0x3A01, 0x4063},
     ""},
    {"iteet eq; addeq r0, r0, #1; lslne r1, r1, #1; subne r2, r2, #1; eoreq r3, r3, r4",
     {0xBF0D, 0x3001, 0x0049, 0x3A01, 0x4063},
     ""},
    {"iteee ne; addne r0, r0, #1; lsleq r1, r1, #1; subeq r2, r2, #1; eoreq r3, r3, r4",
     {0xBF11, 0x3001, 0x0049, 0x3A01, 0x4063},
     ""},
    {"itee eq; cmpeq r0, r1; movne r2, #1; movne r3, #1", {0xBF0E, 0x4288, 0x2201, 0x2301}, ""},
    {"ite gt; movgt.w r0, #0x80000000; addle.w r0, r1, r2, lsl #3",
     {0xBFCC, 0xF04F, 0x4000, 0xEB01, 0x00C2},
     ""},
    {"itt ge; adcsge.w r0, r1, r2; sbcge r3, r3, r4", {0xBFA4, 0xEB51, 0x0002, 0x41A3}, ""},
    {"itt eq; moveq r0, r1; bxeq lr", {0xBF04, 0x4608, 0x4770}, "t14"},
    {"it ne; bxne lr", {0xBF18, 0x4770}, "t14"},
    {"it ne; popne {r0, pc}", {0xBF18, 0xBD01}, "p13 k"},
    {"it eq; beq.w .+100", {0xBF08, 0xF000, 0xB830}, ""},
    {"ite ne; movne r0, #1; bleq .+1000", {0xBF14, 0x2001, 0xF000, 0xF9F2}, ""},
};

// One 16-bit mask for each kind, bit i standing for register i. If a register were in several
// masks, the last one tested in makeStart would win.
struct Kinds {
  uint16_t ptr = 0, dev = 0, small = 0, amount = 0, target = 0;
  bool popTargets = false;
};

// Splits the words at spaces: "p1 s2" gives ptr = 0x0002 and small = 0x0004, "p13 k" gives ptr =
// 0x2000 and popTargets. An empty string leaves all masks at zero, so every register gets a random
// or edge value.
Kinds kindsOf(const char* regs) {
  Kinds k;
  std::istringstream in(regs);
  std::string t;
  while (in >> t) {
    // Tested before the number is parsed, because std::stoi throws on the empty rest of "k".
    if (t == "k") {
      k.popTargets = true;
      continue;
    }
    uint16_t bit = uint16_t(1u << std::stoi(t.substr(1)));
    switch (t[0]) {
      case 'p':
        k.ptr |= bit;
        break;
      case 'd':
        k.dev |= bit;
        break;
      case 's':
        k.small |= bit;
        break;
      case 'a':
        k.amount |= bit;
        break;
      // Reached by 't', and by any other letter too, so a mistyped kind silently becomes a branch
      // target.
      default:
        k.target |= bit;
        break;
    }
  }
  return k;
}

// A starting state given alike to both sides. nzcv holds N in bit 3 down to V in bit 0, so that a
// shift by 28 puts the flags where the APSR has them.
struct Start {
  uint32_t r[16];
  uint32_t nzcv;
  std::vector<uint8_t> ram;
};

// Builds state number `index` of a row. The flags follow from the index alone, while registers and
// RAM come from the generator, which is passed by reference and moves on with every call.
Start makeStart(std::mt19937& rng, const Kinds& k, unsigned index) {
  static const uint32_t edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  // A shift by register uses the low byte of the amount, so 256 must act as 0, 257 as 1 and
  // 0xFFFFFF20 as 32. The values 31, 32 and 33 lie on either side of the point where the result
  // and the carry change their rule.
  static const uint32_t amounts[] = {0, 1, 2, 7, 31, 32, 33, 64, 255, 256, 257, 0xFFFFFF20};
  Start s;
  for (unsigned i = 0; i < 15; ++i) {
    // About one register in three gets an edge value, where carry, overflow and sign change. The
    // draw is made even if a kind replaces the value just below.
    uint32_t v = rng() % 3 == 0 ? edges[rng() % 5] : uint32_t(rng());
    if (k.ptr >> i & 1) v = kRam + 0x800 + 4 * (rng() % 256);
    // Word-aligned from 0x100 to 0x1FC in the window of 0x400 bytes, which leaves room on both
    // sides for the offsets, pushes and pops of the device rows.
    if (k.dev >> i & 1) v = kDev + 0x100 + 4 * (rng() % 64);
    // Multiples of 4 from 0 to 28, so an aligned base plus this offset stays aligned, whatever
    // left shift the instruction applies to it.
    if (k.small >> i & 1) v = 4 * (rng() % 8);
    if (k.amount >> i & 1) v = amounts[rng() % 12];
    // Bit 0 is set because a branch to an even address is refused by the interpreter. The targets
    // start 0x400 past kCode, clear of the code placed there.
    if (k.target >> i & 1) v = (kCode + 0x400 + 2 * (rng() % 256)) | 1;
    s.r[i] = v;
  }
  s.r[15] = kCode;
  // Goes through all 16 flag combinations in turn, so each condition is met both holding and
  // failing.
  s.nzcv = index % 16;
  s.ram.resize(kRamBytes);
  for (uint32_t a = 0; a < kRamBytes; a += 4) {
    uint32_t w = uint32_t(rng());
    // Every word of RAM becomes a Thumb address, since the word that ends up in pc depends on the
    // random pointer and on the register list.
    if (k.popTargets) w = (kCode + 0x400 + 2 * (rng() % 256)) | 1;
    std::memcpy(&s.ram[a], &w, 4);
  }
  return s;
}

// Gives what is needed to replay a failing state by hand: the flags in decimal and r0 to r14 in
// hex. r15 is left out because it starts at kCode in every state, and the RAM contents are not
// printed.
std::string describe(const Row& row, const Start& st) {
  std::ostringstream o;
  o << row.what << " from nzcv=" << st.nzcv << std::hex;
  for (int i = 0; i < 15; ++i) o << " r" << std::dec << i << std::hex << "=" << st.r[i];
  return o.str();
}

// Holds the library's core for the whole test, while the interpreter gets a new bus for each
// state. `devices` is declared before `engine` because members are built in that order and the
// engine is constructed with a reference to it.
struct Differential : testing::Test {
  EngineDevices devices;
  Engine engine{devices, {{kDev, kDevEnd}}};

  // Every row goes to the same address, so what the library translated there for the row before
  // has to be dropped after the new code is written, or the old instructions could run again.
  void place(const std::vector<uint16_t>& code) {
    // Not erased: literal loads must see which word they read.
    uint8_t* at = engine.span(kCode, 0x100);
    // 37 is odd, so the 256 bytes take 256 different values (5, 42, 79 and so on), and a literal
    // load that is off by even one byte gives another result.
    for (unsigned i = 0; i < 0x100; ++i) at[i] = uint8_t(i * 37 + 5);
    thumb::load(engine, code, kCode);
    engine.dropAllCode();
  }
  // Both from `st`: false where the interpreter refused (nothing to compare then).
  bool compare(const Row& row, const Block& block, Start st, std::string& failure) {
    // The bus reads flash from the engine's own memory, so both sides see the bytes that place()
    // wrote. RAM is separate for each, so that their stores can be compared afterwards.
    TestBus bus(engine.area(sim::kFlashArea));
    // r15 is not set here: the library gets its start address from run(kCode, ...) below and the
    // interpreter from st.r[15], which makeStart set to kCode.
    for (int i = 0; i < 15; ++i) {
      engine.setReg(Reg(i), st.r[i]);
      st.r[i] = engine.reg(Reg(i));  // as the core holds them (sp's low bits)
    }
    engine.setFlags(st.nzcv);
    std::memcpy(engine.span(kRam, kRamBytes), st.ram.data(), kRamBytes);
    bus.ram = st.ram;
    // The bus is new and its log empty, so the library's log has to restart at zero as well: the
    // values read from devices depend on its length.
    devices.log.clear();

    State s;
    std::memcpy(s.r, st.r, sizeof s.r);
    s.apsr = st.nzcv << 28;
    // The interpreter goes first because its final pc is the address at which the library is then
    // told to stop.
    Block::Outcome out = block.run(s, bus);
    // Left before the library runs. The engine's registers, flags and RAM are already changed,
    // which does no harm because the next call sets them all again.
    if (out.refused) return false;
    // An instruction skipped by its IT condition counts as run, so a block that was not refused
    // must report its full count.
    EXPECT_EQ(out.ran, block.instructions());
    // The exit is where the interpreter ended, in or past the block. If the library does not get
    // there, run() returns another kind of stop, which is reported as a difference.
    engine.setExits({s.r[15]});
    Engine::Stop stop = engine.run(kCode, 64);
    std::ostringstream o;
    if (stop.kind != Engine::Stop::Exit) o << " library stopped (" << int(stop.kind) << ")";
    // Goes up to r15, so the address where the block ends is compared along with the other
    // registers.
    for (int i = 0; i < 16; ++i)
      if (engine.reg(Reg(i)) != s.r[i])
        o << " r" << i << ": library " << std::hex << engine.reg(Reg(i)) << " interpreter "
          << s.r[i] << std::dec;
    // The shift by 27 keeps the five bits N, Z, C, V and Q and drops the lower bits of xPSR, such
    // as the Thumb bit and the exception number, which apsr is not compared for. Q starts at 0 on
    // the interpreter's side.
    uint32_t flags = engine.reg(Reg::Xpsr) >> 27;
    if (flags != s.apsr >> 27)
      o << " flags: library " << std::hex << flags << " interpreter " << (s.apsr >> 27);
    // All of RAM is compared and not just the words a row means to write, so a stray store shows
    // up as well.
    if (std::memcmp(engine.span(kRam, kRamBytes), bus.ram.data(), kRamBytes) != 0)
      o << " RAM differs";
    // Compares kind, address, size and value of each access, and their order.
    if (devices.log != bus.log)
      o << " device accesses differ (" << devices.log.size() << " vs " << bus.log.size() << ")";
    if (!o.str().empty()) failure = describe(row, st) + ":" + o.str();
    return true;
  }
};

// Every row from states of all 16 flag combinations, registers mixed with edge values.
TEST_F(Differential, EveryRowMatchesTheLibrary) {
  // A fixed seed, with the numbers reduced by % instead of a standard distribution, gives the same
  // states on every run and with every standard library.
  std::mt19937 rng(20270102);
  // Three rounds of the 16 flag combinations, each round with new registers and RAM.
  constexpr unsigned kStates = 48;
  unsigned compared = 0, failures = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    // Thumb halfwords are little-endian in memory, so viewing the vector as bytes needs a
    // little-endian host. The block is decoded once, as if it stood at kCode, and then run from
    // all 48 states.
    std::unique_ptr<Block> block = Block::decode(reinterpret_cast<const uint8_t*>(row.code.data()),
                                                 kCode, uint32_t(2 * row.code.size()));
    if (!block) {
      ADD_FAILURE() << "refused: " << row.what;
      continue;
    }
    // Decoding used row.code itself, but the library fetches from flash and the pc-relative loads
    // of both sides read it, so the code must be in place before the first compare.
    place(row.code);
    Kinds kinds = kindsOf(row.regs);
    unsigned rowCompared = 0;
    for (unsigned i = 0; i < kStates; ++i) {
      std::string failure;
      // States refused at run time are passed over. An example is udiv with a zero divisor: r2 is
      // an edge value one time in three and 0 in a fifth of those, so about 3 of the 48 states
      // drop out.
      if (!compare(row, *block, makeStart(rng, kinds, i), failure)) continue;
      ++rowCompared;
      // The increment runs for every failing state, but only the first 400 are printed, which
      // keeps the output readable when a common step is broken; the total is checked at the end.
      if (!failure.empty() && ++failures <= 400) ADD_FAILURE() << failure;
    }
    // A row the interpreter mostly refuses would test nothing.
    EXPECT_GE(rowCompared, kStates / 2) << row.what;
    compared += rowCompared;
  }
  EXPECT_EQ(failures, 0u);
  std::printf("%zu rows, %u runs compared\n", std::size(kRows), compared);
}

// Refused in decoding: system state, floating point, exclusives, saturating and SIMD, and IT
// blocks the architecture leaves undefined or the block cuts.
TEST(InterpreterDecode, RefusesWhatItDoesNotRun) {
  // Besides those kinds, the list holds loads with writeback whose base is also loaded, such as
  // ldmia.w r0!, {r0, r1}, for which the architecture defines no result, and the lone first
  // halfword of a 32-bit instruction. The regs column is unused here.
  const Row refused[] = {
      {"svc 0", {0xDF00}, ""},
      {"bkpt 0", {0xBE00}, ""},
      {"udf 255", {0xDEFF}, ""},
      {"udf.w 1", {0xF7F0, 0xA001}, ""},
      {"wfi", {0xBF30}, ""},
      {"wfe", {0xBF20}, ""},
      {"sev", {0xBF40}, ""},
      {"yield", {0xBF10}, ""},
      {"cpsid i", {0xB672}, ""},
      {"cpsie f", {0xB661}, ""},
      {"mrs r0, msp", {0xF3EF, 0x8008}, ""},
      {"msr basepri, r0", {0xF380, 0x8811}, ""},
      {"ldrex r0, [r1]", {0xE851, 0x0F00}, ""},
      {"strex r2, r0, [r1]", {0xE841, 0x0200}, ""},
      {"ldrexb r0, [r1]", {0xE8D1, 0x0F4F}, ""},
      {"strexh r2, r0, [r1]", {0xE8C1, 0x0F52}, ""},
      {"clrex", {0xF3BF, 0x8F2F}, ""},
      {"mrc p15, 0, r0, c1, c0, 0", {0xEE11, 0x0F10}, ""},
      {"ssat r0, #8, r1", {0xF301, 0x0007}, ""},
      {"usat r0, #8, r1", {0xF381, 0x0008}, ""},
      {"qadd r0, r1, r2", {0xFA82, 0xF081}, ""},
      {"sadd16 r0, r1, r2", {0xFA91, 0xF002}, ""},
      {"uqsub8 r0, r1, r2", {0xFAC1, 0xF052}, ""},
      {"sel r0, r1, r2", {0xFAA1, 0xF082}, ""},
      {"smulbb r0, r1, r2", {0xFB11, 0xF002}, ""},
      {"smlad r0, r1, r2, r3", {0xFB21, 0x3002}, ""},
      {"umaal r0, r1, r2, r3", {0xFBE2, 0x0163}, ""},
      {"smlalbb r0, r1, r2, r3", {0xFBC2, 0x0183}, ""},
      {"sxtb16 r0, r1", {0xFA2F, 0xF081}, ""},
      {"uxtab16 r0, r1, r2", {0xFA31, 0xF082}, ""},
      {"pkhbt r0, r1, r2", {0xEAC1, 0x0002}, ""},
      {"ldrt r0, [r1, #4]", {0xF851, 0x0E04}, ""},
      {"strbt r0, [r1]", {0xF801, 0x0E00}, ""},
      {"pld [r0]", {0xF890, 0xF000}, ""},
      {"pli [r0, #4]", {0xF990, 0xF004}, ""},
      {"it eq", {0xBF08}, ""},
      {"itt eq; moveq r0, r1", {0xBF04, 0x4608}, ""},
      {"vadd.f32 s0, s0, s1", {0xEE30, 0x0A20}, ""},
      {"vldr s0, [r0]", {0xED90, 0x0A00}, ""},
      {"itt eq; bxeq lr; moveq r0, r1 (branch not last)", {0xBF04, 0x4770, 0x4608}, ""},
      {"itt eq; b.w .+4; moveq r0, r1 (branch not last)", {0xBF04, 0xF000, 0xB800, 0x4608}, ""},
      {"it eq; cbz r0, .+4", {0xBF08, 0xB100}, ""},
      {"it eq; it eq; moveq r0, r1", {0xBF08, 0xBF08, 0x4608}, ""},
      {"ldmia.w r0!, {r0, r1}", {0xE8B0, 0x0003}, ""},
      {"ldr r0, [r0], #4", {0xF850, 0x0B04}, ""},
      {"half of a 32-bit instruction", {0xF000}, ""},
  };
  // The length passed is exactly that of the row, which is what cuts the IT blocks: 0xBF04 covers
  // two instructions, but its row brings only one.
  for (const Row& row : refused)
    EXPECT_EQ(Block::decode(reinterpret_cast<const uint8_t*>(row.code.data()), kCode,
                            uint32_t(2 * row.code.size())),
              nullptr)
        << row.what;
}

// Refused while running: nothing of the refused instruction happens, r[15] points at it.
TEST(InterpreterRun, RefusalsLeaveTheStateAlone) {
  // Given its full size because TestBus declares the whole flash area over it. The blocks are
  // decoded from c.code, so the tested instructions are not in here.
  std::vector<uint8_t> flash(sim::kFlashArea.size, 0xFF);
  struct Case {
    const char* what;
    std::vector<uint16_t> code;
    std::vector<std::pair<int, uint32_t>> regs;
    // Instructions finished before the refusal. Where it equals the length of the block, the case
    // is a control that must run to its end.
    uint32_t ran;
    // The IT state expected at the refusal: 0x08 is the low byte of "it eq" (0xBF08), condition eq
    // with one instruction still to come. nzcv = 4 sets Z, so that eq holds and ne fails.
    uint8_t itState = 0;
    uint32_t nzcv = 0;
  };
  constexpr uint32_t kEnd = kRam + kRamBytes;
  // Controls sit beside the refusals they limit: a word at kEnd - 4 ends exactly at the end of RAM
  // and runs, while one at kEnd - 2 spills over by two bytes. Transfers of several words that
  // start inside and end outside must be refused before their first word, because a device read
  // cannot be undone.
  const Case cases[] = {
      {"ldr r0, [r1] unaligned", {0x6808}, {{1, kRam + 2}}, 0},
      {"ldrh r0, [r1] unaligned", {0x8808}, {{1, kRam + 1}}, 0},
      {"ldrh r0, [r1] aligned runs", {0x8808}, {{1, kRam + 2}}, 1},
      {"str r0, [r1] to flash", {0x6008}, {{1, kFlash + 0x100}}, 0},
      {"ldr r0, [r1] outside every area", {0x6808}, {{1, 0x60000000}}, 0},
      {"ldr r0, [r1] across the end of RAM", {0x6808}, {{1, kEnd - 2}}, 0},
      {"ldr r0, [r1] last word of RAM runs", {0x6808}, {{1, kEnd - 4}}, 1},
      {"ldr r0, [r1] across the end of the window", {0x6808}, {{1, kDevEnd - 2}}, 0},
      {"bx r0 even", {0x4700}, {{0, kCode + 0x400}}, 0},
      {"bx lr exception return", {0x4770}, {{14, 0xFFFFFFF9}}, 0},
      {"blx r0 even: lr kept", {0x4780}, {{0, kCode + 0x400}, {14, 0x1234}}, 0},
      {"udiv r0, r1, r2 by 0", {0xFBB1, 0xF0F2}, {{1, 7}, {2, 0}}, 0},
      {"sdiv r0, r1, r2 by 0", {0xFB91, 0xF0F2}, {{1, 7}, {2, 0}}, 0},
      {"pop {r0, pc} to an even address", {0xBD01}, {{13, kRam + 0x100}}, 0},
      {"pop {r0, pc} from the window", {0xBD01}, {{13, kDev + 0x100}}, 0},
      {"ldmia r0!, {r1, r2} past the end", {0xC806}, {{0, kEnd - 4}}, 0},
      {"ldmia r0!, {r1, r2} past the window", {0xC806}, {{0, kDevEnd - 4}}, 0},
      {"push {r0, r1} below RAM", {0xB403}, {{13, kRam + 4}}, 0},
      {"strd r0, r1, [r2] past the end", {0xE9C2, 0x0100}, {{2, kEnd - 4}}, 0},
      {"ldr r0, [r1, #4]! unaligned: no writeback", {0xF851, 0x0F04}, {{1, kRam + 1}}, 0},
      {"adds r0, #1; ldr r1, [r2]: the first ran", {0x3001, 0x6811}, {{2, 3}}, 1},
      {"it eq; ldreq r0, [r1]: refused inside IT", {0xBF08, 0x6808}, {{1, 3}}, 1, 0x08, 4},
      {"it ne; ldrne r0, [r1]: skipped, so not refused", {0xBF18, 0x6808}, {{1, 3}}, 2, 0, 4},
      {"tbb [r0, r1] outside", {0xE8D0, 0xF001}, {{0, 0x60000000}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = Block::decode(reinterpret_cast<const uint8_t*>(c.code.data()), kCode,
                               uint32_t(2 * c.code.size()));
    // These instructions must decode, since their refusal depends on register values. A null block
    // ends the whole test here, before it is dereferenced below.
    ASSERT_NE(block, nullptr);
    TestBus bus(flash.data());
    for (uint32_t a = 0; a < kRamBytes; ++a) bus.ram[a] = uint8_t(a * 7);
    uint32_t even = kCode + 0x400;
    // The pop case starts at 0x100, so r0 would come from there and pc from 0x104. The address has
    // bit 0 clear, and r0 must keep its old value although its own word was readable.
    std::memcpy(&bus.ram[0x104], &even, 4);  // pop's pc
    State s;
    // Every register gets a different value, so one that was overwritten or mixed up with another
    // shows. The pointers of the case replace some of them below.
    for (int i = 0; i < 16; ++i) s.r[i] = 0x1000 + uint32_t(i);
    s.r[15] = kCode;
    for (auto [reg, v] : c.regs) s.r[reg] = v;
    s.apsr = c.nzcv << 28;
    State before = s;
    std::vector<uint8_t> ram = bus.ram;
    Block::Outcome out = block->run(s, bus);
    EXPECT_EQ(out.ran, c.ran);
    EXPECT_EQ(out.itState, c.itState);
    bool all = c.ran == block->instructions();
    EXPECT_EQ(out.refused, !all);
    // Checked for the controls too, because they only load.
    EXPECT_EQ(bus.ram, ram);
    // The controls stop here, since their registers are meant to change.
    if (all) continue;
    EXPECT_TRUE(bus.log.empty());
    uint32_t at = kCode;
    // Steps over the instructions that ran to find the address of the refused one. A halfword with
    // its top five bits at 0x1D or above starts a 32-bit instruction; 0xBF08 >> 11 is 0x17, so
    // after "it eq" the pc must be kCode + 2.
    for (uint32_t i = 0; i < c.ran; ++i) at += (c.code[(at - kCode) / 2] >> 11) >= 0x1D ? 4 : 2;
    EXPECT_EQ(s.r[15], at);
    for (int i = 0; i < 15; ++i) {
      // r0 is exempt once an instruction has run, because "adds r0, #1" changed it rightly. The
      // flags are compared below only if nothing ran, for the same reason.
      if (c.ran == 0 || i != 0) {
        EXPECT_EQ(s.r[i], before.r[i]) << "r" << i;
      }
    }
    if (c.ran == 0) {
      EXPECT_EQ(s.apsr, before.apsr);
    }
  }
}

// What the decoder refuses of the firmware this board runs: only the kinds it is meant to
// leave to the library.
const char* refusableKind(uint16_t h1, uint16_t h2, bool wide) {
  // For 16-bit instructions h2 plays no part. Returning null means that the decoder should have
  // taken the instruction, and the caller then counts it as unexpected.
  if (!wide) {
    if ((h1 & 0xFF00) == 0xDF00) return "svc";
    if ((h1 & 0xFF00) == 0xDE00) return "udf";
    if ((h1 & 0xFF00) == 0xBE00) return "bkpt";
    // The mask ignores bits 4, 1 and 0, which choose between enable and disable and name the masks
    // concerned, so both 0xB672 (cpsid i) and 0xB661 (cpsie f) match 0xB660.
    if ((h1 & 0xFFEC) == 0xB660) return "cps";
    // nop (0xBF00) lies below the range on purpose, since the decoder runs it.
    if (h1 >= 0xBF10 && h1 <= 0xBF40) return "hint (wfi, wfe, sev, yield)";
    return nullptr;
  }
  // Comes first among the 32-bit tests and takes 0xEC00 to 0xEFFF as well as 0xFC00 and up, so the
  // tests after it need not exclude these.
  if ((h1 & 0xEC00) == 0xEC00) return "coprocessor / floating point";
  if ((h1 & 0xFFE0) == 0xF3E0 || (h1 & 0xFFE0) == 0xF380) return "mrs / msr";
  if (h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F20) return "clrex";
  // The second half needs h2 as well, because tbb and tbh share 0xE8D0 with ldrexb: tbb's 0xF001
  // has bits 7 and 6 clear, while ldrexb's 0x0F4F has 01 there.
  if ((h1 & 0xFFE0) == 0xE840 || ((h1 & 0xFFE0) == 0xE8C0 && (h2 & 0xC0) == 0x40))
    return "exclusive";
  if ((h1 & 0xFA00) == 0xF200 && !(h2 & 0x8000)) {
    // The same group holds addw, movw, sbfx, bfi and ubfx, which the decoder runs, so the
    // operation must be told apart: 0xF301 (ssat) gives 16 and 0xF381 (usat) 24, but 0xF341 (sbfx)
    // gives 20 and is not excused.
    unsigned op = (h1 >> 4) & 31;
    if (op == 16 || op == 18 || op == 24 || op == 26) return "ssat / usat";
  }
  if ((h1 & 0xFF00) == 0xFA00 && (h2 & 0xF000) == 0xF000) {
    unsigned o1 = (h1 >> 4) & 15, o2 = (h2 >> 4) & 15;
    if (o1 >= 8 && o2 < 8) return "parallel add/sub";
    // Leaves out o1 = 9 and 11, where rev, rbit and clz are encoded, since those must decode: qadd
    // (0xFA82) has o1 = 8 and is excused, rev.w (0xFA91) has 9 and is not.
    if ((o1 & 0xC) == 8 && (o2 & 0xC) == 8 && (o1 & 3) != 1 && (o1 & 3) != 3)
      return "saturating / sel";
    // Only the extends of two halfwords at once, such as sxtb16 and uxtab16, are excused. The byte
    // and halfword extends have other values of o1 and must decode.
    if ((o1 == 2 || o1 == 3) && (o2 & 8)) return "16-bit extend";
  }
  // With the operation bits of h1 at 0, the values 0 and 1 in h2 are mul, mla and mls, which the
  // decoder must take; everything else in the group is excused.
  if ((h1 & 0xFF80) == 0xFB00 && (((h1 >> 4) & 7) != 0 || ((h2 >> 4) & 15) > 1))
    return "dsp multiply";
  // 0 marks the plain long multiplies (umull, smull, umlal, smlal) and 15 the divisions; these
  // have to decode and are not excused.
  if ((h1 & 0xFF80) == 0xFB80 && ((h2 >> 4) & 15) != 0 && ((h2 >> 4) & 15) != 15)
    return "dsp multiply";
  if ((h1 & 0xFF80) == 0xFB80 && ((h1 >> 4) & 7) == 6 && ((h2 >> 4) & 15) == 6) return "umaal";
  // Bit 7 of h1 marks the form with a 12-bit offset, where the same bits of h2 belong to the
  // offset: ldr.w r0, [r1, #0xE00] is 0xF8D1 0x0E00 and must not pass as unprivileged.
  if ((h1 & 0xFE00) == 0xF800 && (h2 & 0xF00) == 0xE00 && !(h1 & 0x80))
    return "unprivileged load/store";
  // A load of a byte or halfword into register 15 is a preload hint. Size 2 is left out because a
  // word load into 15 is a real load of pc, such as ldr.w pc, [r0, #4], which the decoder runs.
  if ((h1 & 0xFE10) == 0xF810 && (h2 >> 12) == 15 && ((h1 >> 5) & 3) < 2) return "preload";
  if ((h1 & 0xFFE0) == 0xEAC0) return "pkh";
  return nullptr;
}

// Walks the code in .text and offers the decoder one instruction at a time, or one IT with the
// instructions it covers, so that a refusal hides nothing after it. Each refusal must belong to a
// kind named by refusableKind; the others are listed and fail the test.
TEST(InterpreterFirmware, DecodesTheFirmwaresIntegerCode) {
  std::ifstream probe(FIRMWARE_ELF);
  if (!probe) GTEST_SKIP() << "no firmware image";
  sim::cpu::ElfImage image = sim::cpu::loadElf(FIRMWARE_ELF);
  auto text = image.section(".text");
  ASSERT_TRUE(text);
  // Starts as zeros, which remain wherever no chunk of the image covers the section.
  std::vector<uint8_t> bytes(text->size);
  for (const auto& c : image.chunks)
    for (uint32_t i = 0; i < text->size; ++i) {
      uint32_t a = text->addr + i;
      // The subtraction is unsigned and would wrap for an address below the chunk, so the
      // comparison before it has to come first.
      if (a >= c.addr && a - c.addr < c.bytes.size()) bytes[i] = c.bytes[a - c.addr];
    }
  // Code and data runs by the mapping symbols.
  std::vector<std::pair<uint32_t, bool>> marks;
  // In ARM ELF files $t marks the start of Thumb code and $d the start of data, such as literal
  // pools between functions; either may carry a suffix after a dot. Without them constants would
  // be decoded as instructions.
  for (const auto& [name, sym] : image.symbols)
    if ((name == "$t" || name.rfind("$t.", 0) == 0 || name == "$d" || name.rfind("$d.", 0) == 0) &&
        sym.addr >= text->addr && sym.addr < text->addr + text->size)
      marks.push_back({sym.addr, name[1] == 't'});
  // Each run ends at the next mark, so the order by address matters. With two marks at one
  // address, data (false) sorts before code (true): the data run is then empty and the bytes count
  // as code.
  std::sort(marks.begin(), marks.end());
  ASSERT_FALSE(marks.empty());
  std::map<std::string, unsigned> refused;
  std::vector<std::string> unexpected;
  unsigned decoded = 0;
  for (size_t m = 0; m < marks.size(); ++m) {
    if (!marks[m].second) continue;
    uint32_t end = m + 1 < marks.size() ? marks[m + 1].first : text->addr + text->size;
    uint32_t at = marks[m].first;
    auto half = [&](uint32_t a) {
      uint32_t o = a - text->addr;
      return uint16_t(bytes[o] | bytes[o + 1] << 8);
    };
    auto length = [&](uint32_t a) { return (half(a) >> 11) >= 0x1D ? 4u : 2u; };
    while (at + 2 <= end) {
      uint16_t h1 = half(at);
      uint32_t len = length(at);
      // A 32-bit instruction that would reach past the end of the run ends the walk of this run,
      // and so does an IT group below; the next run starts afresh at its own mark.
      if (at + len > end) break;
      uint32_t blockLen = len;
      if ((h1 & 0xFF00) == 0xBF00 && (h1 & 15)) {  // the IT with what it covers
        // The lowest set bit of the mask tells how many instructions are covered: 0xBF08 has 3
        // trailing zeros and covers 1, 0xBF04 covers 2 and 0xBF01 covers 4. The mask is nonzero
        // here, as __builtin_ctz requires; 0xBF00 is a nop and does not get here.
        unsigned covered = 4 - unsigned(__builtin_ctz(h1 & 15));
        for (unsigned k = 0; k < covered && at + blockLen + 2 <= end; ++k)
          blockLen += length(at + blockLen);
      }
      if (at + blockLen > end) break;
      auto block = Block::decode(&bytes[at - text->addr], at, blockLen);
      if (block) {
        // For an IT group this adds the count of the whole block, not one.
        decoded += block->instructions();
      } else {
        // Find the instruction refused: each alone after the IT, if any.
        uint32_t a = at;
        const char* kind = nullptr;
        bool wide = len == 4;
        uint16_t h2 = wide ? half(at + 2) : 0;
        // Each covered instruction is decoded alone, and the first one refused is the one to
        // classify. If all of them decode alone, the refusal came from their combination; `a` then
        // reaches the end of the group and the block is reported as unexpected.
        if (blockLen != len) {  // within an IT: which covered one?
          a = at + len;
          while (a < at + blockLen) {
            uint32_t l = length(a);
            if (!Block::decode(&bytes[a - text->addr], a, l)) break;
            a += l;
          }
          wide = length(a) == 4;
          h1 = half(a);
          h2 = wide ? half(a + 2) : 0;
        }
        kind = a < at + blockLen ? refusableKind(h1, h2, wide) : nullptr;
        if (kind) {
          ++refused[kind];
        } else {
          char buf[80];
          std::snprintf(buf, sizeof buf, "%08x: %04x %04x (block at %08x)", a, h1, h2, at);
          unexpected.push_back(buf);
        }
      }
      // Moves past the whole group whether it decoded or not, so the walk stays on instruction
      // boundaries.
      at += blockLen;
    }
  }
  // The tally of expected refusals is printed for the reader and not checked.
  for (const auto& [kind, n] : refused) std::printf("refused: %-32s %u\n", kind.c_str(), n);
  std::printf("%u instructions decoded\n", decoded);
  // Guards against an empty pass: a walk that found next to no code would have no unexpected
  // refusals either.
  EXPECT_GT(decoded, 1000u);
  std::string list;
  // At most 40 addresses are listed, while the message gives the full number.
  for (size_t i = 0; i < unexpected.size() && i < 40; ++i) list += unexpected[i] + "\n";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " refused:\n" << list;
}

}  // namespace
