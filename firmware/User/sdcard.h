#pragma once
// The SD card on the SDIO port: commands and responses, power-up and identification, card
// registers, selection and bus width, block reads and writes in DMA, interrupt or polling
// mode, and the transfer interrupt.
#include <cstdint>

#include "stm32f4xx.h"

enum SD_Error : uint8_t {
  // from the controller's flags
  SD_CMD_CRC_FAIL = 1,
  SD_DATA_CRC_FAIL = 2,
  SD_CMD_RSP_TIMEOUT = 3,
  SD_DATA_TIMEOUT = 4,
  SD_TX_UNDERRUN = 5,
  SD_RX_OVERRUN = 6,
  SD_START_BIT_ERR = 7,
  SD_CMD_OUT_OF_RANGE = 8,
  // from the card status (R1, R6)
  SD_ADDR_MISALIGNED = 9,
  SD_BLOCK_LEN_ERR = 10,
  SD_ERASE_SEQ_ERR = 11,
  SD_BAD_ERASE_PARAM = 12,
  SD_WRITE_PROT_VIOLATION = 13,
  SD_LOCK_UNLOCK_FAILED = 14,
  SD_COM_CRC_FAILED = 15,
  SD_ILLEGAL_CMD = 16,
  SD_CARD_ECC_FAILED = 17,
  SD_CC_ERROR = 18,
  SD_GENERAL_UNKNOWN_ERROR = 19,
  SD_STREAM_READ_UNDERRUN = 20,
  SD_STREAM_WRITE_OVERRUN = 21,
  SD_CID_CSD_OVERWRITE = 22,
  SD_WP_ERASE_SKIP = 23,
  SD_CARD_ECC_DISABLED = 24,
  SD_ERASE_RESET = 25,
  SD_AKE_SEQ_ERROR = 26,
  SD_INVALID_VOLTRANGE = 27,
  SD_ADDR_OUT_OF_RANGE = 28,
  SD_SWITCH_ERROR = 29,
  SD_SDIO_DISABLED = 30,
  SD_SDIO_FUNCTION_BUSY = 31,
  SD_SDIO_FUNCTION_FAILED = 32,
  SD_SDIO_UNKNOWN_FUNCTION = 33,
  // driver's own
  SD_INTERNAL_ERROR = 34,
  SD_NOT_CONFIGURED = 35,
  SD_REQUEST_PENDING = 36,
  SD_REQUEST_NOT_APPLICABLE = 37,
  SD_INVALID_PARAMETER = 38,
  SD_UNSUPPORTED_FEATURE = 39,
  SD_UNSUPPORTED_HW = 40,
  SD_ERROR = 41,
  SD_OK = 42,
};

enum SDTransferState : uint8_t { SD_NO_TRANSFER = 0, SD_TRANSFER_IN_PROGRESS = 1 };

// The CSD broken into its fields.
struct SD_CSD {
  uint8_t CSDStruct;
  uint8_t SysSpecVersion;
  uint8_t Reserved1;
  uint8_t TAAC;
  uint8_t NSAC;
  uint8_t MaxBusClkFrec;
  uint16_t CardComdClasses;
  uint8_t RdBlockLen;
  uint8_t PartBlockRead;
  uint8_t WrBlockMisalign;
  uint8_t RdBlockMisalign;
  uint8_t DSRImpl;
  uint8_t Reserved2;
  uint32_t DeviceSize;
  uint8_t MaxRdCurrentVDDMin;
  uint8_t MaxRdCurrentVDDMax;
  uint8_t MaxWrCurrentVDDMin;
  uint8_t MaxWrCurrentVDDMax;
  uint8_t DeviceSizeMul;
  uint8_t EraseGrSize;
  uint8_t EraseGrMul;
  uint8_t WrProtectGrSize;
  uint8_t WrProtectGrEnable;
  uint8_t ManDeflECC;
  uint8_t WrSpeedFact;
  uint8_t MaxWrBlockLen;
  uint8_t WriteBlockPaPartial;
  uint8_t Reserved3;
  uint8_t ContentProtectAppli;
  uint8_t FileFormatGrouop;
  uint8_t CopyFlag;
  uint8_t PermWrProtect;
  uint8_t TempWrProtect;
  uint8_t FileFormat;
  uint8_t ECC;
  uint8_t CSD_CRC;
  uint8_t Reserved4;
};

// The CID broken into its fields.
struct SD_CID {
  uint8_t ManufacturerID;
  uint16_t OEM_AppliID;
  uint32_t ProdName1;
  uint8_t ProdName2;
  uint8_t ProdRev;
  uint32_t ProdSN;
  uint8_t Reserved1;
  uint16_t ManufactDate;
  uint8_t CID_CRC;
  uint8_t Reserved2;
};

