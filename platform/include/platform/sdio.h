#pragma once
// SDIO host controller: clock and bus set-up, commands and responses, the data path, FIFO,
// status flags, interrupt mask and DMA request.
#include "platform/types.h"
#include "regs/sdio.h"

struct SDIO_InitTypeDef {
  uint32_t SDIO_ClockEdge;            // SDIO_ClockEdge_x (CLKCR NEGEDGE)
  uint32_t SDIO_ClockBypass;          // SDIO_ClockBypass_x (CLKCR BYPASS)
  uint32_t SDIO_ClockPowerSave;       // SDIO_ClockPowerSave_x (CLKCR PWRSAV)
  uint32_t SDIO_BusWide;              // SDIO_BusWide_x (CLKCR WIDBUS)
  uint32_t SDIO_HardwareFlowControl;  // SDIO_HardwareFlowControl_x (CLKCR HWFC_EN)
  uint8_t SDIO_ClockDiv;              // card clock = SDIOCLK / (SDIO_ClockDiv + 2)
};

struct SDIO_CmdInitTypeDef {
  uint32_t SDIO_Argument;
  uint32_t SDIO_CmdIndex;  // 0..63
  uint32_t SDIO_Response;  // SDIO_Response_x (CMD WAITRESP)
  uint32_t SDIO_Wait;      // SDIO_Wait_x (CMD WAITINT, WAITPEND)
  uint32_t SDIO_CPSM;      // SDIO_CPSM_x (CMD CPSMEN)
};

struct SDIO_DataInitTypeDef {
  uint32_t SDIO_DataTimeOut;    // in card clock periods
  uint32_t SDIO_DataLength;     // bytes, 25 bits
  uint32_t SDIO_DataBlockSize;  // SDIO_DataBlockSize_x: log2 of the block length << 4
  uint32_t SDIO_TransferDir;    // SDIO_TransferDir_x (DCTRL DTDIR)
  uint32_t SDIO_TransferMode;   // SDIO_TransferMode_x (DCTRL DTMODE)
  uint32_t SDIO_DPSM;           // SDIO_DPSM_x (DCTRL DTEN)
};

constexpr uint32_t SDIO_ClockEdge_Rising = 0x0000;
constexpr uint32_t SDIO_ClockEdge_Falling = SDIO_CLKCR_NEGEDGE;
constexpr uint32_t SDIO_ClockBypass_Disable = 0x0000;
constexpr uint32_t SDIO_ClockBypass_Enable = SDIO_CLKCR_BYPASS;
constexpr uint32_t SDIO_ClockPowerSave_Disable = 0x0000;
constexpr uint32_t SDIO_ClockPowerSave_Enable = SDIO_CLKCR_PWRSAV;
constexpr uint32_t SDIO_BusWide_1b = 0x0000;
constexpr uint32_t SDIO_BusWide_4b = 0x0800;
constexpr uint32_t SDIO_BusWide_8b = 0x1000;
constexpr uint32_t SDIO_HardwareFlowControl_Disable = 0x0000;
constexpr uint32_t SDIO_HardwareFlowControl_Enable = SDIO_CLKCR_HWFC_EN;

constexpr uint32_t SDIO_PowerState_OFF = 0x0;
constexpr uint32_t SDIO_PowerState_ON = 0x3;

constexpr uint32_t SDIO_Response_No = 0x00;
constexpr uint32_t SDIO_Response_Short = 0x40;
constexpr uint32_t SDIO_Response_Long = 0xC0;
constexpr uint32_t SDIO_Wait_No = 0x000;
constexpr uint32_t SDIO_Wait_IT = SDIO_CMD_WAITINT;
constexpr uint32_t SDIO_Wait_Pend = SDIO_CMD_WAITPEND;
constexpr uint32_t SDIO_CPSM_Disable = 0x000;
constexpr uint32_t SDIO_CPSM_Enable = SDIO_CMD_CPSMEN;

// Response word selectors of SDIO_GetResponse: byte offsets from RESP1.
constexpr uint32_t SDIO_RESP1 = 0x0;
constexpr uint32_t SDIO_RESP2 = 0x4;
constexpr uint32_t SDIO_RESP3 = 0x8;
constexpr uint32_t SDIO_RESP4 = 0xC;

