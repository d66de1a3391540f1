// board --version: each run-time library as it reports itself, from the file the build chose.
#include <SDL.h>
#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unicorn/unicorn.h>
#include <zlib.h>

#include <filesystem>
#include <sstream>
#ifdef BOARD_MIMALLOC
#include <mimalloc.h>
#endif

#include "run_board.h"
#include "sim/cpu/libraries.h"

namespace {

// One library line of the output, cut into its three columns. Equality compares all of them, and
// the stream operator below lets a failed comparison print the rows as text.
struct Row {
  std::string role, library, file;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.role << " | " << r.library << " | " << r.file;
}

std::string dotted(std::initializer_list<unsigned> parts) {
  std::string s;
  // The dot goes before every part but the first, so {2, 0, 1} gives "2.0.1".
  for (unsigned p : parts) s += (s.empty() ? "" : ".") + std::to_string(p);
  return s;
}

// Finds a library's file through the address of one of its functions. The address belongs to this
// test process, so the rows agree only if the board command loads the same files as the test does.
template <typename F>
std::string fileOf(F* fn) {
  return sim::cpu::loadedFrom(reinterpret_cast<const void*>(fn));
}

TEST(BoardCommand, VersionNamesEachLibraryAsItReportsItself) {
  BoardRun r = runBoard({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::string first, line;
  std::getline(lines, first);
  EXPECT_EQ(first, "board " BOARD_VERSION);
  std::vector<Row> rows;
  while (std::getline(lines, line)) {
    // "  ROLE:  NAME VERSION  FILE", the columns apart by two spaces or more
    size_t colon = line.find(':');
    // Without a colon, colon + 1 wraps round to 0, so these searches stay defined until the
    // assertion below rejects the line.
    size_t lib = line.find_first_not_of(' ', colon + 1);
    size_t gap = line.find("  ", lib);
    ASSERT_TRUE(line.starts_with("  ") && colon != std::string::npos && gap != std::string::npos)
        << line;
    // For "  ab:  cd 1  /ef" the colon is at 4, lib at 7 and gap at 11, which gives "ab", "cd 1"
    // and "/ef". The single space between name and version does not end the column.
    rows.push_back({line.substr(2, colon - 2), line.substr(lib, gap - lib),
                    line.substr(line.find_first_not_of(' ', gap))});
  }
  // The emulator is the one the build configured, version and file, found with no environment.
  unsigned uc = uc_version(nullptr, nullptr);
  EXPECT_EQ(dotted({uc >> 24, (uc >> 16) & 0xFF, (uc >> 8) & 0xFF}), BOARD_UNICORN_VERSION);
  int csMajor = 0, csMinor = 0;
  cs_version(&csMajor, &csMinor);
  SDL_version sdl;
  SDL_GetVersion(&sdl);
  // In the order the command prints them, since comparing vectors depends on order. The allocator
  // row exists only in builds with BOARD_MIMALLOC, and mimalloc packs its version in decimal: 227
  // becomes 2.2.7.
  std::vector<Row> expected = {
      {"CPU emulator", std::string("unicorn ") + BOARD_UNICORN_VERSION,
       std::filesystem::canonical(BOARD_UNICORN_LIBRARY).string()},
      {"disassembler", "capstone " + dotted({unsigned(csMajor), unsigned(csMinor)}),
       fileOf(&cs_version)},
#ifdef BOARD_MIMALLOC
      {"allocator",
       "mimalloc " + dotted({unsigned(mi_version()) / 100, unsigned(mi_version()) / 10 % 10,
                             unsigned(mi_version()) % 10}),
       fileOf(&mi_version)},
#endif
      {"PNG pictures", std::string("libpng ") + png_get_header_ver(nullptr),
       fileOf(&png_access_version_number)},
      {"compression", std::string("zlib ") + zlibVersion(), fileOf(&zlibVersion)},
      {"live window", "SDL2 " + dotted({sdl.major, sdl.minor, sdl.patch}), fileOf(&SDL_GetVersion)},
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
