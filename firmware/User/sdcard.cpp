// The SD card driver on the SDIO port.
#include "User/sdcard.h"

// Card state, captured by power-up and identification.
static uint32_t CardType = SD_TYPE_V1_STD_CAPACITY;
static uint32_t CSD_Tab[4];
static uint32_t CID_Tab[4];
static uint32_t RCA;
static uint32_t DeviceMode = SD_MODE_POLLING;

// The transfer under way.
static uint32_t TotalNumberOfBytes;
static uint32_t StopCondition;
uint32_t* SrcBuffer;
uint32_t* DestBuffer;
volatile SD_Error TransferError = SD_OK;
volatile uint32_t TransferEnd;
volatile uint32_t NumberOfBytes;

SDIO_InitTypeDef SDIO_InitStructure;
SDIO_CmdInitTypeDef SDIO_CmdInitStructure;
SDIO_DataInitTypeDef SDIO_DataInitStructure;

namespace {

// Command indices
constexpr uint8_t SD_CMD_GO_IDLE_STATE = 0;
constexpr uint8_t SD_CMD_ALL_SEND_CID = 2;
constexpr uint8_t SD_CMD_SET_REL_ADDR = 3;
constexpr uint8_t SD_CMD_APP_SD_SET_BUSWIDTH = 6;
constexpr uint8_t SD_CMD_SEL_DESEL_CARD = 7;
constexpr uint8_t SD_CMD_SEND_IF_COND = 8;
constexpr uint8_t SD_CMD_SEND_CSD = 9;
constexpr uint8_t SD_CMD_STOP_TRANSMISSION = 12;
constexpr uint8_t SD_CMD_SEND_STATUS = 13;
constexpr uint8_t SD_CMD_SET_BLOCKLEN = 16;
constexpr uint8_t SD_CMD_READ_SINGLE_BLOCK = 17;
constexpr uint8_t SD_CMD_READ_MULT_BLOCK = 18;
constexpr uint8_t SD_CMD_SET_BLOCK_COUNT = 23;  // ACMD23 SET_WR_BLK_ERASE_COUNT
constexpr uint8_t SD_CMD_WRITE_SINGLE_BLOCK = 24;
constexpr uint8_t SD_CMD_WRITE_MULT_BLOCK = 25;
constexpr uint8_t SD_CMD_SD_APP_OP_COND = 41;
constexpr uint8_t SD_CMD_SD_APP_SEND_SCR = 51;
constexpr uint8_t SD_CMD_APP_CMD = 55;

// The data error flags in the order a transfer tests them, with their codes.
struct SD_FlagError {
  uint32_t flag;
  SD_Error code;
};
constexpr SD_FlagError SD_RX_ERRORS[] = {{SDIO_FLAG_DTIMEOUT, SD_DATA_TIMEOUT},
                                         {SDIO_FLAG_DCRCFAIL, SD_DATA_CRC_FAIL},
                                         {SDIO_FLAG_RXOVERR, SD_RX_OVERRUN},
                                         {SDIO_FLAG_STBITERR, SD_START_BIT_ERR}};
constexpr SD_FlagError SD_TX_ERRORS[] = {{SDIO_FLAG_DTIMEOUT, SD_DATA_TIMEOUT},
                                         {SDIO_FLAG_DCRCFAIL, SD_DATA_CRC_FAIL},
                                         {SDIO_FLAG_TXUNDERR, SD_TX_UNDERRUN},
                                         {SDIO_FLAG_STBITERR, SD_START_BIT_ERR}};
template <unsigned N>
constexpr uint32_t SD_FlagsOf(const SD_FlagError (&errors)[N]) {
  uint32_t flags = 0;
  for (const SD_FlagError& e : errors) flags |= e.flag;
  return flags;
}
constexpr uint32_t SD_RX_ERROR_FLAGS = SD_FlagsOf(SD_RX_ERRORS);
constexpr uint32_t SD_TX_ERROR_FLAGS = SD_FlagsOf(SD_TX_ERRORS);
static_assert(SD_RX_ERROR_FLAGS == 0x22A && SD_TX_ERROR_FLAGS == 0x21A);
// The transfer interrupt's order.
constexpr SD_FlagError SD_IRQ_ERRORS[] = {
    {SDIO_IT_DCRCFAIL, SD_DATA_CRC_FAIL}, {SDIO_IT_DTIMEOUT, SD_DATA_TIMEOUT},
    {SDIO_IT_RXOVERR, SD_RX_OVERRUN},     {SDIO_IT_TXUNDERR, SD_TX_UNDERRUN},
    {SDIO_IT_STBITERR, SD_START_BIT_ERR},
};

// End of a command with a response.
constexpr uint32_t SD_CMD_END_FLAGS = SDIO_FLAG_CCRCFAIL | SDIO_FLAG_CMDREND | SDIO_FLAG_CTIMEOUT;
// Data interrupts, and the set masked when a transfer ends or fails.
constexpr uint32_t SD_IT_READ =
    SDIO_IT_DCRCFAIL | SDIO_IT_DTIMEOUT | SDIO_IT_RXOVERR | SDIO_IT_DATAEND | SDIO_IT_STBITERR;
constexpr uint32_t SD_IT_WRITE =
    SDIO_IT_DCRCFAIL | SDIO_IT_DTIMEOUT | SDIO_IT_TXUNDERR | SDIO_IT_DATAEND | SDIO_IT_STBITERR;
constexpr uint32_t SD_IT_DATA = SD_IT_READ | SD_IT_WRITE | SDIO_IT_TXFIFOHE | SDIO_IT_RXFIFOHF;
static_assert(SD_IT_READ == 0x32A && SD_IT_WRITE == 0x31A && SD_IT_DATA == 0xC33A);

constexpr uint32_t SD_CARD_STATE_RCV = 6;
constexpr uint32_t SD_CARD_STATE_PRG = 7;
constexpr uint32_t SD_MAX_DATA_LENGTH = 0x01FFFFFF;
constexpr uint32_t SD_FIFO_HALF_WORDS = 8;
constexpr uint32_t SD_FIFO_HALF_BYTES = 32;

// Card-status error bits in the order they are reported, from bit 31 down.
struct SD_StatusError {
  uint32_t bit;
  SD_Error code;
};
constexpr SD_StatusError kR1Errors[] = {
    {1u << 31, SD_ADDR_OUT_OF_RANGE},
    {1u << 30, SD_ADDR_MISALIGNED},
    {1u << 29, SD_BLOCK_LEN_ERR},
    {1u << 28, SD_ERASE_SEQ_ERR},
    {1u << 27, SD_BAD_ERASE_PARAM},
    {1u << 26, SD_WRITE_PROT_VIOLATION},
    {1u << 24, SD_LOCK_UNLOCK_FAILED},
    {1u << 23, SD_COM_CRC_FAILED},
    {1u << 22, SD_ILLEGAL_CMD},
    {1u << 21, SD_CARD_ECC_FAILED},
    {1u << 20, SD_CC_ERROR},
    {1u << 19, SD_GENERAL_UNKNOWN_ERROR},
    {1u << 18, SD_STREAM_READ_UNDERRUN},
    {1u << 17, SD_STREAM_WRITE_OVERRUN},
    {1u << 16, SD_CID_CSD_OVERWRITE},
    {1u << 15, SD_WP_ERASE_SKIP},
    {1u << 14, SD_CARD_ECC_DISABLED},
    {1u << 13, SD_ERASE_RESET},
    {1u << 3, SD_AKE_SEQ_ERROR},
};

// R6 status bits 13, 14, 15 in the order they are reported.
constexpr SD_StatusError kR6Errors[] = {
    {1u << 13, SD_GENERAL_UNKNOWN_ERROR},
    {1u << 14, SD_ILLEGAL_CMD},
    {1u << 15, SD_COM_CRC_FAILED},
};

constexpr bool isSdMemoryCard(uint32_t type) {
  return type == SD_TYPE_V1_STD_CAPACITY || type == SD_TYPE_V2_STD_CAPACITY ||
         type == SD_TYPE_HIGH_CAPACITY;
}

}  // namespace

