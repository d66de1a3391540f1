/*
 * Maps the SDIO block and names its bits. A command goes out by writing ARG and then CMD with
 * CPSMEN set; STA reports how it ended and RESP1 to RESP4 hold the reply. A data transfer needs
 * DTIMER and DLEN written before DCTRL sets DTEN, and its data passes through FIFO. Event flags
 * stay up until cleared through ICR, so one left over from an earlier command could be taken for
 * the result of the next.
 */
#pragma once
// SDIO host controller: power, clock, command path, responses, data path, status and FIFO.
#include <cstddef>

#include "platform/reg.h"

struct SDIO_TypeDef {
  reg32 POWER;          // 0x00
  reg32 CLKCR;          // 0x04
  // Must be written before CMD, since the CMD write is what starts the command.
  reg32 ARG;            // 0x08
  reg32 CMD;            // 0x0C
  reg32 RESPCMD;        // 0x10
  reg32 RESP1;          // 0x14
  reg32 RESP2;          // 0x18
  reg32 RESP3;          // 0x1C
  reg32 RESP4;          // 0x20
  // Data timeout, counted in card bus clock periods rather than in a fixed time unit.
  reg32 DTIMER;         // 0x24
  reg32 DLEN;           // 0x28
  reg32 DCTRL;          // 0x2C
  // Bytes still to be transferred; it starts from DLEN and counts down.
  reg32 DCOUNT;         // 0x30
  reg32 STA;            // 0x34
  // Writing a one clears the matching STA flag; zeros leave flags alone, so a plain write is
  // enough.
  reg32 ICR;            // 0x38
  reg32 MASK;           // 0x3C
  reg32 RESERVED0[2];   // 0x40
  reg32 FIFOCNT;        // 0x48
  // Thirteen words cover 0x4C to 0x7F and put FIFO at 0x80.
  reg32 RESERVED1[13];  // 0x4C
  reg32 FIFO;           // 0x80, the whole window 0x80..0xFC reaches the same FIFO
};
static_assert(offsetof(SDIO_TypeDef, CLKCR) == 0x04);
static_assert(offsetof(SDIO_TypeDef, RESPCMD) == 0x10);
static_assert(offsetof(SDIO_TypeDef, RESP1) == 0x14);
static_assert(offsetof(SDIO_TypeDef, RESP4) == 0x20);
static_assert(offsetof(SDIO_TypeDef, DTIMER) == 0x24);
static_assert(offsetof(SDIO_TypeDef, DCOUNT) == 0x30);
static_assert(offsetof(SDIO_TypeDef, STA) == 0x34);
static_assert(offsetof(SDIO_TypeDef, MASK) == 0x3C);
static_assert(offsetof(SDIO_TypeDef, FIFOCNT) == 0x48);
static_assert(offsetof(SDIO_TypeDef, FIFO) == 0x80);

constexpr uint32_t SDIO_BASE = 0x40012C00;  // APB2
// The FIFO address as a plain number, the form a DMA stream's PAR register takes.
constexpr uint32_t SDIO_FIFO_ADDRESS = SDIO_BASE + 0x80;
#define SDIO PLATFORM_AT(SDIO_TypeDef, SDIO_BASE)