struct SD_CardInfo {
  SD_CSD SD_csd;
  SD_CID SD_cid;
  uint32_t CardCapacity;   // bytes; 0xFFFFFFFF for a card of 4 GiB or more
  uint32_t CardBlockSize;  // bytes
  uint16_t RCA;
  uint8_t CardType;
};

// Card type codes
constexpr uint32_t SD_TYPE_V1_STD_CAPACITY = 0;
constexpr uint32_t SD_TYPE_V2_STD_CAPACITY = 1;
constexpr uint32_t SD_TYPE_HIGH_CAPACITY = 2;
constexpr uint32_t SD_TYPE_MMC = 3;
constexpr uint32_t SD_TYPE_IO_ONLY = 4;
constexpr uint32_t SD_TYPE_IO_COMBO = 6;

// Transfer modes
constexpr uint32_t SD_MODE_DMA = 0;
constexpr uint32_t SD_MODE_INTERRUPT = 1;
constexpr uint32_t SD_MODE_POLLING = 2;

// Bus widths (the controller's WIDBUS field)
constexpr uint32_t SD_BUS_1BIT = 0x0000;
constexpr uint32_t SD_BUS_4BIT = 0x0800;
constexpr uint32_t SD_BUS_8BIT = 0x1000;

// Controller side
constexpr uint32_t SD_CMD_POLL_LIMIT = 10000;
constexpr uint32_t SD_STATIC_FLAGS_MASK = 0x5FF;  // static flags but STBITERR
constexpr uint32_t SD_DATA_TIMEOUT_CYCLES = 0xFFFFFFFF;
constexpr uint8_t SD_CLKDIV_INIT = 178;    // 48 MHz / 180 = 266.7 kHz during identification
constexpr uint8_t SD_CLKDIV_TRANSFER = 1;  // 48 MHz / 3 = 16 MHz afterwards

// Card side
constexpr uint32_t SD_IF_COND_ARG = 0x1AA;  // 2.7-3.6 V, check pattern 0xAA
constexpr uint32_t SD_ACMD41_VOLTAGE_WINDOW = 0x80100000;
constexpr uint32_t SD_OCR_HCS = 0x40000000;
constexpr uint32_t SD_OCR_BUSY = 0x80000000;
constexpr uint32_t SD_MAX_ACMD41_TRIALS = 65535;
constexpr uint32_t SD_R1_ERROR_MASK = 0xFDFFE008;
constexpr uint32_t SD_R1_CARD_IS_LOCKED = 0x02000000;
constexpr uint32_t SD_R6_ERROR_MASK = 0xE000;
constexpr uint32_t SD_SCR_BUS_4BIT = 0x40000;
constexpr uint32_t SD_SCR_BUS_1BIT = 0x10000;

// Shared with the transfer interrupt.
extern uint32_t* SrcBuffer;
extern uint32_t* DestBuffer;
extern volatile SD_Error TransferError;
extern volatile uint32_t TransferEnd;
extern volatile uint32_t NumberOfBytes;

// Parameter blocks, reused for every call.
extern SDIO_InitTypeDef SDIO_InitStructure;
extern SDIO_CmdInitTypeDef SDIO_CmdInitStructure;
extern SDIO_DataInitTypeDef SDIO_DataInitStructure;

SD_Error SD_Init(void);
void SD_GPIO_Configuration(void);
SD_Error SD_PowerON(void);
SD_Error SD_InitializeCards(void);
SD_Error SD_GetCardInfo(SD_CardInfo* cardinfo);
SD_Error SD_SelectDeselect(uint32_t addr);
SD_Error SD_EnableWideBusOperation(uint32_t WideMode);
SD_Error SD_SetDeviceMode(uint32_t Mode);
// Buffers are 32-bit aligned and written or read in whole words.
SD_Error SD_ReadBlock(uint32_t addr, uint32_t* readbuff, uint16_t BlockSize);
SD_Error SD_ReadMultiBlocks(uint32_t addr, uint32_t* readbuff, uint16_t BlockSize,
                            uint32_t NumberOfBlocks);
SD_Error SD_WriteBlock(uint32_t addr, uint32_t* writebuff, uint16_t BlockSize);
SD_Error SD_WriteMultiBlocks(uint32_t addr, uint32_t* writebuff, uint16_t BlockSize,
                             uint32_t NumberOfBlocks);
SD_Error SD_ProcessIRQSrc(void);
SD_Error SD_StopTransfer(void);
SDTransferState SD_GetTransferState(void);