// The first data error flag of `errors` that is set, cleared alone, as its code.
template <unsigned N>
static SD_Error SD_TakeDataError(const SD_FlagError (&errors)[N]) {
  for (const SD_FlagError& e : errors) {
    if (SDIO_GetFlagStatus(e.flag) != RESET) {
      SDIO_ClearFlag(e.flag);
      return e.code;
    }
  }
  return SD_OK;
}

static SD_Error R1StatusError(uint32_t status) {
  if ((status & SD_R1_ERROR_MASK) == 0) return SD_OK;
  for (const SD_StatusError& e : kR1Errors)
    if (status & e.bit) return e.code;
  return SD_OK;  // not reached: every mask bit has a row
}

// Waits for the end of a command with a response. The controller's own response time-out
// ends every started command, so there is no count here.
static uint32_t SD_WaitCommandEnd(void) {
  uint32_t status = SDIO->STA;
  while ((status & SD_CMD_END_FLAGS) == 0) status = SDIO->STA;
  return status;
}

// ---- response checkers

static SD_Error CmdError(void) {
  bool sent = false;
  for (uint32_t polls = 0; polls < SD_CMD_POLL_LIMIT; ++polls) {
    if (SDIO_GetFlagStatus(SDIO_FLAG_CMDSENT) != RESET) {
      sent = true;
      break;
    }
  }
  if (!sent) return SD_CMD_RSP_TIMEOUT;
  SDIO_ClearFlag(SD_STATIC_FLAGS_MASK);
  return SD_OK;
}

static SD_Error CmdResp7Error(void) {
  uint32_t status = SDIO->STA;
  uint32_t budget = SD_CMD_POLL_LIMIT;
  while ((status & SD_CMD_END_FLAGS) == 0 && budget != 0) {
    --budget;
    status = SDIO->STA;
  }
  if (budget == 0 || (status & SDIO_FLAG_CTIMEOUT)) {
    // A version 1 card does not answer CMD8.
    SDIO_ClearFlag(SDIO_FLAG_CTIMEOUT);
    return SD_CMD_RSP_TIMEOUT;
  }
  if (status & SDIO_FLAG_CMDREND) {
    SDIO_ClearFlag(SDIO_FLAG_CMDREND);
    return SD_OK;
  }
  return SD_OK;
}

// The end of a command with a response: a time-out, then a CRC failure, cleared alone.
static SD_Error CmdRespEnd(void) {
  uint32_t status = SD_WaitCommandEnd();
  if (status & SDIO_FLAG_CTIMEOUT) {
    SDIO_ClearFlag(SDIO_FLAG_CTIMEOUT);
    return SD_CMD_RSP_TIMEOUT;
  }
  if (status & SDIO_FLAG_CCRCFAIL) {
    SDIO_ClearFlag(SDIO_FLAG_CCRCFAIL);
    return SD_CMD_CRC_FAIL;
  }
  return SD_OK;
}

// Steps shared by the R1 and R6 checkers and the status poll: time-out, CRC, the command index.
static SD_Error CmdRespShortCheck(uint8_t cmd) {
  if (SD_Error errorstatus = CmdRespEnd(); errorstatus != SD_OK) return errorstatus;
  if (SDIO_GetCommandResponse() != cmd) return SD_ILLEGAL_CMD;
  SDIO_ClearFlag(SD_STATIC_FLAGS_MASK);
  return SD_OK;
}

static SD_Error CmdResp1Error(uint8_t cmd) {
  SD_Error errorstatus = CmdRespShortCheck(cmd);
  if (errorstatus != SD_OK) return errorstatus;
  return R1StatusError(SDIO_GetResponse(SDIO_RESP1));
}

// The index field of an R2 answer is all ones: not compared.
static SD_Error CmdResp2Error(void) {
  if (SD_Error errorstatus = CmdRespEnd(); errorstatus != SD_OK) return errorstatus;
  SDIO_ClearFlag(SD_STATIC_FLAGS_MASK);
  return SD_OK;
}

// An R3 answer carries no CRC (all ones), so the controller's CRC failure is expected.
static SD_Error CmdResp3Error(void) {
  uint32_t status = SD_WaitCommandEnd();
  if (status & SDIO_FLAG_CTIMEOUT) {
    SDIO_ClearFlag(SDIO_FLAG_CTIMEOUT);
    return SD_CMD_RSP_TIMEOUT;
  }
  SDIO_ClearFlag(SD_STATIC_FLAGS_MASK);
  return SD_OK;
}

