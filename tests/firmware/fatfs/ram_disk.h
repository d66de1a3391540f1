#pragma once
// A RAM disk under the FAT module for the tests: the image, fault switches and counters.
#include <cstdint>
#include <string>
#include <vector>

#include "Libraries/FatFS/diskio.h"

namespace ramdisk {

struct Stats {
  unsigned reads = 0;         // disk_read calls
  unsigned read_sectors = 0;  // sectors they asked for
  unsigned writes = 0;        // disk_write calls
  unsigned multi_writes = 0;  // disk_write calls with count != 1
  unsigned unaligned = 0;     // buffers not 32-bit aligned
  unsigned syncs = 0;         // disk_ioctl CTRL_SYNC
  unsigned inits = 0;
};

extern std::vector<uint8_t> image;
extern DSTATUS init_answer;    // what disk_initialize reports
extern DSTATUS status_answer;  // what disk_status reports
extern int64_t fail_read_at;   // sector whose reads fail, -1: none
extern int64_t fail_write_at;
extern Stats stats;
// A power cut: the write of this number (counting from 0 after reset) and every later one never
// reach the card. Until power_cut() the module goes on over the whole image, so that it runs as
// without the cut; power_cut() then takes back those writes.
extern int64_t cut_at_write;
void power_cut();

// Fresh counters and switches over the image.
void reset(std::vector<uint8_t> img);
std::vector<uint8_t> load(const std::string& path);
void save(const std::string& path);

}  // namespace ramdisk
