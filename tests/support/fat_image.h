#pragma once
// Card images for whole runs, made at test time with the real tools (mkfs.fat, mcopy, mmd,
// mattrib), so that what the firmware reads was written by software nobody here wrote.
#include <string>
#include <vector>

struct FatEntry {
  std::string name;     // path on the volume, UTF-8, '/' between directories
  std::string content;  // bytes of the file
  bool directory = false;
  bool archive = true;  // false: the archive attribute is cleared
};

// Makes `image` as a FAT12, FAT16 or FAT32 volume of `kib` KiB (512-byte sectors) holding the
// entries in order. Throws std::runtime_error with the failing command.
void makeFatImage(const std::string& image, int fatBits, unsigned kib,
                  const std::vector<FatEntry>& entries);

// A root with a bit of everything the dump tells apart: a short name, a long name, a directory
// (and a file in it), a file whose archive bit is clear, a lower-case short name, a file whose
// text starts with a zero byte, and the last entry.
const std::vector<FatEntry>& mixedRoot();