static SD_Error CmdResp6Error(uint8_t cmd, uint16_t* prca) {
  SD_Error errorstatus = CmdRespShortCheck(cmd);
  if (errorstatus != SD_OK) return errorstatus;
  uint32_t response = SDIO_GetResponse(SDIO_RESP1);
  if ((response & SD_R6_ERROR_MASK) == 0) {
    *prca = uint16_t(response >> 16);
    return SD_OK;
  }
  for (const SD_StatusError& e : kR6Errors)
    if (response & e.bit) return e.code;
  return SD_OK;  // not reached
}

// How a command is answered: the response's length on the wire and the checker it goes to.
enum class SD_Answer : uint8_t {
  None,    // CmdError
  R1,      // CmdResp1Error
  R1Head,  // time-out, CRC and index only: the caller reads the card status itself
  R2,      // CmdResp2Error, long
  R3,      // CmdResp3Error
  R6,      // CmdResp6Error, the new address through `prca`
  R7,      // CmdResp7Error
};

// Sends a command and returns its checker's verdict.
static SD_Error SD_Command(uint8_t index, uint32_t argument, SD_Answer answer,
                           uint16_t* prca = nullptr) {
  SDIO_CmdInitStructure.SDIO_Argument = argument;
  SDIO_CmdInitStructure.SDIO_CmdIndex = index;
  SDIO_CmdInitStructure.SDIO_Response = answer == SD_Answer::None ? SDIO_Response_No
                                        : answer == SD_Answer::R2 ? SDIO_Response_Long
                                                                  : SDIO_Response_Short;
  SDIO_CmdInitStructure.SDIO_Wait = SDIO_Wait_No;
  SDIO_CmdInitStructure.SDIO_CPSM = SDIO_CPSM_Enable;
  SDIO_SendCommand(&SDIO_CmdInitStructure);
  switch (answer) {
    case SD_Answer::None:
      return CmdError();
    case SD_Answer::R1:
      return CmdResp1Error(index);
    case SD_Answer::R1Head:
      return CmdRespShortCheck(index);
    case SD_Answer::R2:
      return CmdResp2Error();
    case SD_Answer::R3:
      return CmdResp3Error();
    case SD_Answer::R6:
      return CmdResp6Error(index, prca);
    case SD_Answer::R7:
      return CmdResp7Error();
  }
  return SD_ERROR;  // not reached
}

// An application command: CMD55 with `rcaArg`, then the command itself.
static SD_Error SD_AppCommand(uint32_t rcaArg, uint8_t index, uint32_t argument, SD_Answer answer) {
  if (SD_Error e = SD_Command(SD_CMD_APP_CMD, rcaArg, SD_Answer::R1); e != SD_OK) return e;
  return SD_Command(index, argument, answer);
}

static void SD_DataPathConfig(uint32_t length, uint32_t blockSize, uint32_t dir, uint32_t dpsm) {
  SDIO_DataInitStructure.SDIO_DataTimeOut = SD_DATA_TIMEOUT_CYCLES;
  SDIO_DataInitStructure.SDIO_DataLength = length;
  SDIO_DataInitStructure.SDIO_DataBlockSize = blockSize;
  SDIO_DataInitStructure.SDIO_TransferDir = dir;
  SDIO_DataInitStructure.SDIO_TransferMode = SDIO_TransferMode_Block;
  SDIO_DataInitStructure.SDIO_DPSM = dpsm;
  SDIO_DataConfig(&SDIO_DataInitStructure);
}

// ---- power-up and identification

static void SD_ControllerInit(uint8_t clockDiv, uint32_t busWide) {
  SDIO_InitStructure.SDIO_ClockDiv = clockDiv;
  SDIO_InitStructure.SDIO_ClockEdge = SDIO_ClockEdge_Rising;
  SDIO_InitStructure.SDIO_ClockBypass = SDIO_ClockBypass_Disable;
  SDIO_InitStructure.SDIO_ClockPowerSave = SDIO_ClockPowerSave_Disable;
  SDIO_InitStructure.SDIO_BusWide = busWide;
  SDIO_InitStructure.SDIO_HardwareFlowControl = SDIO_HardwareFlowControl_Disable;
  SDIO_Init(&SDIO_InitStructure);
}

SD_Error SD_Init(void) {
  SD_GPIO_Configuration();
  SDIO_DeInit();
  SD_Error errorstatus = SD_PowerON();
  if (errorstatus != SD_OK) return errorstatus;
  errorstatus = SD_InitializeCards();
  if (errorstatus != SD_OK) return errorstatus;
  SD_ControllerInit(SD_CLKDIV_TRANSFER, SD_BUS_1BIT);
  return SD_OK;
}

void SD_GPIO_Configuration(void) {
  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOC | RCC_AHB1Periph_GPIOD, ENABLE);

  GPIO_PinAFConfig(GPIOC, GPIO_PinSource8, GPIO_AF_SDIO);
  GPIO_PinAFConfig(GPIOC, GPIO_PinSource9, GPIO_AF_SDIO);
  GPIO_PinAFConfig(GPIOC, GPIO_PinSource10, GPIO_AF_SDIO);
  GPIO_PinAFConfig(GPIOC, GPIO_PinSource11, GPIO_AF_SDIO);
  GPIO_PinAFConfig(GPIOC, GPIO_PinSource12, GPIO_AF_SDIO);
  GPIO_PinAFConfig(GPIOD, GPIO_PinSource2, GPIO_AF_SDIO);

  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_8 | GPIO_Pin_9 | GPIO_Pin_10 | GPIO_Pin_11;  // D0..D3
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_25MHz;
  GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
  GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_UP;
  GPIO_Init(GPIOC, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_2;  // CMD
  GPIO_Init(GPIOD, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_12;  // CK
  GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
  GPIO_Init(GPIOC, &GPIO_InitStructure);

  RCC_APB2PeriphClockCmd(RCC_APB2Periph_SDIO, ENABLE);
  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_DMA2, ENABLE);  // block transfers
}

