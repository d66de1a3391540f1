// fattool IMAGE ls [DIR] | cat PATH | put PATH (standard input) | mkdir PATH | rm PATH
// The FAT module over an image file. With FATTOOL_STATS set, the sectors read go to stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libraries/FatFS/ff.h"
#include "file_disk.h"

namespace {

FATFS fs;
FIL file;
alignas(4) BYTE buf[64 * 1024];

// Returns 1 so that a command can pass it straight on as the exit status.
int fail(const char* what, FRESULT r) {
  std::fprintf(stderr, "fattool: %s: error %d\n", what, int(r));
  return 1;
}

int ls(const char* path) {
  DIR dir;
  FRESULT r = f_opendir(&dir, path);
  if (r != FR_OK) return fail(path, r);
  static char lfn[256];
  for (;;) {
    FILINFO fi{};
    fi.lfname = lfn;
    fi.lfsize = sizeof lfn;
    if ((r = f_readdir(&dir, &fi)) != FR_OK) return fail("readdir", r);
    // An empty short name with FR_OK marks the end of the directory, not an error.
    if (!fi.fname[0]) return 0;
    std::printf("%-12s %s %10lu  %s\n", fi.fname, (fi.fattrib & AM_DIR) ? "<DIR>" : "     ",
                static_cast<unsigned long>(fi.fsize), lfn);
  }
}

int cat(const char* path) {
  FRESULT r = f_open(&file, path, FA_READ);
  if (r != FR_OK) return fail(path, r);
  UINT br;
  do {
    if ((r = f_read(&file, buf, sizeof buf, &br)) != FR_OK) return fail("read", r);
    std::fwrite(buf, 1, br, stdout);
  } while (br == sizeof buf);
  f_close(&file);
  return 0;
}

int put(const char* path) {
  FRESULT r = f_open(&file, path, FA_WRITE | FA_CREATE_ALWAYS);
  if (r != FR_OK) return fail(path, r);
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    UINT bw;
    // A full volume shows up as FR_OK with bw below n. r is then 0, which would print as no error,
    // so FR_DENIED is reported in its place.
    if ((r = f_write(&file, buf, UINT(n), &bw)) != FR_OK || bw != n)
      return fail("write", r ? r : FR_DENIED);
  }
  // Closing writes back the cached data and the directory entry, so put has succeeded only once
  // this returns FR_OK.
  if ((r = f_close(&file)) != FR_OK) return fail("close", r);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: fattool IMAGE ls [DIR] | cat PATH | put PATH | mkdir PATH | rm PATH\n");
    return 2;
  }
  const char* cmd = argv[2];
  // Without a fourth argument the path is empty, which ls takes as the root directory.
  const char* arg = argc > 3 ? argv[3] : "";
  // path and writable must be set before the module first touches the disk, because
  // disk_initialize opens the file once with the mode they give. For ls and cat the image is
  // opened read-only.
  filedisk::path = argv[1];
  filedisk::writable =
      !std::strcmp(cmd, "put") || !std::strcmp(cmd, "mkdir") || !std::strcmp(cmd, "rm");
  f_mount(0, &fs);
  int rc;
  if (!std::strcmp(cmd, "ls"))
    rc = ls(arg);
  else if (!std::strcmp(cmd, "cat"))
    rc = cat(arg);
  else if (!std::strcmp(cmd, "put"))
    rc = put(arg);
  else if (!std::strcmp(cmd, "mkdir"))
    rc = f_mkdir(arg) == FR_OK ? 0 : 1;
  else if (!std::strcmp(cmd, "rm"))
    rc = f_unlink(arg) == FR_OK ? 0 : 1;
  else
    rc = 2;
  // The counters go to stderr so that they don't mix with the file bytes cat sends to stdout.
  if (std::getenv("FATTOOL_STATS"))
    std::fprintf(stderr, "disk_read calls %u, sectors read %u, disk_write calls %u\n",
                 filedisk::reads, filedisk::read_sectors, filedisk::writes);
  return rc;
}
