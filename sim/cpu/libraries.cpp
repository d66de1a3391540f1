/*
 * Reports which run-time libraries the emulated core is using, for display or diagnosis. Each
 * version is asked of the loaded library itself, and the address of that same version function is
 * then traced by the dynamic loader to a file, so both describe the copy in use.
 */
#include "sim/cpu/libraries.h"

#include <capstone/capstone.h>
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <climits>
#include <cstdlib>
#ifdef BOARD_MIMALLOC
#include <mimalloc.h>
#endif

namespace sim::cpu {

std::string loadedFrom(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  char main[PATH_MAX], file[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", main, sizeof main - 1);
  // Without a resolved path there is nothing to compare, so the loader's own name is returned.
  if (!realpath(info.dli_fname, file)) return info.dli_fname;
  // Both paths are resolved through symbolic links, so equality means the address lies in the
  // executable.
  if (n > 0 && std::string(main, size_t(n)) == file) return {};
  return file;
}

std::vector<LibraryVersion> coreLibraries() {
  std::vector<LibraryVersion> libraries;
  // The emulator packs major, minor and patch into its one number.
  unsigned packed = uc_version(nullptr, nullptr);
  // One byte each from the top: 0x01020300 gives "1.2.3"; the lowest byte is left out.
  libraries.push_back({"CPU emulator", "unicorn",
                       std::to_string(packed >> 24) + "." + std::to_string((packed >> 16) & 0xFF) +
                           "." + std::to_string((packed >> 8) & 0xFF),
                       loadedFrom(reinterpret_cast<const void*>(&uc_version))});
  int major = 0, minor = 0;
  cs_version(&major, &minor);
  libraries.push_back({"disassembler", "capstone",
                       std::to_string(major) + "." + std::to_string(minor),
                       loadedFrom(reinterpret_cast<const void*>(&cs_version))});
#ifdef BOARD_MIMALLOC
  int v = mi_version();  // 209: 2.0.9
  libraries.push_back(
      {"allocator", "mimalloc",
       std::to_string(v / 100) + "." + std::to_string(v / 10 % 10) + "." + std::to_string(v % 10),
       loadedFrom(reinterpret_cast<const void*>(&mi_version))});
#endif
  return libraries;
}

}  // namespace sim::cpu
