/*
 * Drives the SD card controller by merging set-up structures into its registers and by reading or
 * clearing its status. No function waits for the hardware and no state is kept outside the
 * peripheral. The caller therefore orders the steps and polls the flags between them.
 */
#include "platform/sdio.h"

#include "regs/rcc.h"

namespace {
constexpr uint32_t kApb2ResetSdio = 1u << 11;  // RCC_APB2RSTR SDIORST
constexpr uint32_t kClkcrFields = SDIO_CLKCR_CLKDIV | SDIO_CLKCR_PWRSAV | SDIO_CLKCR_BYPASS |
                                  SDIO_CLKCR_WIDBUS | SDIO_CLKCR_NEGEDGE | SDIO_CLKCR_HWFC_EN;
constexpr uint32_t kCmdFields =
    SDIO_CMD_CMDINDEX | SDIO_CMD_WAITRESP | SDIO_CMD_WAITINT | SDIO_CMD_WAITPEND | SDIO_CMD_CPSMEN;
// DMAEN is not in this mask, so SDIO_DataConfig keeps whatever SDIO_DMACmd has set.
constexpr uint32_t kDctrlFields =
    SDIO_DCTRL_DTEN | SDIO_DCTRL_DTDIR | SDIO_DCTRL_DTMODE | SDIO_DCTRL_DBLOCKSIZE;
}  // namespace

// The reset bit is pulsed: left set, it would hold the controller in reset.
void SDIO_DeInit(void) {
  RCC->APB2RSTR |= kApb2ResetSdio;
  RCC->APB2RSTR &= ~kApb2ResetSdio;
}

// CLKEN is outside the replaced fields, so a running clock keeps running. The structure's values
// are ORed in unmasked and must already sit at their register positions.
void SDIO_Init(const SDIO_InitTypeDef* init) {
  SDIO->CLKCR = (SDIO->CLKCR & ~kClkcrFields) | init->SDIO_ClockDiv | init->SDIO_ClockPowerSave |
                init->SDIO_ClockBypass | init->SDIO_BusWide | init->SDIO_ClockEdge |
                init->SDIO_HardwareFlowControl;
}

void SDIO_ClockCmd(FunctionalState state) {
  if (state != DISABLE)
    SDIO->CLKCR |= SDIO_CLKCR_CLKEN;
  else
    SDIO->CLKCR &= ~SDIO_CLKCR_CLKEN;
}

void SDIO_SetPowerState(uint32_t state) { SDIO->POWER = state & SDIO_POWER_PWRCTRL; }

uint32_t SDIO_GetPowerState(void) { return SDIO->POWER & SDIO_POWER_PWRCTRL; }

void SDIO_SendCommand(const SDIO_CmdInitTypeDef* cmd) {
  // The argument goes first, because the write to CMD starts the command when CPSMEN is set.
  SDIO->ARG = cmd->SDIO_Argument;
  SDIO->CMD = (SDIO->CMD & ~kCmdFields) | (cmd->SDIO_CmdIndex & SDIO_CMD_CMDINDEX) |
              cmd->SDIO_Response | cmd->SDIO_Wait | cmd->SDIO_CPSM;
}

uint8_t SDIO_GetCommandResponse(void) { return uint8_t(SDIO->RESPCMD & SDIO_RESPCMD_RESPCMD); }

uint32_t SDIO_GetResponse(uint32_t resp) {
  switch (resp) {
    case SDIO_RESP2:
      return SDIO->RESP2;
    case SDIO_RESP3:
      return SDIO->RESP3;
    case SDIO_RESP4:
      return SDIO->RESP4;
    // SDIO_RESP1 and any unlisted selector end up here.
    default:
      return SDIO->RESP1;
  }
}

void SDIO_DataConfig(const SDIO_DataInitTypeDef* data) {
  SDIO->DTIMER = data->SDIO_DataTimeOut;
  SDIO->DLEN = data->SDIO_DataLength & SDIO_DLEN_DATALENGTH;
  // Written last: setting DTEN starts the transfer with the time-out and length already loaded.
  SDIO->DCTRL = (SDIO->DCTRL & ~kDctrlFields) | data->SDIO_DataBlockSize | data->SDIO_TransferDir |
                data->SDIO_TransferMode | data->SDIO_DPSM;
}

uint32_t SDIO_GetDataCounter(void) { return SDIO->DCOUNT; }

uint32_t SDIO_ReadData(void) { return SDIO->FIFO; }

void SDIO_WriteData(uint32_t data) { SDIO->FIFO = data; }

uint32_t SDIO_GetFIFOCount(void) { return SDIO->FIFOCNT & SDIO_FIFOCNT_FIFOCOUNT; }

void SDIO_DMACmd(FunctionalState state) {
  if (state != DISABLE)
    SDIO->DCTRL |= SDIO_DCTRL_DMAEN;
  else
    SDIO->DCTRL &= ~SDIO_DCTRL_DMAEN;
}

void SDIO_ITConfig(uint32_t it, FunctionalState state) {
  if (state != DISABLE)
    SDIO->MASK |= it;
  else
    SDIO->MASK &= ~it;
}

FlagStatus SDIO_GetFlagStatus(uint32_t flag) { return (SDIO->STA & flag) != 0 ? SET : RESET; }

// The register clears the flags written as 1 and ignores zeros, so a plain assignment leaves the
// other flags alone.
void SDIO_ClearFlag(uint32_t flag) { SDIO->ICR = flag & SDIO_ICR_STATIC; }

ITStatus SDIO_GetITStatus(uint32_t it) { return (SDIO->STA & it) != 0 ? SET : RESET; }

void SDIO_ClearITPendingBit(uint32_t it) { SDIO->ICR = it & SDIO_ICR_STATIC; }
