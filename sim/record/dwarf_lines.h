#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::record {

// An image whose debug information is missing or unreadable; what() is one line for the user.
struct DebugInfoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What an ELF image's DWARF says of its code, read with libdw: the coverable lines (every
// is_stmt row of the line table in an executable section), which lines an address starts or
// lies in, the functions (subprograms, and the places they were inlined) with their entries,
// and, decoded with capstone, the kind of every instruction the line table covers.
class DebugLines {
 public:
  explicit DebugLines(const std::string& elfPath);

  struct Line {
    uint32_t file;  // index into files()
    uint32_t line;
  };
  const std::vector<std::string>& files() const { return files_; }  // absolute paths
  const std::vector<Line>& lines() const { return lines_; }

  // The is_stmt rows at or before an address, up to the end of their sequence: the lines whose
  // rows start exactly at `addr`, in the table's order (several when some have no code of their
  // own: execution passes through them), and the line the code at `addr` belongs to (the last).
  struct Spot {
    uint32_t addr = 0, end = 0;
    std::vector<uint32_t> starting;  // indices into lines()
    uint32_t current = 0;
  };
  const Spot* spotAt(uint32_t addr) const;

  struct Instance {
    uint32_t entry;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [lo, hi)
    bool holds(uint32_t addr) const {
      for (auto [lo, hi] : ranges)
        if (addr >= lo && addr < hi) return true;
      return false;
    }
  };
  // One function of the source: its out-of-line code and every place it was inlined, under
  // its own name (the linkage name when it has one) and declaration.
  struct Function {
    std::string name;
    uint32_t file = 0, line = 0;
    std::vector<Instance> instances;
  };
  const std::vector<Function>& functions() const { return functions_; }

  struct Insn {
    // Jump: an unconditional direct branch; Return: any other change of the pc (a return, a
    // computed jump), conditional ones included in ConditionalBranch.
    enum Kind : uint8_t { Other, Call, Jump, ConditionalBranch, Return } kind = Other;
    uint8_t size = 2;
    bool direct = false;  // B, B<cc>, CBZ, CBNZ: its target is in the instruction
  };
  // The instructions of the code the line table covers (literal pools left out), by address.
  const std::map<uint32_t, Insn>& instructions() const { return insns_; }
  // The image's bytes at [addr, addr + size) in an executable section, else nullptr.
  const uint8_t* code(uint32_t addr, uint32_t size) const;

 private:
  uint32_t lineId(uint32_t file, uint32_t line);
  uint32_t fileId(const std::string& path);
  void decode(const std::vector<std::pair<uint32_t, bool>>& mapping);

  std::vector<std::string> files_;
  std::unordered_map<std::string, uint32_t> fileIds_;
  std::vector<Line> lines_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> lineIds_;
  std::map<uint32_t, Spot> spots_;
  std::vector<Function> functions_;
  std::map<uint32_t, Insn> insns_;
  struct Section {
    uint32_t addr;
    std::vector<uint8_t> bytes;
  };
  std::vector<Section> code_;
};

}  // namespace sim::record
