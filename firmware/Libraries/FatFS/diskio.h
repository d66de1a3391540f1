#pragma once
// The disk interface under the FAT module: drive 0 is the SD card, 512-byte sectors.
#include "Libraries/FatFS/integer.h"

typedef BYTE DSTATUS;
constexpr DSTATUS STA_NOINIT = 0x01;   // not initialised
constexpr DSTATUS STA_NODISK = 0x02;   // no medium
constexpr DSTATUS STA_PROTECT = 0x04;  // write protected

enum DRESULT : uint8_t {
  RES_OK = 0,
  RES_ERROR = 1,
  RES_WRPRT = 2,
  RES_NOTRDY = 3,
  RES_PARERR = 4,
};

// disk_ioctl codes
constexpr BYTE CTRL_SYNC = 0;
constexpr BYTE GET_SECTOR_COUNT = 1;
constexpr BYTE GET_SECTOR_SIZE = 2;
constexpr BYTE GET_BLOCK_SIZE = 3;

DSTATUS disk_initialize(BYTE drv);
DSTATUS disk_status(BYTE drv);
// buff must be 32-bit aligned: it goes to the card driver's word transfers as it is.
DRESULT disk_read(BYTE drv, BYTE* buff, DWORD sector, BYTE count);
DRESULT disk_write(BYTE drv, const BYTE* buff, DWORD sector, BYTE count);
DRESULT disk_ioctl(BYTE drv, BYTE ctrl, void* buff);
// Packed FAT time stamp: bits 31-25 year from 1980, 24-21 month, 20-16 day, 15-11 hour,
// 10-5 minute, 4-0 seconds / 2.
DWORD get_fattime(void);