// SDIO_POWER
constexpr uint32_t SDIO_POWER_PWRCTRL = 0x3;
// SDIO_CLKCR
constexpr uint32_t SDIO_CLKCR_CLKDIV = 0xFF;
constexpr uint32_t SDIO_CLKCR_CLKEN = 1u << 8;
constexpr uint32_t SDIO_CLKCR_PWRSAV = 1u << 9;
// Passes the input clock straight to the card, so CLKDIV has no effect while this is set.
constexpr uint32_t SDIO_CLKCR_BYPASS = 1u << 10;
// Code 0 is a 1-bit bus, 1 is 4-bit and 2 is 8-bit; the card has to be switched to the same width.
constexpr uint32_t SDIO_CLKCR_WIDBUS = 3u << 11;
constexpr uint32_t SDIO_CLKCR_NEGEDGE = 1u << 13;
constexpr uint32_t SDIO_CLKCR_HWFC_EN = 1u << 14;
// SDIO_CMD
constexpr uint32_t SDIO_CMD_CMDINDEX = 0x3F;
// Code 1 waits for a short response and 3 for a long one; 0 and 2 expect none, and then CMDSENT
// rather than CMDREND marks the end.
constexpr uint32_t SDIO_CMD_WAITRESP = 3u << 6;
constexpr uint32_t SDIO_CMD_WAITINT = 1u << 8;
constexpr uint32_t SDIO_CMD_WAITPEND = 1u << 9;
constexpr uint32_t SDIO_CMD_CPSMEN = 1u << 10;
constexpr uint32_t SDIO_CMD_SDIOSUSPEND = 1u << 11;
constexpr uint32_t SDIO_CMD_ENCMDCOMPL = 1u << 12;
constexpr uint32_t SDIO_CMD_NIEN = 1u << 13;
constexpr uint32_t SDIO_CMD_CEATACMD = 1u << 14;
// SDIO_RESPCMD
constexpr uint32_t SDIO_RESPCMD_RESPCMD = 0x3F;
// SDIO_DLEN, SDIO_DCOUNT
constexpr uint32_t SDIO_DLEN_DATALENGTH = 0x01FFFFFF;
// SDIO_DCTRL
constexpr uint32_t SDIO_DCTRL_DTEN = 1u << 0;
// Set for reading from the card, clear for writing to it.
constexpr uint32_t SDIO_DCTRL_DTDIR = 1u << 1;
constexpr uint32_t SDIO_DCTRL_DTMODE = 1u << 2;
constexpr uint32_t SDIO_DCTRL_DMAEN = 1u << 3;
// Holds the power of two of the block length: 512-byte blocks need 9, which is 0x90 in the
// register.
constexpr uint32_t SDIO_DCTRL_DBLOCKSIZE = 0xFu << 4;
constexpr uint32_t SDIO_DCTRL_RWSTART = 1u << 8;
constexpr uint32_t SDIO_DCTRL_RWSTOP = 1u << 9;
constexpr uint32_t SDIO_DCTRL_RWMOD = 1u << 10;
constexpr uint32_t SDIO_DCTRL_SDIOEN = 1u << 11;
// SDIO_STA; the same bits in SDIO_ICR (bits 0..10, 22, 23) and SDIO_MASK
constexpr uint32_t SDIO_STA_CCRCFAIL = 1u << 0;
constexpr uint32_t SDIO_STA_DCRCFAIL = 1u << 1;
constexpr uint32_t SDIO_STA_CTIMEOUT = 1u << 2;
constexpr uint32_t SDIO_STA_DTIMEOUT = 1u << 3;
constexpr uint32_t SDIO_STA_TXUNDERR = 1u << 4;
constexpr uint32_t SDIO_STA_RXOVERR = 1u << 5;
constexpr uint32_t SDIO_STA_CMDREND = 1u << 6;
constexpr uint32_t SDIO_STA_CMDSENT = 1u << 7;
constexpr uint32_t SDIO_STA_DATAEND = 1u << 8;
constexpr uint32_t SDIO_STA_STBITERR = 1u << 9;
constexpr uint32_t SDIO_STA_DBCKEND = 1u << 10;
// The flags from here to RXDAVL follow the state of the hardware and cannot be cleared through
// SDIO_ICR.
constexpr uint32_t SDIO_STA_CMDACT = 1u << 11;
constexpr uint32_t SDIO_STA_TXACT = 1u << 12;
constexpr uint32_t SDIO_STA_RXACT = 1u << 13;
// At least eight words can be written to the FIFO without checking again.
constexpr uint32_t SDIO_STA_TXFIFOHE = 1u << 14;
// At least eight words are waiting to be read.
constexpr uint32_t SDIO_STA_RXFIFOHF = 1u << 15;
constexpr uint32_t SDIO_STA_TXFIFOF = 1u << 16;
constexpr uint32_t SDIO_STA_RXFIFOF = 1u << 17;
constexpr uint32_t SDIO_STA_TXFIFOE = 1u << 18;
constexpr uint32_t SDIO_STA_RXFIFOE = 1u << 19;
constexpr uint32_t SDIO_STA_TXDAVL = 1u << 20;
constexpr uint32_t SDIO_STA_RXDAVL = 1u << 21;
constexpr uint32_t SDIO_STA_SDIOIT = 1u << 22;
constexpr uint32_t SDIO_STA_CEATAEND = 1u << 23;
// The flags that stay set until written to SDIO_ICR.
constexpr uint32_t SDIO_ICR_STATIC = 0x00C007FF;
// SDIO_FIFOCNT
constexpr uint32_t SDIO_FIFOCNT_FIFOCOUNT = 0x00FFFFFF;