SD_Error SD_PowerON(void) {
  // Each power-up finds the type anew: a card that does not answer CMD8 is a version 1 card,
  // whatever card was in the slot before.
  CardType = SD_TYPE_V1_STD_CAPACITY;

  SD_ControllerInit(SD_CLKDIV_INIT, SD_BUS_1BIT);
  SDIO_SetPowerState(SDIO_PowerState_ON);
  SDIO_ClockCmd(ENABLE);

  SD_Error errorstatus = SD_Command(SD_CMD_GO_IDLE_STATE, 0, SD_Answer::None);
  if (errorstatus != SD_OK) return errorstatus;

  uint32_t SDType = 0;
  if (SD_Command(SD_CMD_SEND_IF_COND, SD_IF_COND_ARG, SD_Answer::R7) == SD_OK) {
    CardType = SD_TYPE_V2_STD_CAPACITY;
    SDType = SD_OCR_HCS;
  } else {
    (void)SD_Command(SD_CMD_APP_CMD, 0, SD_Answer::R1);  // the CMD55 below decides
  }

  errorstatus = SD_Command(SD_CMD_APP_CMD, 0, SD_Answer::R1);
  if (errorstatus != SD_OK) return errorstatus;

  uint32_t response = 0;
  uint32_t count = 0;
  bool validvoltage = false;
  while (!validvoltage && count < SD_MAX_ACMD41_TRIALS) {
    errorstatus =
        SD_AppCommand(0, SD_CMD_SD_APP_OP_COND, SD_ACMD41_VOLTAGE_WINDOW | SDType, SD_Answer::R3);
    if (errorstatus != SD_OK) return errorstatus;

    response = SDIO_GetResponse(SDIO_RESP1);
    validvoltage = (response & SD_OCR_BUSY) != 0;
    ++count;
  }
  // A card that reports power-up done in the very last trial has made it.
  if (!validvoltage) return SD_INVALID_VOLTRANGE;

  if (response & SD_OCR_HCS) CardType = SD_TYPE_HIGH_CAPACITY;
  return SD_OK;
}

SD_Error SD_InitializeCards(void) {
  if (SDIO_GetPowerState() == SDIO_PowerState_OFF) return SD_REQUEST_NOT_APPLICABLE;

  SD_Error errorstatus;
  if (CardType != SD_TYPE_IO_ONLY) {
    errorstatus = SD_Command(SD_CMD_ALL_SEND_CID, 0, SD_Answer::R2);
    if (errorstatus != SD_OK) return errorstatus;
    CID_Tab[0] = SDIO_GetResponse(SDIO_RESP1);
    CID_Tab[1] = SDIO_GetResponse(SDIO_RESP2);
    CID_Tab[2] = SDIO_GetResponse(SDIO_RESP3);
    CID_Tab[3] = SDIO_GetResponse(SDIO_RESP4);
  }

  uint16_t rca = 1;
  if (isSdMemoryCard(CardType) || CardType == SD_TYPE_IO_COMBO) {
    errorstatus = SD_Command(SD_CMD_SET_REL_ADDR, 0, SD_Answer::R6, &rca);
    if (errorstatus != SD_OK) return errorstatus;
  }

  if (CardType != SD_TYPE_IO_ONLY) {
    RCA = rca;
    errorstatus = SD_Command(SD_CMD_SEND_CSD, uint32_t(rca) << 16, SD_Answer::R2);
    if (errorstatus != SD_OK) return errorstatus;
    CSD_Tab[0] = SDIO_GetResponse(SDIO_RESP1);
    CSD_Tab[1] = SDIO_GetResponse(SDIO_RESP2);
    CSD_Tab[2] = SDIO_GetResponse(SDIO_RESP3);
    CSD_Tab[3] = SDIO_GetResponse(SDIO_RESP4);
  }
  return SD_OK;
}

// ---- card information

static uint8_t Bits(uint32_t word, unsigned high, unsigned low) {
  return uint8_t((word >> low) & ((1u << (high - low + 1)) - 1));
}

SD_Error SD_GetCardInfo(SD_CardInfo* cardinfo) {
  cardinfo->CardType = uint8_t(CardType);
  cardinfo->RCA = uint16_t(RCA);

  SD_CSD& csd = cardinfo->SD_csd;
  csd.CSDStruct = Bits(CSD_Tab[0], 31, 30);
  csd.SysSpecVersion = Bits(CSD_Tab[0], 29, 26);
  csd.Reserved1 = Bits(CSD_Tab[0], 25, 24);
  csd.TAAC = Bits(CSD_Tab[0], 23, 16);
  csd.NSAC = Bits(CSD_Tab[0], 15, 8);
  csd.MaxBusClkFrec = Bits(CSD_Tab[0], 7, 0);
  csd.CardComdClasses = uint16_t(CSD_Tab[1] >> 20);
  csd.RdBlockLen = Bits(CSD_Tab[1], 19, 16);
  csd.PartBlockRead = Bits(CSD_Tab[1], 15, 15);
  csd.WrBlockMisalign = Bits(CSD_Tab[1], 14, 14);
  csd.RdBlockMisalign = Bits(CSD_Tab[1], 13, 13);
  csd.DSRImpl = Bits(CSD_Tab[1], 12, 12);
  csd.Reserved2 = 0;

  // A byte count of 4 GiB or more does not fit: such cards read 0xFFFFFFFF.
  uint64_t capacity;
  if (CardType == SD_TYPE_V1_STD_CAPACITY || CardType == SD_TYPE_V2_STD_CAPACITY) {
    csd.DeviceSize = (CSD_Tab[1] & 0x3FF) << 2 | CSD_Tab[2] >> 30;
    csd.MaxRdCurrentVDDMin = Bits(CSD_Tab[2], 29, 27);
    csd.MaxRdCurrentVDDMax = Bits(CSD_Tab[2], 26, 24);
    csd.MaxWrCurrentVDDMin = Bits(CSD_Tab[2], 23, 21);
    csd.MaxWrCurrentVDDMax = Bits(CSD_Tab[2], 20, 18);
    csd.DeviceSizeMul = Bits(CSD_Tab[2], 17, 15);
    cardinfo->CardBlockSize = 1u << csd.RdBlockLen;
    capacity = uint64_t(csd.DeviceSize + 1) << (csd.DeviceSizeMul + 2) << csd.RdBlockLen;
  } else if (CardType == SD_TYPE_HIGH_CAPACITY) {
    csd.DeviceSize = (CSD_Tab[1] & 0x3F) << 16 | (CSD_Tab[2] >> 16);
    cardinfo->CardBlockSize = 512;
    capacity = uint64_t(csd.DeviceSize + 1) << 19;
  } else {
    capacity = cardinfo->CardCapacity;
  }
  cardinfo->CardCapacity = capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(capacity);

  csd.EraseGrSize = Bits(CSD_Tab[2], 14, 14);
  csd.EraseGrMul = Bits(CSD_Tab[2], 13, 7);
  csd.WrProtectGrSize = Bits(CSD_Tab[2], 6, 0);
  csd.WrProtectGrEnable = Bits(CSD_Tab[3], 31, 31);
  csd.ManDeflECC = Bits(CSD_Tab[3], 30, 29);
  csd.WrSpeedFact = Bits(CSD_Tab[3], 28, 26);
  csd.MaxWrBlockLen = Bits(CSD_Tab[3], 25, 22);
  csd.WriteBlockPaPartial = Bits(CSD_Tab[3], 21, 21);
  csd.Reserved3 = 0;
  csd.ContentProtectAppli = Bits(CSD_Tab[3], 16, 16);
  csd.FileFormatGrouop = Bits(CSD_Tab[3], 15, 15);
  csd.CopyFlag = Bits(CSD_Tab[3], 14, 14);
  csd.PermWrProtect = Bits(CSD_Tab[3], 13, 13);
  csd.TempWrProtect = Bits(CSD_Tab[3], 12, 12);
  csd.FileFormat = Bits(CSD_Tab[3], 11, 10);
  csd.ECC = Bits(CSD_Tab[3], 9, 8);
  csd.CSD_CRC = Bits(CSD_Tab[3], 7, 1);
  csd.Reserved4 = 1;

  SD_CID& cid = cardinfo->SD_cid;
  cid.ManufacturerID = Bits(CID_Tab[0], 31, 24);
  cid.OEM_AppliID = uint16_t(CID_Tab[0] >> 8);
  cid.ProdName1 = CID_Tab[0] << 24 | CID_Tab[1] >> 8;
  cid.ProdName2 = Bits(CID_Tab[1], 7, 0);
  cid.ProdRev = Bits(CID_Tab[2], 31, 24);
  cid.ProdSN = CID_Tab[2] << 8 | CID_Tab[3] >> 24;
  cid.Reserved1 = Bits(CID_Tab[3], 23, 20);
  cid.ManufactDate = uint16_t((CID_Tab[3] >> 8) & 0xFFF);
  cid.CID_CRC = Bits(CID_Tab[3], 7, 1);
  cid.Reserved2 = 1;
  return SD_OK;
}

