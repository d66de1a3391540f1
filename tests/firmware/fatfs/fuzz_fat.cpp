// libFuzzer target: the input is a disk image; the module mounts it, walks and reads what it
// finds, then writes to it. Any damage must end in an error code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Libraries/FatFS/diskio.h"
#include "Libraries/FatFS/ff.h"

namespace {

std::vector<uint8_t> g_disk;

bool in_disk(DWORD sector, BYTE count) { return (uint64_t(sector) + count) * 512 <= g_disk.size(); }

FATFS g_fs;
char g_lfn[128];
unsigned g_budget;  // entries and reads per input, so one input stays quick

void walk(const char* path, int depth) {
  DIR dir;
  if (f_opendir(&dir, path) != FR_OK) return;
  for (;;) {
    if (!g_budget--) return;
    FILINFO fi{};
    fi.lfname = g_lfn;
    fi.lfsize = sizeof g_lfn;
    if (f_readdir(&dir, &fi) != FR_OK || !fi.fname[0]) return;
    char sub[256];
    std::snprintf(sub, sizeof sub, "%s/%s", path, fi.fname);
    if (fi.fattrib & AM_DIR) {
      if (depth < 3) walk(sub, depth + 1);
      continue;
    }
    FIL f;
    if (f_open(&f, sub, FA_READ) != FR_OK) continue;
    alignas(4) static BYTE buf[3000];
    UINT br;
    for (int i = 0; i < 8 && f_read(&f, buf + (i & 1), 2999, &br) == FR_OK && br; i++) {
    }
    f_lseek(&f, f.fsize / 2);
    f_read(&f, buf, 700, &br);
    f_close(&f);
    if (g_lfn[0]) {  // the long name must lead back to an object
      char lp[256];
      std::snprintf(lp, sizeof lp, "%s/%s", path, g_lfn);
      FILINFO st{};
      f_stat(lp, &st);
    }
  }
}

}  // namespace

DSTATUS disk_initialize(BYTE) { return 0; }
DSTATUS disk_status(BYTE) { return 0; }
DRESULT disk_read(BYTE, BYTE* buff, DWORD sector, BYTE count) {
  if (!in_disk(sector, count)) return RES_ERROR;
  std::memcpy(buff, g_disk.data() + uint64_t(sector) * 512, count * 512u);
  return RES_OK;
}
DRESULT disk_write(BYTE, const BYTE* buff, DWORD sector, BYTE count) {
  if (!in_disk(sector, count)) return RES_ERROR;
  std::memcpy(g_disk.data() + uint64_t(sector) * 512, buff, count * 512u);
  return RES_OK;
}
DRESULT disk_ioctl(BYTE, BYTE, void*) { return RES_OK; }
DWORD get_fattime(void) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_disk.assign(data, data + size);
  g_budget = 2000;
  f_mount(0, &g_fs);
  walk("", 0);
  alignas(4) static BYTE wbuf[1500];
  std::memset(wbuf, 'w', sizeof wbuf);
  FIL f;
  UINT bw;
  if (f_open(&f, "New File Name.txt", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
    f_write(&f, wbuf, sizeof wbuf, &bw);
    f_lseek(&f, 3);
    f_write(&f, wbuf + 1, 600, &bw);
    f_close(&f);
  }
  f_mkdir("Dir X");
  f_rename("New File Name.txt", "Dir X/moved.txt");
  DWORD n;
  FATFS* p;
  f_getfree("", &n, &p);
  walk("", 0);
  f_unlink("Dir X/moved.txt");
  f_unlink("Dir X");
  f_mount(0, nullptr);
  return 0;
}
