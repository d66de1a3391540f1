/*
 * Builds the version text: the program's own version, then a table of libraries. The core's list
 * is extended with libpng, zlib and SDL, whose versions are asked of the libraries at run time,
 * and the address of a function in each serves to find its file.
 */
#include "app/versions.h"

#include <SDL.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>

#include "sim/cpu/libraries.h"

namespace app {

std::string versionText() {
  using sim::cpu::LibraryVersion, sim::cpu::loadedFrom;
  std::vector<LibraryVersion> libraries = sim::cpu::coreLibraries();
  libraries.push_back({"PNG pictures", "libpng", png_get_header_ver(nullptr),
                       loadedFrom(reinterpret_cast<const void*>(&png_access_version_number))});
  libraries.push_back({"compression", "zlib", zlibVersion(),
                       loadedFrom(reinterpret_cast<const void*>(&zlibVersion))});
  SDL_version sdl;
  SDL_GetVersion(&sdl);
  libraries.push_back({"live window", "SDL2",
                       std::to_string(sdl.major) + "." + std::to_string(sdl.minor) + "." +
                           std::to_string(sdl.patch),
                       loadedFrom(reinterpret_cast<const void*>(&SDL_GetVersion))});
  std::string text = "board " BOARD_VERSION "\n";
  size_t width = 0;
  // The widest "name version" pair, so that the last column lines up.
  for (const LibraryVersion& l : libraries)
    width = std::max(width, l.name.size() + 1 + l.version.size());
  for (const LibraryVersion& l : libraries) {
    std::string named = l.name + " " + l.version;
    // "compression" has 11 letters and gets 3 blanks; the cap at 13 leaves at least one blank
    // after a longer role.
    text += "  " + l.role + ":" + std::string(14 - std::min<size_t>(13, l.role.size()), ' ') +
            named + std::string(width - named.size() + 2, ' ') +
            (l.file.empty() ? "linked in" : l.file) + "\n";
  }
  return text;
}

}  // namespace app
