/*
 * Builds the two XML documents a debugger asks for: the target description from the register
 * table, the memory map from the flash sector table. A register's index in its table is its
 * regnum, and describe() picks types and features by fixed index ranges, so a change of order in
 * makeRegisters() must be matched there. Each result is built on the first call of its accessor
 * and then kept.
 */
#include "sim/debug/target_xml.h"

#include "sim/core/memory.h"

#include <cstdio>
#include <span>

namespace sim::debug {

namespace {
CoreReg plus(CoreReg r, int n) { return CoreReg(int(r) + n); }

std::vector<GdbReg> makeRegisters() {
  static const char* const kDoubles[] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                         "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
  // The bare pointer stays valid and null-terminated because coreRegName() hands out literals or
  // static strings.
  auto core = [](CoreReg r) { return GdbReg{coreRegName(r).data(), 32, r}; };
  std::vector<GdbReg> regs;
  for (int i = 0; i <= int(CoreReg::Xpsr); ++i) regs.push_back(core(CoreReg(i)));
  // d<n> starts at single 2n, so d3 is held as S6 and takes in S7 as well.
  for (int i = 0; i < 16; ++i) regs.push_back({kDoubles[i], 64, plus(CoreReg::S0, 2 * i)});
  // These land on regnums 33 (fpscr) to 39 (control).
  for (CoreReg r : {CoreReg::Fpscr, CoreReg::Msp, CoreReg::Psp, CoreReg::Primask, CoreReg::Basepri,
                    CoreReg::Faultmask, CoreReg::Control})
    regs.push_back(core(r));
  return regs;
}

std::string describe() {
  const auto& regs = gdbRegisters();
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n";
  // A null `group` leaves the whole attribute out.
  auto reg = [&](size_t n, const char* type, const char* group) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "<reg name=\"%s\" bitsize=\"%u\" regnum=\"%zu\" type=\"%s\"%s%s%s/>\n",
                  regs[n].name, regs[n].bits, n, type, group ? " group=\"" : "", group ? group : "",
                  group ? "\"" : "");
    xml += line;
  };
  xml += "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (size_t n = 0; n < 16; ++n)
    reg(n, n == 13 ? "data_ptr" : n >= 14 ? "code_ptr" : "int", nullptr);
  reg(16, "int", nullptr);
  xml += "</feature>\n<feature name=\"org.gnu.gdb.arm.vfp\">\n";
  for (size_t n = 17; n < 33; ++n) reg(n, "ieee_double", "float");
  reg(33, "int", "float");
  xml += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
  // 34 and 35 are msp and psp, which hold addresses; the rest are plain integers.
  for (size_t n = 34; n < regs.size(); ++n) reg(n, n < 36 ? "data_ptr" : "int", "system");
  xml += "</feature>\n</target>\n";
  return xml;
}

std::string mapFlash() {
  // Every address outside flash and its alias is RAM to the debugger, so that it reads and writes
  // the devices too; the sectors' sizes are the erase blocks `load` works in.
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  char line[160];
  const std::span<const sim::FlashSector> sectors = sim::kFlashSectors;
  // Takes the sectors as ascending and without gaps: `end` is one past the last byte, so end -
  // first is the flash's size.
  uint32_t first = sectors.front().base, end = sectors.back().base + sectors.back().size;
  // The flash's boot alias at 0 reads as flash and is written only through it: read-only.
  uint32_t alias = end - first;
  std::snprintf(line, sizeof line,
                "<memory type=\"rom\" start=\"0x0\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n",
                alias, alias, first - alias);
  xml += line;
  // Neighbouring sectors of one size share an entry: four of 0x4000 give length 0x10000 with
  // blocksize 0x4000. `j` passes at least sector i, so the loop moves on.
  for (size_t i = 0; i < sectors.size();) {
    size_t j = i;
    while (j < sectors.size() && sectors[j].size == sectors[i].size) ++j;
    std::snprintf(line, sizeof line,
                  "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">"
                  "<property name=\"blocksize\">0x%x</property></memory>\n",
                  sectors[i].base, uint32_t(j - i) * sectors[i].size, sectors[i].size);
    xml += line;
    i = j;
  }
  // 2^32 needs the 64-bit constant; the difference fits 32 bits again, e.g. 0xF7F00000 for an end
  // of 0x08100000.
  std::snprintf(line, sizeof line, "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n", end,
                uint32_t(0x100000000ull - end));
  xml += line;
  xml += "</memory-map>\n";
  return xml;
}
}  // namespace

const std::vector<GdbReg>& gdbRegisters() {
  static const std::vector<GdbReg> regs = makeRegisters();
  return regs;
}

const std::string& targetDescription() {
  static const std::string xml = describe();
  return xml;
}

const std::string& memoryMap() {
  static const std::string xml = mapFlash();
  return xml;
}

}  // namespace sim::debug
