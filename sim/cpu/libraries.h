#pragma once
#include <string>
#include <vector>

namespace sim::cpu {

// A run-time library as it reports itself once loaded: what it does here, its name and version,
// and the file it was loaded from.
struct LibraryVersion {
  std::string role, name, version, file;
};

// The emulated core's: the CPU emulator, the disassembler, and the allocator when one is linked.
std::vector<LibraryVersion> coreLibraries();

// The shared object holding `address` (a function of the library), as the loader found it;
// empty when it is linked into the executable.
std::string loadedFrom(const void* address);

}  // namespace sim::cpu
