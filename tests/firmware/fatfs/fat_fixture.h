#pragma once
// Shared pieces of the FAT module tests: mounting an image file on the RAM disk and listing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Libraries/FatFS/ff.h"
#include "fat_tools.h"
#include "ram_disk.h"

namespace fattest {

struct Row {
  std::string fname, lfname;
  int attr;
  unsigned size;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.fname << ", " << r.lfname << ", 0x" << std::hex << r.attr << std::dec
            << ", " << r.size << "}";
}

// n bytes that differ from sector to sector and from seed to seed.
inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + seed * 13 + (i >> 9)) & 0xFF);
  return s;
}

// Every entry of a directory, as f_readdir delivers it; the result code in *res.
inline std::vector<Row> list_dir(const char* path, UINT lfsize = 128, FRESULT* res = nullptr) {
  std::vector<Row> rows;
  DIR dir;
  FRESULT r = f_opendir(&dir, path);
  while (r == FR_OK) {
    FILINFO fi{};
    char lfn[256];
    lfn[0] = 'X';
    fi.lfname = lfn;
    fi.lfsize = lfsize;
    r = f_readdir(&dir, &fi);
    if (r != FR_OK || !fi.fname[0]) {
      if (r == FR_OK) {
        EXPECT_EQ(lfn[0], 0) << "end of directory leaves a long name";
      }
      break;
    }
    rows.push_back({fi.fname, lfsize ? lfn : "", fi.fattrib, unsigned(fi.fsize)});
  }
  if (res)
    *res = r;
  else
    EXPECT_EQ(r, FR_OK) << path;
  return rows;
}

// A whole file through the module; the result code in *res.
inline std::string read_file(const char* path, FRESULT* res = nullptr, UINT chunk = 4096) {
  FIL f;
  std::string data;
  FRESULT r = f_open(&f, path, FA_READ);
  std::vector<char> buf(chunk);
  while (r == FR_OK) {
    UINT br = 0;
    r = f_read(&f, buf.data(), chunk, &br);
    data.append(buf.data(), br);
    if (br < chunk) break;
  }
  if (r == FR_OK) r = f_close(&f);
  if (res)
    *res = r;
  else
    EXPECT_EQ(r, FR_OK) << path;
  return data;
}

class FatTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override {
    f_mount(0, nullptr);
    sh("rm -rf " + quote(dir_));
  }
  // A fresh image of the usual size for its FAT type: 4 MiB FAT12, 16 MiB FAT16, and FAT32 at
  // 40 MiB with 1-sector clusters (enough of them to count as FAT32).
  std::string volume(int fat, const std::string& extra = "") {
    return make_image(dir_, fat,
                      fat == 32   ? 40 * 1024
                      : fat == 16 ? 16 * 1024
                                  : 4096,
                      (fat == 32 ? "-s 1 " : "") + extra);
  }
  // Puts the image file on the RAM disk and registers the work area.
  void mount(const std::string& img) {
    ramdisk::reset(ramdisk::load(img));
    ASSERT_EQ(f_mount(0, &fs_), FR_OK);
  }
  std::string dir_;
  FATFS fs_{};
};

}  // namespace fattest