// ---- selection, bus width, transfer mode

SD_Error SD_SelectDeselect(uint32_t addr) {
  return SD_Command(SD_CMD_SEL_DESEL_CARD, addr, SD_Answer::R1);
}

static uint32_t SwapBytes(uint32_t w) {
  return (w & 0xFF) << 24 | (w & 0xFF00) << 8 | (w >> 8 & 0xFF00) | w >> 24;
}

// The card sends the SCR most significant byte first; the FIFO packs the first byte lowest.
static SD_Error FindSCR(uint16_t rca, uint32_t* pscr) {
  SD_Error errorstatus = SD_Command(SD_CMD_SET_BLOCKLEN, 8, SD_Answer::R1);
  if (errorstatus != SD_OK) return errorstatus;

  // The data path is armed between CMD55 and ACMD51, before the card sends.
  errorstatus = SD_Command(SD_CMD_APP_CMD, uint32_t(rca) << 16, SD_Answer::R1);
  if (errorstatus != SD_OK) return errorstatus;
  SD_DataPathConfig(8, SDIO_DataBlockSize_8b, SDIO_TransferDir_ToSDIO, SDIO_DPSM_Enable);
  errorstatus = SD_Command(SD_CMD_SD_APP_SEND_SCR, 0, SD_Answer::R1);
  if (errorstatus != SD_OK) return errorstatus;

  uint32_t tempscr[2] = {0, 0};
  unsigned index = 0;
  while ((SDIO->STA & (SD_RX_ERROR_FLAGS | SDIO_FLAG_DBCKEND)) == 0) {
    if (SDIO_GetFlagStatus(SDIO_FLAG_RXDAVL) != RESET) {
      uint32_t word = SDIO_ReadData();
      if (index < 2) tempscr[index++] = word;
    }
  }

  if (SD_Error e = SD_TakeDataError(SD_RX_ERRORS); e != SD_OK) return e;
  SDIO_ClearFlag(SD_STATIC_FLAGS_MASK);

  pscr[1] = SwapBytes(tempscr[0]);
  pscr[0] = SwapBytes(tempscr[1]);
  return SD_OK;
}

static SD_Error SDEnWideBus(FunctionalState NewState) {
  uint32_t scr[2] = {0, 0};
  if (SDIO_GetResponse(SDIO_RESP1) & SD_R1_CARD_IS_LOCKED) return SD_LOCK_UNLOCK_FAILED;

  SD_Error errorstatus = FindSCR(uint16_t(RCA), scr);
  if (errorstatus != SD_OK) return errorstatus;

  uint32_t supported = NewState == ENABLE ? SD_SCR_BUS_4BIT : SD_SCR_BUS_1BIT;
  if ((scr[1] & supported) == 0) return SD_REQUEST_NOT_APPLICABLE;

  return SD_AppCommand(RCA << 16, SD_CMD_APP_SD_SET_BUSWIDTH, NewState == ENABLE ? 2 : 0,
                       SD_Answer::R1);
}

SD_Error SD_EnableWideBusOperation(uint32_t WideMode) {
  if (CardType == SD_TYPE_MMC) return SD_UNSUPPORTED_FEATURE;
  if (!isSdMemoryCard(CardType)) return SD_OK;

  if (WideMode == SD_BUS_8BIT) return SD_UNSUPPORTED_FEATURE;
  uint32_t width = WideMode == SD_BUS_4BIT ? SD_BUS_4BIT : SD_BUS_1BIT;
  SD_Error errorstatus = SDEnWideBus(width == SD_BUS_4BIT ? ENABLE : DISABLE);
  if (errorstatus == SD_OK) SD_ControllerInit(SD_CLKDIV_TRANSFER, width);
  return errorstatus;
}

SD_Error SD_SetDeviceMode(uint32_t Mode) {
  if (Mode != SD_MODE_DMA && Mode != SD_MODE_INTERRUPT && Mode != SD_MODE_POLLING)
    return SD_INVALID_PARAMETER;
  DeviceMode = Mode;
  return SD_OK;
}

// ---- block transfers

static uint8_t convert_from_bytes_to_power_of_two(uint16_t NumberOfBytes) {
  uint8_t count = 0;
  while (NumberOfBytes != 1) {
    NumberOfBytes >>= 1;
    ++count;
  }
  return count;
}