constexpr uint32_t SDIO_DataBlockSize_1b = 0x00;
constexpr uint32_t SDIO_DataBlockSize_2b = 0x10;
constexpr uint32_t SDIO_DataBlockSize_4b = 0x20;
constexpr uint32_t SDIO_DataBlockSize_8b = 0x30;
constexpr uint32_t SDIO_DataBlockSize_16b = 0x40;
constexpr uint32_t SDIO_DataBlockSize_32b = 0x50;
constexpr uint32_t SDIO_DataBlockSize_64b = 0x60;
constexpr uint32_t SDIO_DataBlockSize_128b = 0x70;
constexpr uint32_t SDIO_DataBlockSize_256b = 0x80;
constexpr uint32_t SDIO_DataBlockSize_512b = 0x90;
constexpr uint32_t SDIO_DataBlockSize_1024b = 0xA0;
constexpr uint32_t SDIO_DataBlockSize_2048b = 0xB0;
constexpr uint32_t SDIO_DataBlockSize_4096b = 0xC0;
constexpr uint32_t SDIO_DataBlockSize_8192b = 0xD0;
constexpr uint32_t SDIO_DataBlockSize_16384b = 0xE0;
constexpr uint32_t SDIO_TransferDir_ToCard = 0x0;
constexpr uint32_t SDIO_TransferDir_ToSDIO = SDIO_DCTRL_DTDIR;
constexpr uint32_t SDIO_TransferMode_Block = 0x0;
constexpr uint32_t SDIO_TransferMode_Stream = SDIO_DCTRL_DTMODE;
constexpr uint32_t SDIO_DPSM_Disable = 0x0;
constexpr uint32_t SDIO_DPSM_Enable = SDIO_DCTRL_DTEN;

// Status flags (SDIO_STA bits); the interrupt sources are the same bits of SDIO_MASK.
constexpr uint32_t SDIO_FLAG_CCRCFAIL = SDIO_STA_CCRCFAIL;
constexpr uint32_t SDIO_FLAG_DCRCFAIL = SDIO_STA_DCRCFAIL;
constexpr uint32_t SDIO_FLAG_CTIMEOUT = SDIO_STA_CTIMEOUT;
constexpr uint32_t SDIO_FLAG_DTIMEOUT = SDIO_STA_DTIMEOUT;
constexpr uint32_t SDIO_FLAG_TXUNDERR = SDIO_STA_TXUNDERR;
constexpr uint32_t SDIO_FLAG_RXOVERR = SDIO_STA_RXOVERR;
constexpr uint32_t SDIO_FLAG_CMDREND = SDIO_STA_CMDREND;
constexpr uint32_t SDIO_FLAG_CMDSENT = SDIO_STA_CMDSENT;
constexpr uint32_t SDIO_FLAG_DATAEND = SDIO_STA_DATAEND;
constexpr uint32_t SDIO_FLAG_STBITERR = SDIO_STA_STBITERR;
constexpr uint32_t SDIO_FLAG_DBCKEND = SDIO_STA_DBCKEND;
constexpr uint32_t SDIO_FLAG_CMDACT = SDIO_STA_CMDACT;
constexpr uint32_t SDIO_FLAG_TXACT = SDIO_STA_TXACT;
constexpr uint32_t SDIO_FLAG_RXACT = SDIO_STA_RXACT;
constexpr uint32_t SDIO_FLAG_TXFIFOHE = SDIO_STA_TXFIFOHE;
constexpr uint32_t SDIO_FLAG_RXFIFOHF = SDIO_STA_RXFIFOHF;
constexpr uint32_t SDIO_FLAG_TXFIFOF = SDIO_STA_TXFIFOF;
constexpr uint32_t SDIO_FLAG_RXFIFOF = SDIO_STA_RXFIFOF;
constexpr uint32_t SDIO_FLAG_TXFIFOE = SDIO_STA_TXFIFOE;
constexpr uint32_t SDIO_FLAG_RXFIFOE = SDIO_STA_RXFIFOE;
constexpr uint32_t SDIO_FLAG_TXDAVL = SDIO_STA_TXDAVL;
constexpr uint32_t SDIO_FLAG_RXDAVL = SDIO_STA_RXDAVL;
constexpr uint32_t SDIO_FLAG_SDIOIT = SDIO_STA_SDIOIT;
constexpr uint32_t SDIO_FLAG_CEATAEND = SDIO_STA_CEATAEND;

