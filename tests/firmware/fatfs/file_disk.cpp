// The disk interface over an image file, for fattool: FATTOOL_IMAGE names it, opened on the
// first disk_initialize; counters for the sector statistics.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "Libraries/FatFS/diskio.h"
#include "file_disk.h"

namespace filedisk {
int fd = -1;
const char* path;
bool writable;
unsigned reads, read_sectors, writes;
}  // namespace filedisk

using namespace filedisk;

// The file is opened on the first call and the descriptor is kept, so later calls only report the
// status again. STA_PROTECT tells the module that a read-only image can't be written.
DSTATUS disk_initialize(BYTE drv) {
  if (drv) return STA_NOINIT;
  if (fd < 0) fd = open(path, writable ? O_RDWR : O_RDONLY);
  if (fd < 0) return STA_NOINIT;
  return writable ? 0 : STA_PROTECT;
}

DSTATUS disk_status(BYTE drv) { return drv || fd < 0 ? STA_NOINIT : writable ? 0 : STA_PROTECT; }

DRESULT disk_read(BYTE drv, BYTE* buff, DWORD sector, BYTE count) {
  if (!count) return RES_PARERR;
  if (drv || fd < 0) return RES_ERROR;
  reads++;
  read_sectors += count;
  size_t n = count * 512u;
  // Widening the sector before the multiplication keeps the offset from wrapping at 32 bits:
  // sector 0x800000 lies at 4 GiB. A transfer cut short by the end of the image counts as an
  // error.
  return pread(fd, buff, n, off_t(sector) * 512) == ssize_t(n) ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE drv, const BYTE* buff, DWORD sector, BYTE count) {
  if (!count) return RES_PARERR;
  if (drv || fd < 0) return RES_ERROR;
  writes++;
  size_t n = count * 512u;
  return pwrite(fd, buff, n, off_t(sector) * 512) == ssize_t(n) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE drv, BYTE ctrl, void*) {
  if (drv || fd < 0) return RES_ERROR;
  return ctrl == CTRL_SYNC ? (fsync(fd) == 0 ? RES_OK : RES_ERROR) : RES_PARERR;
}

// The year field counts from 1980, so 44 gives 2024; month and day are 1 and the time bits stay
// zero, for the same stamp on each run.
DWORD get_fattime(void) { return DWORD(44) << 25 | 1u << 21 | 1u << 16; }