static bool IsBlockSizeValid(uint16_t BlockSize) {
  return BlockSize != 0 && BlockSize <= 2048 && (BlockSize & (BlockSize - 1)) == 0;
}

static void DMA_StreamConfiguration(uint32_t* buffer, uint32_t direction) {
  DMA_ClearFlag(DMA2_Stream3, DMA_FLAG_FEIF3 | DMA_FLAG_DMEIF3 | DMA_FLAG_TEIF3 | DMA_FLAG_HTIF3 |
                                  DMA_FLAG_TCIF3);
  DMA_Cmd(DMA2_Stream3, DISABLE);
  DMA_DeInit(DMA2_Stream3);

  DMA_InitTypeDef DMA_InitStructure;
  DMA_InitStructure.DMA_Channel = DMA_Channel_4;
  DMA_InitStructure.DMA_PeripheralBaseAddr = SDIO_FIFO_ADDRESS;
  DMA_InitStructure.DMA_Memory0BaseAddr = platform_bus_address(buffer);
  DMA_InitStructure.DMA_DIR = direction;
  DMA_InitStructure.DMA_BufferSize = 0;  // the controller ends the stream
  DMA_InitStructure.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
  DMA_InitStructure.DMA_MemoryInc = DMA_MemoryInc_Enable;
  DMA_InitStructure.DMA_PeripheralDataSize = DMA_PeripheralDataSize_Word;
  DMA_InitStructure.DMA_MemoryDataSize = DMA_MemoryDataSize_Word;
  DMA_InitStructure.DMA_Mode = DMA_Mode_Normal;
  DMA_InitStructure.DMA_Priority = DMA_Priority_VeryHigh;
  DMA_InitStructure.DMA_FIFOMode = DMA_FIFOMode_Enable;
  DMA_InitStructure.DMA_FIFOThreshold = DMA_FIFOThreshold_Full;
  DMA_InitStructure.DMA_MemoryBurst = DMA_MemoryBurst_INC4;
  DMA_InitStructure.DMA_PeripheralBurst = DMA_PeripheralBurst_INC4;
  DMA_Init(DMA2_Stream3, &DMA_InitStructure);

  DMA_FlowControllerConfig(DMA2_Stream3, DMA_FlowCtrl_Peripheral);
  DMA_Cmd(DMA2_Stream3, ENABLE);
}

static void DMA_RxConfiguration(uint32_t* BufferDST, uint32_t BufferSize) {
  (void)BufferSize;
  DMA_StreamConfiguration(BufferDST, DMA_DIR_PeripheralToMemory);
}

static void DMA_TxConfiguration(uint32_t* BufferSRC, uint32_t BufferSize) {
  (void)BufferSize;
  DMA_StreamConfiguration(BufferSRC, DMA_DIR_MemoryToPeripheral);
}

// Spins until the interrupt handler reports the end of the transfer or an error.
static SD_Error SD_WaitTransferEnd(void) {
  while (TransferEnd == 0 && TransferError == SD_OK) platform_wait_for_event();
  return TransferError;
}

// Spins until stream 3 has completed. The handler may record a data error instead, after
// which the stream may never complete: that ends the wait too.
static SD_Error SD_WaitDmaComplete(void) {
  while (DMA_GetFlagStatus(DMA2_Stream3, DMA_FLAG_TCIF3) == RESET && TransferError == SD_OK)
    platform_wait_for_event();
  return TransferError;
}

// Bytes of the transfer not yet handed to the FIFO; the last word may carry fewer than four.
static uint32_t SD_BytesLeft(uint32_t total, uint32_t done) {
  return done < total ? total - done : 0;
}

// Words to put into the FIFO at one half-empty signal: 8, or the rest rounded up.
static uint32_t SD_TxWords(uint32_t bytesLeft) {
  if (bytesLeft >= SD_FIFO_HALF_BYTES) return SD_FIFO_HALF_WORDS;
  return bytesLeft / 4 + (bytesLeft % 4 != 0 ? 1 : 0);
}

static void SD_ReadFifo(uint32_t* dest, uint32_t words) {
  for (uint32_t count = 0; count < words; ++count) dest[count] = SDIO_ReadData();
}

static void SD_WriteFifo(const uint32_t* src, uint32_t words) {
  for (uint32_t count = 0; count < words; ++count) SDIO_WriteData(src[count]);
}

// A high-capacity card counts in 512-byte blocks, whatever the caller asked.
static void SD_CardAddressing(uint32_t& addr, uint16_t& BlockSize) {
  if (CardType != SD_TYPE_HIGH_CAPACITY) return;
  BlockSize = 512;
  addr >>= 9;
}

// The steps every read and multi-block write starts with, up to and including CMD16.
static SD_Error SD_TransferStart(uint32_t& addr, uint16_t& BlockSize, uint8_t& power) {
  TransferError = SD_OK;
  TransferEnd = 0;
  TotalNumberOfBytes = 0;

  SD_DataPathConfig(0, 0, SDIO_TransferDir_ToCard, SDIO_DPSM_Disable);
  SDIO_DMACmd(DISABLE);

  if (SDIO_GetResponse(SDIO_RESP1) & SD_R1_CARD_IS_LOCKED) return SD_LOCK_UNLOCK_FAILED;

  SD_CardAddressing(addr, BlockSize);
  if (!IsBlockSizeValid(BlockSize)) return SD_INVALID_PARAMETER;
  power = convert_from_bytes_to_power_of_two(BlockSize);

  return SD_Command(SD_CMD_SET_BLOCKLEN, BlockSize, SD_Answer::R1);
}

// The byte count of a transfer, false when the data-length register cannot hold it. In 64 bits,
// so that a count past 32 bits does not wrap to a short one that passes.
static bool SD_TransferLength(uint32_t NumberOfBlocks, uint16_t BlockSize, uint32_t& length) {
  const uint64_t bytes = uint64_t(NumberOfBlocks) * BlockSize;
  if (bytes > SD_MAX_DATA_LENGTH) return false;
  length = uint32_t(bytes);
  return true;
}

