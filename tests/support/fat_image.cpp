/*
 * Builds FAT card images by running mkfs.fat and the mtools commands through a shell, and supplies
 * a ready list of entries for them. makeFatImage removes any old image, formats a new one and then
 * adds the entries one by one; a command that fails in run throws and leaves the image as far as
 * it got.
 */
#include "fat_image.h"

#include <cstdio>
#include <stdexcept>

#include "fat_tools.h"

using fattest::quote;

static void run(const std::string& command) {
  std::string out;
  if (fattest::sh(command + " 2>&1", &out) != 0)
    throw std::runtime_error("failed: " + command + "\n" + out);
}

void makeFatImage(const std::string& image, int fatBits, unsigned kib,
                  const std::vector<FatEntry>& entries) {
  std::remove(image.c_str());
  // Clusters small enough for the FAT type the size asks for.
  std::string cluster = fatBits == 12 ? "" : fatBits == 16 ? " -s 2" : " -s 1";
  run("mkfs.fat -C -F " + std::to_string(fatBits) + cluster + " -S 512 -n TEST " + quote(image) +
      " " + std::to_string(kib) + " >/dev/null");
  // A directory must come before the files inside it.
  for (const auto& e : entries) {
    if (e.directory)
      run("mmd -i " + quote(image) + " " + quote("::/" + e.name));
    else
      fattest::put_file(image, "/" + e.name, e.content);
    if (!e.archive) run("mattrib -i " + quote(image) + " -a " + quote("::/" + e.name));
  }
}

const std::vector<FatEntry>& mixedRoot() {
  // The explicit length 6 keeps the text after the leading zero byte.
  static const std::vector<FatEntry> entries = {
      {"README.TXT", "Short name only."},
      {"Long file name example.txt", "A long name."},
      {"DOCS", "", true},
      {"DOCS/INSIDE.TXT", "not listed"},
      {"OFF.TXT", "archive bit clear", false, false},
      {"notes.txt", "lower case"},
      {"ZERO.TXT", std::string("\0after", 6)},
      {"LAST.TXT", "last"},
  };
  return entries;
}