constexpr uint32_t SDIO_IT_CCRCFAIL = SDIO_STA_CCRCFAIL;
constexpr uint32_t SDIO_IT_DCRCFAIL = SDIO_STA_DCRCFAIL;
constexpr uint32_t SDIO_IT_CTIMEOUT = SDIO_STA_CTIMEOUT;
constexpr uint32_t SDIO_IT_DTIMEOUT = SDIO_STA_DTIMEOUT;
constexpr uint32_t SDIO_IT_TXUNDERR = SDIO_STA_TXUNDERR;
constexpr uint32_t SDIO_IT_RXOVERR = SDIO_STA_RXOVERR;
constexpr uint32_t SDIO_IT_CMDREND = SDIO_STA_CMDREND;
constexpr uint32_t SDIO_IT_CMDSENT = SDIO_STA_CMDSENT;
constexpr uint32_t SDIO_IT_DATAEND = SDIO_STA_DATAEND;
constexpr uint32_t SDIO_IT_STBITERR = SDIO_STA_STBITERR;
constexpr uint32_t SDIO_IT_DBCKEND = SDIO_STA_DBCKEND;
constexpr uint32_t SDIO_IT_CMDACT = SDIO_STA_CMDACT;
constexpr uint32_t SDIO_IT_TXACT = SDIO_STA_TXACT;
constexpr uint32_t SDIO_IT_RXACT = SDIO_STA_RXACT;
constexpr uint32_t SDIO_IT_TXFIFOHE = SDIO_STA_TXFIFOHE;
constexpr uint32_t SDIO_IT_RXFIFOHF = SDIO_STA_RXFIFOHF;
constexpr uint32_t SDIO_IT_TXFIFOF = SDIO_STA_TXFIFOF;
constexpr uint32_t SDIO_IT_RXFIFOF = SDIO_STA_RXFIFOF;
constexpr uint32_t SDIO_IT_TXFIFOE = SDIO_STA_TXFIFOE;
constexpr uint32_t SDIO_IT_RXFIFOE = SDIO_STA_RXFIFOE;
constexpr uint32_t SDIO_IT_TXDAVL = SDIO_STA_TXDAVL;
constexpr uint32_t SDIO_IT_RXDAVL = SDIO_STA_RXDAVL;
constexpr uint32_t SDIO_IT_SDIOIT = SDIO_STA_SDIOIT;
constexpr uint32_t SDIO_IT_CEATAEND = SDIO_STA_CEATAEND;

// Peripheral reset: every controller register back to its reset value.
void SDIO_DeInit(void);
// Clock divider, edge, bypass, power saving, bus width and flow control; CLKEN stays.
void SDIO_Init(const SDIO_InitTypeDef* SDIO_InitStruct);
void SDIO_ClockCmd(FunctionalState NewState);
void SDIO_SetPowerState(uint32_t SDIO_PowerState);
uint32_t SDIO_GetPowerState(void);
// Writes the argument, then the command register: the command starts.
void SDIO_SendCommand(const SDIO_CmdInitTypeDef* SDIO_CmdInitStruct);
uint8_t SDIO_GetCommandResponse(void);
uint32_t SDIO_GetResponse(uint32_t SDIO_RESP);
// Data time-out, length, then data control; DMAEN stays.
void SDIO_DataConfig(const SDIO_DataInitTypeDef* SDIO_DataInitStruct);
uint32_t SDIO_GetDataCounter(void);
uint32_t SDIO_ReadData(void);
void SDIO_WriteData(uint32_t Data);
uint32_t SDIO_GetFIFOCount(void);
void SDIO_DMACmd(FunctionalState NewState);
void SDIO_ITConfig(uint32_t SDIO_IT, FunctionalState NewState);
FlagStatus SDIO_GetFlagStatus(uint32_t SDIO_FLAG);
void SDIO_ClearFlag(uint32_t SDIO_FLAG);
// Set in the status register, whether or not the source is unmasked.
ITStatus SDIO_GetITStatus(uint32_t SDIO_IT);
void SDIO_ClearITPendingBit(uint32_t SDIO_IT);
