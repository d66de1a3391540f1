// The disk layer: drive 0 is the SD card, in 512-byte sectors, through the card driver.
#include "Libraries/FatFS/diskio.h"

#include "User/sdcard.h"

static SD_CardInfo SDCardInfo;

// The driver takes 32-bit byte addresses: sectors from here on would wrap to another sector.
static constexpr DWORD kFirstUnreachableSector = DWORD(1) << 23;

static bool reachable(DWORD sector, BYTE count) {
  return sector < kFirstUnreachableSector && count <= kFirstUnreachableSector - sector;
}

DSTATUS disk_initialize(BYTE drv) {
  if (drv != 0) return STA_NOINIT;
  if (SD_Init() != SD_OK) return STA_NOINIT;
  if (SD_GetCardInfo(&SDCardInfo) != SD_OK) return STA_NOINIT;
  if (SD_SelectDeselect(uint32_t(SDCardInfo.RCA) << 16) != SD_OK) return STA_NOINIT;
  if (SD_EnableWideBusOperation(SD_BUS_1BIT) != SD_OK) return STA_NOINIT | STA_NODISK;
  if (SD_SetDeviceMode(SD_MODE_DMA) != SD_OK) return STA_NOINIT | STA_NODISK;
  return 0;
}

DSTATUS disk_status(BYTE drv) { return drv == 0 ? 0 : STA_NOINIT; }

DRESULT disk_read(BYTE drv, BYTE* buff, DWORD sector, BYTE count) {
  if (count == 0) return RES_PARERR;
  if (drv != 0) return RES_ERROR;
  if (!reachable(sector, count)) return RES_ERROR;
  SD_Error status;
  if (count == 1)
    status = SD_ReadBlock(sector << 9, reinterpret_cast<uint32_t*>(buff), 512);
  else
    status = SD_ReadMultiBlocks(sector << 9, reinterpret_cast<uint32_t*>(buff), 512, count);
  return status == SD_OK ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE drv, const BYTE* buff, DWORD sector, BYTE count) {
  if (count == 0) return RES_PARERR;
  if (drv != 0) return RES_ERROR;
  if (!reachable(sector, count)) return RES_ERROR;
  // The driver's word buffers are not const; it only reads them for writes.
  uint32_t* words = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(buff));
  SD_Error status;
  if (count == 1)
    status = SD_WriteBlock(sector << 9, words, 512);
  else
    status = SD_WriteMultiBlocks(sector << 9, words, 512, count);
  return status == SD_OK ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE drv, BYTE ctrl, void* buff) {
  if (drv != 0) return RES_ERROR;
  switch (ctrl) {
    case CTRL_SYNC:
      return SD_GetTransferState() == SD_NO_TRANSFER ? RES_OK : RES_ERROR;
    case GET_SECTOR_COUNT: {
      if (SD_GetCardInfo(&SDCardInfo) != SD_OK) return RES_ERROR;
      const SD_CSD& csd = SDCardInfo.SD_csd;
      // The number of 512-byte sectors, as the disk interface defines the code.
      DWORD sectors;
      if (SDCardInfo.CardType == SD_TYPE_HIGH_CAPACITY) {
        sectors = (csd.DeviceSize + 1) << 10;
      } else {
        unsigned shift = csd.RdBlockLen + csd.DeviceSizeMul + 2;
        sectors =
            shift >= 9 ? (csd.DeviceSize + 1) << (shift - 9) : (csd.DeviceSize + 1) >> (9 - shift);
      }
      *static_cast<DWORD*>(buff) = sectors;
      return RES_OK;
    }
    case GET_BLOCK_SIZE:
      *static_cast<DWORD*>(buff) = 1;  // erase block size unknown
      return RES_OK;
    default:
      return RES_PARERR;
  }
}

DWORD get_fattime(void) { return 0; }
