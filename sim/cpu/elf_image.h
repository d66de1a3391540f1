#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/memory.h"

namespace sim::cpu {

// A malformed, foreign or misplaced image; what() is one line for the user.
struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The flash image as a programmer loads it: the bytes of every loadable segment at its load
// address, and the symbols and sections the board looks up.
struct ElfImage {
  struct Chunk {
    uint32_t addr;               // load (physical) address
    std::vector<uint8_t> bytes;  // the segment's file bytes
  };
  struct Symbol {
    uint32_t addr;  // value; a Thumb function's has bit 0 set
    uint32_t size;
  };
  uint32_t entry = 0;
  uint32_t initialSp = 0;     // word 0 of the vector table
  uint32_t resetVector = 0;   // word 1
  std::vector<Chunk> chunks;  // in program-header order
  // What a loader writes of the chunks: each allocated section's bytes at its load address,
  // as (address, length). Empty where the file has no section headers.
  std::vector<std::pair<uint32_t, uint32_t>> loaded;

  // The first symbol whose name starts with `prefix` (mangled names: "_Z13platform_halt").
  std::optional<Symbol> symbol(const std::string& prefix) const;
  // The function or object whose bytes hold `addr`, by its source name ("HardFault_Handler",
  // "delay"), or "" when none does.
  std::string nameAt(uint32_t addr) const;
  // A section by name (".co_stack"): its address and size.
  std::optional<Symbol> section(const std::string& name) const;

  std::vector<std::pair<std::string, Symbol>> symbols;
  std::vector<std::pair<std::string, Symbol>> sections;
};

// Reads and checks an ELF file: 32-bit little-endian ARM executable; every loadable segment's
// file bytes lie inside the file and land in an area an image may fill (MemoryArea::loadable),
// its memory image likewise; the
// vector table at the start of flash has an initial stack pointer in SRAM and a Thumb reset
// vector in flash that is the ELF entry.
ElfImage loadElf(const std::string& path);
ElfImage parseElf(const std::vector<uint8_t>& file, const std::string& name);

}  // namespace sim::cpu