// Sets up what the data phase and the handler work from, and arms the data path.
static void SD_ArmTransfer(uint32_t* buffer, uint32_t length, uint8_t power, bool toCard,
                           bool multi) {
  TotalNumberOfBytes = length;
  StopCondition = multi ? 1 : 0;
  if (toCard)
    SrcBuffer = buffer;
  else
    DestBuffer = buffer;
  SD_DataPathConfig(length, uint32_t(power) << 4,
                    toCard ? SDIO_TransferDir_ToCard : SDIO_TransferDir_ToSDIO, SDIO_DPSM_Enable);
}

// Polling-mode read: empties the FIFO until one of `endFlags`, then drains what is left.
static SD_Error SD_PolledRead(uint32_t* readbuff, uint32_t endFlags) {
  uint32_t* tempbuff = readbuff;
  while ((SDIO->STA & endFlags) == 0) {
    if (SDIO_GetFlagStatus(SDIO_FLAG_RXFIFOHF) != RESET) {
      SD_ReadFifo(tempbuff, SD_FIFO_HALF_WORDS);
      tempbuff += SD_FIFO_HALF_WORDS;
    }
  }

  if (SD_Error e = SD_TakeDataError(SD_RX_ERRORS); e != SD_OK) return e;
  while (SDIO_GetFlagStatus(SDIO_FLAG_RXDAVL) != RESET) {
    *tempbuff = SDIO_ReadData();
    ++tempbuff;
  }
  return SD_OK;
}

// Polling-mode write of `total` bytes: refills the FIFO at each half-empty signal until one
// of `endFlags`.
static SD_Error SD_PolledWrite(const uint32_t* writebuff, uint32_t total, uint32_t endFlags) {
  const uint32_t* tempbuff = writebuff;
  uint32_t bytestransferred = 0;
  while ((SDIO->STA & endFlags) == 0) {
    if (SDIO_GetFlagStatus(SDIO_FLAG_TXFIFOHE) != RESET) {
      uint32_t words = SD_TxWords(SD_BytesLeft(total, bytestransferred));
      SD_WriteFifo(tempbuff, words);
      tempbuff += words;
      bytestransferred += 4 * words;
    }
  }
  return SD_TakeDataError(SD_TX_ERRORS);
}

// The closing CMD12 of a polled multi-block transfer.
static SD_Error SD_PolledStop(void) {
  if (SDIO_GetFlagStatus(SDIO_FLAG_DATAEND) == RESET || !isSdMemoryCard(CardType)) return SD_OK;
  return SD_Command(SD_CMD_STOP_TRANSMISSION, 0, SD_Answer::R1);
}

// Moves the data of a transfer whose command the card has accepted, by `DeviceMode`. Several
// blocks (StopCondition 1) end at DATAEND with CMD12, a single block read at DBCKEND.
static SD_Error SD_MoveData(uint32_t* buffer, uint32_t length, bool toCard) {
  const bool multi = StopCondition == 1;
  if (DeviceMode == SD_MODE_POLLING) {
    SD_Error errorstatus =
        toCard ? SD_PolledWrite(buffer, length, SD_TX_ERROR_FLAGS | SDIO_FLAG_DATAEND)
               : SD_PolledRead(buffer,
                               SD_RX_ERROR_FLAGS | (multi ? SDIO_FLAG_DATAEND : SDIO_FLAG_DBCKEND));
    if (errorstatus == SD_OK && multi) errorstatus = SD_PolledStop();
    return errorstatus;
  }
  if (DeviceMode == SD_MODE_INTERRUPT) {
    SDIO_ITConfig(toCard ? SD_IT_WRITE | SDIO_IT_TXFIFOHE : SD_IT_READ | SDIO_IT_RXFIFOHF, ENABLE);
    return SD_WaitTransferEnd();
  }
  if (DeviceMode == SD_MODE_DMA) {
    SDIO_ITConfig(toCard ? SD_IT_WRITE : SD_IT_READ, ENABLE);
    SDIO_DMACmd(ENABLE);
    if (toCard)
      DMA_TxConfiguration(buffer, length);
    else
      DMA_RxConfiguration(buffer, length);
    SD_Error errorstatus = SD_WaitDmaComplete();
    // A single block does not wait for the handler's end report; several wait for its CMD12.
    if (errorstatus != SD_OK || !multi) return errorstatus;
    return SD_WaitTransferEnd();
  }
  return SD_OK;
}

// Both reads; `cmd` is CMD17 or CMD18.
static SD_Error SD_Read(uint8_t cmd, uint32_t addr, uint32_t* readbuff, uint16_t BlockSize,
                        uint32_t NumberOfBlocks) {
  if (readbuff == nullptr) return SD_INVALID_PARAMETER;
  uint8_t power = 0;
  SD_Error errorstatus = SD_TransferStart(addr, BlockSize, power);
  if (errorstatus != SD_OK) return errorstatus;

  const bool multi = cmd == SD_CMD_READ_MULT_BLOCK;
  if (multi && NumberOfBlocks <= 1) return SD_OK;
  uint32_t length = 0;
  if (!SD_TransferLength(NumberOfBlocks, BlockSize, length)) return SD_INVALID_PARAMETER;

  // Armed before the command: the card sends as soon as it has accepted it.
  SD_ArmTransfer(readbuff, length, power, false, multi);
  errorstatus = SD_Command(cmd, addr, SD_Answer::R1);
  if (errorstatus != SD_OK) return errorstatus;
  errorstatus = SD_MoveData(readbuff, length, false);
  // In the other modes the handler clears what it has handled.
  if (errorstatus == SD_OK && DeviceMode == SD_MODE_POLLING) SDIO_ClearFlag(SD_STATIC_FLAGS_MASK);
  return errorstatus;
}

SD_Error SD_ReadBlock(uint32_t addr, uint32_t* readbuff, uint16_t BlockSize) {
  return SD_Read(SD_CMD_READ_SINGLE_BLOCK, addr, readbuff, BlockSize, 1);
}

SD_Error SD_ReadMultiBlocks(uint32_t addr, uint32_t* readbuff, uint16_t BlockSize,
                            uint32_t NumberOfBlocks) {
  return SD_Read(SD_CMD_READ_MULT_BLOCK, addr, readbuff, BlockSize, NumberOfBlocks);
}

// Always by polling, whatever the transfer mode. The card's block length is the one the last
// CMD16 set; its programming is not waited for.
SD_Error SD_WriteBlock(uint32_t addr, uint32_t* writebuff, uint16_t BlockSize) {
  if (writebuff == nullptr) return SD_INVALID_PARAMETER;
  TransferError = SD_OK;
  TransferEnd = 0;
  StopCondition = 0;
  SDIO->DCTRL = 0;  // data path and DMA request off

  SD_CardAddressing(addr, BlockSize);
  // The data path's block size and the FIFO refill are those of a 512-byte block.
  if (BlockSize != 512) return SD_INVALID_PARAMETER;

  SD_Error errorstatus = SD_Command(SD_CMD_WRITE_SINGLE_BLOCK, addr, SD_Answer::R1);
  if (errorstatus != SD_OK) return errorstatus;

  SD_DataPathConfig(BlockSize, SDIO_DataBlockSize_512b, SDIO_TransferDir_ToCard, SDIO_DPSM_Enable);
  // The static flags stay set; the next command's checker clears them.
  return SD_PolledWrite(writebuff, 512, SD_TX_ERROR_FLAGS | SDIO_FLAG_DBCKEND);
}

// CMD13 checked as an R1 answer, except that the state goes to *pstatus before the error bits
// are looked at.
static SD_Error IsCardProgramming(uint8_t* pstatus) {
  SD_Error errorstatus = SD_Command(SD_CMD_SEND_STATUS, RCA << 16, SD_Answer::R1Head);
  if (errorstatus != SD_OK) return errorstatus;

  uint32_t respR1 = SDIO_GetResponse(SDIO_RESP1);
  *pstatus = uint8_t((respR1 >> 9) & 0x0F);
  return R1StatusError(respR1);
}

// The data phase of a multi-block write, from the block count on.
static SD_Error SD_WriteData(uint32_t addr, uint32_t* writebuff, uint16_t BlockSize,
                             uint32_t NumberOfBlocks, uint8_t power) {
  uint32_t length = 0;
  if (!SD_TransferLength(NumberOfBlocks, BlockSize, length)) return SD_INVALID_PARAMETER;

  if (isSdMemoryCard(CardType)) {
    // Lets the card pre-erase the blocks that follow.
    SD_Error errorstatus =
        SD_AppCommand(RCA << 16, SD_CMD_SET_BLOCK_COUNT, NumberOfBlocks, SD_Answer::R1);
    if (errorstatus != SD_OK) return errorstatus;
  }
  // Armed after the command: the card takes data only once it has accepted it.
  SD_Error errorstatus = SD_Command(SD_CMD_WRITE_MULT_BLOCK, addr, SD_Answer::R1);
  if (errorstatus != SD_OK) return errorstatus;
  SD_ArmTransfer(writebuff, length, power, true, true);
  return SD_MoveData(writebuff, length, true);
}

SD_Error SD_WriteMultiBlocks(uint32_t addr, uint32_t* writebuff, uint16_t BlockSize,
                             uint32_t NumberOfBlocks) {
  if (writebuff == nullptr) return SD_INVALID_PARAMETER;
  uint8_t power = 0;
  SD_Error errorstatus = SD_TransferStart(addr, BlockSize, power);
  if (errorstatus != SD_OK) return errorstatus;

  errorstatus = SD_Command(SD_CMD_SEND_STATUS, RCA << 16, SD_Answer::R1);
  if (errorstatus != SD_OK) return errorstatus;

  if (NumberOfBlocks > 1) {
    errorstatus = SD_WriteData(addr, writebuff, BlockSize, NumberOfBlocks, power);
    if (errorstatus != SD_OK) return errorstatus;
  }

  SDIO_ClearFlag(SD_STATIC_FLAGS_MASK);

  uint8_t cardstate = 0;
  errorstatus = IsCardProgramming(&cardstate);
  while (errorstatus == SD_OK && (cardstate == SD_CARD_STATE_PRG || cardstate == SD_CARD_STATE_RCV))
    errorstatus = IsCardProgramming(&cardstate);
  return errorstatus;
}

// ---- the transfer interrupt

SD_Error SD_ProcessIRQSrc(void) {
  if (DeviceMode == SD_MODE_INTERRUPT) {
    if (SDIO_GetITStatus(SDIO_IT_RXFIFOHF) != RESET) {
      SD_ReadFifo(DestBuffer, SD_FIFO_HALF_WORDS);
      DestBuffer += SD_FIFO_HALF_WORDS;
      NumberOfBytes = NumberOfBytes + SD_FIFO_HALF_BYTES;
    } else if (SDIO_GetITStatus(SDIO_IT_TXFIFOHE) != RESET) {
      // Once everything is handed over, the half-empty signals find nothing left to send.
      uint32_t words = SD_TxWords(SD_BytesLeft(TotalNumberOfBytes, NumberOfBytes));
      SD_WriteFifo(SrcBuffer, words);
      SrcBuffer += words;
      NumberOfBytes = NumberOfBytes + 4 * words;
    }
  }

  if (SDIO_GetITStatus(SDIO_IT_DATAEND) != RESET) {
    if (DeviceMode != SD_MODE_DMA) {
      // The tail of a read that did not fill half the FIFO.
      while (SDIO_GetFlagStatus(SDIO_FLAG_RXDAVL) != RESET && NumberOfBytes < TotalNumberOfBytes) {
        *DestBuffer = SDIO_ReadData();
        ++DestBuffer;
        NumberOfBytes = NumberOfBytes + 4;
      }
    }
    TransferError = StopCondition == 1 ? SD_StopTransfer() : SD_OK;
    SDIO_ClearITPendingBit(SDIO_IT_DATAEND);
    SDIO_ITConfig(SD_IT_DATA, DISABLE);
    TransferEnd = 1;
    NumberOfBytes = 0;
    return TransferError;
  }

  for (const SD_FlagError& e : SD_IRQ_ERRORS) {
    if (SDIO_GetITStatus(e.flag) != RESET) {
      SDIO_ClearITPendingBit(e.flag);
      SDIO_ITConfig(SD_IT_DATA, DISABLE);
      NumberOfBytes = 0;
      TransferError = e.code;
      return e.code;
    }
  }
  return SD_OK;
}

SD_Error SD_StopTransfer(void) { return SD_Command(SD_CMD_STOP_TRANSMISSION, 0, SD_Answer::R1); }

SDTransferState SD_GetTransferState(void) {
  return (SDIO->STA & (SDIO_FLAG_TXACT | SDIO_FLAG_RXACT)) != 0 ? SD_TRANSFER_IN_PROGRESS
                                                                : SD_NO_TRANSFER;
}
